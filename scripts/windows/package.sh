#!/usr/bin/env bash
# Builds lumaris-windows-x64.zip (into the repository's folder, or the path
# given as $1): the Windows programs cross-built here, onnxruntime.dll, the
# README's Windows notes and the licences. It then unpacks the zip into a
# fresh Wine prefix, starts the service from there on a loopback port and asks
# it GET /status: a zip that does not answer is not kept.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
zip_path=$(realpath -m "${1:-$repo/lumaris-windows-x64.zip}")
build="$repo/build-windows"

bash "$repo/scripts/windows/build.sh" "$build"
onnxruntime=$(bash "$repo/scripts/windows/fetch_onnxruntime.sh")

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  WINEPREFIX="$work/wineprefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
stage="$work/lumaris"
mkdir -p "$stage"
for program in lumaris-server lumaris-server-console lumaris-fetch-models lumaris-swap; do
  x86_64-w64-mingw32-strip -o "$stage/$program.exe" "$build/bin/$program.exe"
done
cp "$onnxruntime"/lib/*.dll "$stage/"
cp "$repo/docs/windows.md" "$stage/README-windows.md"
cp "$repo/LICENSE" "$stage/LICENSE.txt"
cp "$repo/THIRD_PARTY.md" "$stage/THIRD_PARTY.md"
# Only system DLLs and the DLLs shipped beside the programs may be imported.
for program in "$stage"/*.exe; do
  imported=$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $imported; do
    case "$dll" in
      kernel32.dll | user32.dll | advapi32.dll | ws2_32.dll | mswsock.dll | shell32.dll | ole32.dll | crypt32.dll | \
        bcrypt.dll | secur32.dll | psapi.dll | msvcrt.dll | onnxruntime.dll | api-ms-win-*) ;;
      *)
        echo "package: $(basename "$program") imports $dll, which a Windows machine does not have" >&2
        exit 1
        ;;
    esac
  done
done
rm -f "$zip_path"
(cd "$work" && zip -qr "$zip_path" lumaris)

# The zip as a user gets it: unpacked into a new prefix, nothing else there.
export WINEPREFIX="$work/wineprefix"
unpacked="$WINEPREFIX/drive_c/lumaris-test"
mkdir -p "$unpacked"
unzip -q "$zip_path" -d "$unpacked"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
FACE_SERVER_HOST=127.0.0.1 FACE_SERVER_PORT=$port "$repo/scripts/windows/wine.sh" \
  'C:\lumaris-test\lumaris\lumaris-server.exe' </dev/null >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 120); do
  if status=$(curl -fsS --max-time 2 "http://127.0.0.1:$port/status" 2>/dev/null); then
    echo "package: the unpacked service answers GET /status: $status" >&2
    echo "$zip_path"
    exit 0
  fi
  sleep 0.5
done
cat "$work/server.log" >&2
echo "package: the unpacked service did not answer GET /status within 60 s" >&2
rm -f "$zip_path"
exit 1
