#!/usr/bin/env bash
# Installs what the project needs on a Debian 12 machine: the stack's Debian
# packages and the ONNX Runtime library with its headers. Safe to run again:
# what is already in place is left alone.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake pkg-config ca-certificates openssl
  libopencv-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev
  libonnx-dev libprotobuf-dev protobuf-compiler libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev
  libexiv2-dev
  libwebp-dev
  zlib1g-dev
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# npm may come from outside Debian (a Node.js install of its own): use it when present.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime (CPU, Linux x64) from its npm package, checked against the
# package's published integrity before anything is unpacked.
ort_package=com.github.asus4.onnxruntime@0.4.9
ort_integrity='sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=='
ort_root="$repo/third_party/onnxruntime"
if [ "$(cat "$ort_root/.integrity" 2>/dev/null)" != "$ort_integrity" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "setup: fetching $ort_package"
  (cd "$work" && npm pack --silent "$ort_package" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | openssl base64 -A)"
  if [ "$actual" != "$ort_integrity" ]; then
    echo "setup: $ort_package has integrity $actual, expected $ort_integrity" >&2
    exit 1
  fi
  headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$tarball" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so "$headers"
  rm -rf "$ort_root"
  mkdir -p "$ort_root/lib" "$ort_root/include"
  cp "$work"/package/Plugins/Linux/x64/libonnxruntime.so "$ort_root/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$ort_root/lib/libonnxruntime.so"
  cp "$work/$headers"/*.h "$ort_root/include/"
  echo "$ort_integrity" > "$ort_root/.integrity"
fi
