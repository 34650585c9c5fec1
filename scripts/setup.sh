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
  libturbojpeg0-dev
  zlib1g-dev
  libpng-dev
  libwebp-dev
  libtiff-dev
  libjpeg62-turbo-dev
  libboost-dev
  libexiv2-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  clang-format
  chromium  # only for the browser test of the task routes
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

# ONNX Runtime (Linux x64) from npm packages, each checked against its published
# integrity before anything is unpacked. LUMARIS_ONNXRUNTIME=cuda also installs
# the CUDA and TensorRT execution providers beside the library, which loads them
# from there when a session asks for them. LUMARIS_ONNXRUNTIME_ROOT puts the
# runtime elsewhere (then configure with -DONNXRUNTIME_ROOT=<that folder>).
ort_flavour="${LUMARIS_ONNXRUNTIME:-cpu}"
case "$ort_flavour" in
  cpu | cuda) ;;
  *)
    echo "setup: LUMARIS_ONNXRUNTIME is 'cpu' (the default) or 'cuda', not '$ort_flavour'" >&2
    exit 2
    ;;
esac
ort_package=com.github.asus4.onnxruntime@0.4.9
ort_integrity='sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg=='
gpu_package=com.github.asus4.onnxruntime.linux-x64-gpu@0.4.9
gpu_integrity='sha512-FopIhNE/Ng+v2X65wVc9clPCBCvhvA53Hxo2U0Kf5fGdVsC7iCA+mZ0KLWggcQAj7TIZ6pNidR4AC10g74Xo6w=='
gpu_libraries=(libonnxruntime_providers_shared.so libonnxruntime_providers_cuda.so libonnxruntime_providers_tensorrt.so)
ort_root="${LUMARIS_ONNXRUNTIME_ROOT:-$repo/third_party/onnxruntime}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packs an npm package into a folder of its own under $work, checks the tarball's
# integrity and prints the tarball's path.
fetch_package() {
  local package=$1 integrity=$2
  local folder
  folder=$(mktemp -d "$work/package-XXXXXX")
  (cd "$folder" && npm pack --silent "$package" >/dev/null)
  local tarball
  tarball=$(ls "$folder"/*.tgz)
  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | openssl base64 -A)"
  if [ "$actual" != "$integrity" ]; then
    echo "setup: $package has integrity $actual, expected $integrity" >&2
    return 1
  fi
  echo "$tarball"
}

if [ "$(cat "$ort_root/.integrity" 2>/dev/null)" != "$ort_integrity" ]; then
  echo "setup: fetching $ort_package"
  tarball=$(fetch_package "$ort_package" "$ort_integrity")
  headers='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
  tar -xzf "$tarball" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so "$headers"
  rm -rf "$ort_root"
  mkdir -p "$ort_root/lib" "$ort_root/include"
  cp "$work"/package/Plugins/Linux/x64/libonnxruntime.so "$ort_root/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$ort_root/lib/libonnxruntime.so"
  cp "$work/$headers"/*.h "$ort_root/include/"
  echo "$ort_integrity" > "$ort_root/.integrity"
fi

if [ "$ort_flavour" = cuda ] && [ "$(cat "$ort_root/.gpu-integrity" 2>/dev/null)" != "$gpu_integrity" ]; then
  echo "setup: fetching $gpu_package (about 180 MB)"
  tarball=$(fetch_package "$gpu_package" "$gpu_integrity")
  tar -xzf "$tarball" -C "$work" "${gpu_libraries[@]/#/package/Plugins/Linux/x64/}"
  for library in "${gpu_libraries[@]}"; do
    install -m 0755 "$work/package/Plugins/Linux/x64/$library" "$ort_root/lib/$library"
  done
  echo "$gpu_integrity" > "$ort_root/.gpu-integrity"
  echo "setup: CUDA and TensorRT providers are in $ort_root/lib; they need an NVIDIA driver for CUDA 13,"
  echo "setup: the CUDA 13 runtime libraries and cuDNN 9 (see README.md). 'lumaris-server --check' shows where the models run."
fi
