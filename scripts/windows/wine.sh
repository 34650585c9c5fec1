#!/usr/bin/env bash
# Runs a Windows program here under Wine: the cross-build's emulator for ctest
# and gtest_discover_tests. The Wine prefix is made once and its wineserver is
# kept running, detached from the caller's pipes: a Wine process waits for the
# wineserver that holds ctest's pipe, which otherwise adds seconds to each test.
#
# WINEPREFIX: the Wine prefix (default: a folder of its own in the cache).
# LUMARIS_WINDOWS_DLLS: a Windows path list searched for DLLs such as onnxruntime.dll.
set -euo pipefail
cache=${LUMARIS_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumaris/windows}
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all,err+module}
# No Mono or Gecko installer prompts in a new prefix.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
if [ -n "${LUMARIS_WINDOWS_DLLS:-}" ]; then
  export WINEPATH="${LUMARIS_WINDOWS_DLLS}${WINEPATH:+;$WINEPATH}"
fi
mkdir -p "$WINEPREFIX"
# wineserver forks into the background once it listens; -p keeps it after the
# last program. A second one for the same prefix exits at once.
setsid /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  flock "$WINEPREFIX/.lock" -c '[ -f "$WINEPREFIX/system.reg" ] || /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1'
fi
exec /usr/lib/wine/wine64 "$@"
