#!/usr/bin/env bash
# Cross-builds the programs for Windows x64 into build-windows/ (or the folder
# given as $1) with warnings as errors: the libraries come from
# scripts/windows/build_deps.sh, ONNX Runtime from fetch_onnxruntime.sh.
# Further arguments go to CMake. The tests, whose harness is POSIX, are not
# cross-built: scripts/windows/test.sh runs the HTTP tests against these
# programs under Wine.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$repo/build-windows}
shift || true
jobs=${LUMARIS_JOBS:-$(nproc)}

prefix=$(bash "$repo/scripts/windows/build_deps.sh")
onnxruntime=$(bash "$repo/scripts/windows/fetch_onnxruntime.sh")
# A new prefix (other sources or flags) invalidates every library CMake found in the old one.
if ! grep -qxF "LUMARIS_WINDOWS_PREFIX:PATH=$prefix" "$build/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/windows-x64.cmake" \
  -DLUMARIS_WINDOWS_PREFIX="$prefix" -DONNXRUNTIME_ROOT="$onnxruntime" -DCMAKE_BUILD_TYPE=Release \
  -DLUMARIS_WERROR=ON -DLUMARIS_BUILD_TESTS=OFF -DLUMARIS_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j "$jobs"
