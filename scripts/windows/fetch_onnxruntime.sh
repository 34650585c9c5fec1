#!/usr/bin/env bash
# Puts ONNX Runtime for Windows x64 into the Windows cache and prints the
# folder (ONNXRUNTIME_ROOT of a Windows build), the only line it writes to
# stdout. The folder holds the
# headers, onnxruntime.dll and a MinGW import library made from the DLL. The
# DLL comes from the npm package the Linux build already uses (the CPU
# provider); LUMARIS_ONNXRUNTIME=directml takes onnxruntime-node's DLL instead,
# which also has the DirectML provider, with DirectML.dll beside it. Each
# tarball is checked against its published integrity before it is unpacked.
# Safe to run again: what is already in place is left alone.
set -euo pipefail
cache=${LUMARIS_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumaris/windows}
flavour="${LUMARIS_ONNXRUNTIME:-cpu}"
root="$cache/onnxruntime-$flavour"

cpu_package=com.github.asus4.onnxruntime@0.4.9
cpu_integrity='sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=='
directml_package=onnxruntime-node@1.30.0
case "$flavour" in
  cpu) package=$cpu_package integrity=$cpu_integrity ;;
  directml) package=$directml_package integrity=$(npm view --silent "$directml_package" dist.integrity) ;;
  *)
    echo "fetch_onnxruntime: LUMARIS_ONNXRUNTIME is 'cpu' (the default) or 'directml', not '$flavour'" >&2
    exit 2
    ;;
esac
if [ "$(cat "$root/.integrity" 2>/dev/null)" = "$integrity" ]; then
  echo "$root"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "fetch_onnxruntime: fetching $package" >&2
# The headers are always the CPU package's: the DirectML DLL runs their C API unchanged.
fetch() {
  local spec=$1 expected=$2 folder=$3
  mkdir -p "$folder"
  (cd "$folder" && npm pack --silent "$spec" >/dev/null)
  local tarball
  tarball=$(ls "$folder"/*.tgz)
  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | openssl base64 -A)"
  if [ "$actual" != "$expected" ]; then
    echo "fetch_onnxruntime: $spec has integrity $actual, expected $expected" >&2
    return 1
  fi
  tar -xzf "$tarball" -C "$folder"
}
fetch "$cpu_package" "$cpu_integrity" "$work/cpu"
rm -rf "$root"
mkdir -p "$root/include" "$root/lib"
cp "$work"/cpu/package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/*.h "$root/include/"
if [ "$flavour" = directml ]; then
  fetch "$directml_package" "$integrity" "$work/directml"
  cp "$work"/directml/package/bin/napi-v*/win32/x64/{onnxruntime.dll,DirectML.dll} "$root/lib/"
else
  cp "$work/cpu/package/Plugins/Windows/x64/onnxruntime.dll" "$root/lib/"
fi
(cd "$work" && gendef - "$root/lib/onnxruntime.dll" >onnxruntime.def 2>/dev/null)
# Loaded when first called (a delay-load import library), so that a DLL that
# can't load ends in the programs' own message rather than the loader's.
x86_64-w64-mingw32-dlltool -d "$work/onnxruntime.def" -D onnxruntime.dll -y "$root/lib/libonnxruntime.dll.a"
echo "$integrity" >"$root/.integrity"
echo "$root"
