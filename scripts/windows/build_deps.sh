#!/usr/bin/env bash
# Cross-builds, from Debian's own sources, the static Windows x64 libraries the
# project links, so that the Windows build runs the same library code as the
# Linux one. Installs the MinGW-w64 toolchain, Wine and the tools from Debian
# first. The prefix is cached outside the clone under a key made of this
# script, the toolchain file and every version it builds from: a second run
# with nothing changed only prints the prefix's path, which is all this script
# writes to stdout.
#
# LUMARIS_WINDOWS_CACHE: where the prefixes and sources live
#   (default: $XDG_CACHE_HOME/lumaris/windows, or ~/.cache/lumaris/windows).
# LUMARIS_JOBS: build parallelism (default 6).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
toolchain="$repo/cmake/toolchains/windows-x64.cmake"
jobs=${LUMARIS_JOBS:-6}
cache=${LUMARIS_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumaris/windows}
cross=x86_64-w64-mingw32

log() { echo "build_deps: $*" >&2; }

# The Debian source packages, pinned: the archive's newest security update can
# lag on a mirror, and the pin is part of the cache key.
sources=(
  libjpeg-turbo=1:2.1.5-2
  libpng1.6=1.6.39-2+deb12u5
  libwebp=1.2.4-0.2+deb12u1
  libdeflate=1.14-1
  tiff=4.5.0-6+deb12u4
  expat=2.5.0-1+deb12u2
  exiv2=0.27.6-1
  protobuf=3.21.12-3+deb12u1
  openssl=3.0.20-1~deb12u2
  curl=7.88.1-10+deb12u15
  googletest=1.12.1-0.2
  cpp-httplib=0.11.4+ds-1+deb12u1
  opencv=4.6.0+dfsg-12
  x264=2:0.164.3095+gitbaee400-3
  libvpx=1.12.0-1+deb12u5
  ffmpeg=7:5.1.9-0+deb12u1
)
# Binary packages: the toolchain and the tools, and the header-only libraries
# (Boost, spdlog, fmt, nlohmann-json) and onnx.proto taken from Debian as built
# for Linux; their versions are part of the key too.
packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine64 nasm ninja-build cmake pkg-config dpkg-dev protobuf-compiler zip unzip
  libboost1.74-dev libspdlog-dev libfmt-dev nlohmann-json3-dev libonnx-dev
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

versions=$(for package in "${packages[@]}"; do dpkg-query -W -f='${Package}=${Version}\n' "$package"; done)
key=$( (cat "${BASH_SOURCE[0]}" "$toolchain"; printf '%s\n' "${sources[@]}" "$versions") | sha256sum | cut -c1-16)
prefix="$cache/prefix-$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# apt-get source needs deb-src entries for the archive the machine already uses.
if ! apt-get source --print-uris -qq "${sources[0]}" >/dev/null 2>&1; then
  log "adding deb-src entries for Debian's archive"
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/lumaris-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${sudo_cmd[@]}" apt-get update -qq >&2
fi

# The libraries are installed where they stay (their package configs keep
# absolute paths); an unfinished prefix is removed, and one left by a killed
# run is built again.
mkdir -p "$cache/sources"
work="$cache/work-$key"
staging=$prefix
rm -rf "$work" "$staging"
mkdir -p "$work" "$staging/lib" "$staging/include"
trap 'rm -rf "$work"; [ -f "$staging/.complete" ] || rm -rf "$staging"' EXIT

# Unpacks a Debian source package, with Debian's patches applied, and prints its folder.
unpack() {
  local spec=$1
  local name=${spec%%=*} version=${spec#*=}
  local dsc_version=${version#*:}
  local dsc="$cache/sources/${name}_${dsc_version}.dsc"
  if [ ! -f "$dsc" ]; then
    log "fetching the source of $spec"
    (cd "$cache/sources" && apt-get source --download-only -qq "$spec" 2>&1 | grep -v unsandboxed >&2 || true)
    [ -f "$dsc" ] || {
      log "could not fetch the source of $spec"
      return 1
    }
  fi
  local folder="$work/src-$name"
  dpkg-source --no-copy -x "$dsc" "$folder" >/dev/null 2>&1
  echo "$folder"
}

cmake_build() {
  local name=$1 source=$2
  shift 2
  log "building $name"
  cmake -S "$source" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DLUMARIS_WINDOWS_PREFIX="$staging" -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$work/$name.log" 2>&1 ||
    {
      tail -40 "$work/$name.log" >&2
      return 1
    }
  cmake --build "$work/build-$name" -j "$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/build-$name" >>"$work/$name.log" 2>&1 ||
    {
      tail -40 "$work/$name.log" >&2
      return 1
    }
}

src=$(unpack "libjpeg-turbo=1:2.1.5-2")
cmake_build libjpeg-turbo "$src" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DREQUIRE_SIMD=ON \
  -DCMAKE_ASM_NASM_COMPILER=nasm

src=$(unpack "libpng1.6=1.6.39-2+deb12u5")
cmake_build libpng "$src" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DSKIP_INSTALL_PROGRAMS=ON

src=$(unpack "libwebp=1.2.4-0.2+deb12u1")
cmake_build libwebp "$src" -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
  -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF -DWEBP_BUILD_WEBPINFO=OFF \
  -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF -DWEBP_BUILD_LIBWEBPMUX=ON

src=$(unpack "libdeflate=1.14-1")
log "building libdeflate"
make -C "$src" -j "$jobs" CC="$cross-gcc-posix" AR="$cross-ar" libdeflatestatic.lib >"$work/libdeflate.log" 2>&1 || {
  tail -40 "$work/libdeflate.log" >&2
  exit 1
}
install -m 0644 "$src/libdeflatestatic.lib" "$staging/lib/libdeflate.a"
install -m 0644 "$src/libdeflate.h" "$staging/include/"

src=$(unpack "tiff=4.5.0-6+deb12u4")
cmake_build tiff "$src" -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
  -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlerc=OFF -Djpeg=ON -Dzlib=ON -Dlibdeflate=ON

src=$(unpack "expat=2.5.0-1+deb12u2")
[ -f "$src/CMakeLists.txt" ] || src="$src/expat"
# Debian's security patches test "#if XML_DTD == 1", as its autotools build
# defines it; expat's CMake build defines XML_DTD empty.
sed -i 's/^#\( *\)if XML_DTD == 1$/#\1ifdef XML_DTD/' "$src/lib/xmlparse.c"
cmake_build expat "$src" -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
  -DEXPAT_BUILD_DOCS=OFF -DEXPAT_SHARED_LIBS=OFF

# The same features as Debian's exiv2, less the ones that need a network or gettext.
src=$(unpack "exiv2=0.27.6-1")
cmake_build exiv2 "$src" -DEXIV2_ENABLE_XMP=ON -DEXIV2_ENABLE_PNG=ON -DEXIV2_ENABLE_BMFF=ON \
  -DEXIV2_ENABLE_VIDEO=ON -DEXIV2_ENABLE_WEBREADY=OFF -DEXIV2_ENABLE_NLS=OFF -DEXIV2_BUILD_SAMPLES=OFF \
  -DEXIV2_BUILD_EXIV2_COMMAND=OFF -DEXIV2_BUILD_UNIT_TESTS=OFF -DEXIV2_ENABLE_WIN_UNICODE=ON \
  -DCMAKE_CXX_FLAGS=-DXML_STATIC -DCMAKE_C_FLAGS=-DXML_STATIC

# protoc is Debian's, of the same version, run here.
src=$(unpack "protobuf=3.21.12-3+deb12u1")
cmake_build protobuf "$src" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF

# ONNX's model format, compiled from the onnx.proto Debian's libonnx-dev ships.
log "building onnx_proto"
mkdir -p "$work/onnx/onnx" "$staging/include/onnx" "$staging/lib/cmake/ONNX"
cp /usr/include/onnx/onnx.proto "$work/onnx/onnx/onnx.proto"
protoc -I "$work/onnx" --cpp_out="$work/onnx" "$work/onnx/onnx/onnx.proto"
"$cross-g++-posix" -std=c++17 -O2 -I "$staging/include" -I "$work/onnx" -c "$work/onnx/onnx/onnx.pb.cc" \
  -o "$work/onnx/onnx.pb.o"
"$cross-ar" rcs "$staging/lib/libonnx_proto.a" "$work/onnx/onnx.pb.o"
cp "$work/onnx/onnx/onnx.pb.h" "$work/onnx/onnx/onnx.proto" "$staging/include/onnx/"
echo '#include "onnx/onnx.pb.h"' >"$staging/include/onnx/onnx_pb.h"
cat >"$staging/lib/cmake/ONNX/ONNXConfig.cmake" <<'EOF'
find_package(Protobuf REQUIRED)
get_filename_component(_onnx_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
add_library(onnx_proto STATIC IMPORTED)
set_target_properties(onnx_proto PROPERTIES
  IMPORTED_LOCATION "${_onnx_prefix}/lib/libonnx_proto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_onnx_prefix}/include"
  INTERFACE_LINK_LIBRARIES protobuf::libprotobuf)
EOF

# libcrypto for the digests; TLS for downloads is Windows' own (Schannel, below).
src=$(unpack "openssl=3.0.20-1~deb12u2")
log "building openssl"
(
  cd "$src"
  ./Configure mingw64 no-shared no-tests no-engine no-module --prefix="$staging" --libdir=lib \
    --cross-compile-prefix="$cross-" CC=gcc-posix CXX=g++-posix
  make -j "$jobs" build_libs
  make install_dev
) >"$work/openssl.log" 2>&1 || {
  tail -40 "$work/openssl.log" >&2
  exit 1
}

src=$(unpack "curl=7.88.1-10+deb12u15")
cmake_build curl "$src" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
  -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF \
  -DCURL_DISABLE_LDAP=ON -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_STATICLIB=ON

src=$(unpack "googletest=1.12.1-0.2")
cmake_build googletest "$src" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# The tests' HTTP client: the library as its author ships it, a single header.
src=$(unpack "cpp-httplib=0.11.4+ds-1+deb12u1")
cp "$src/httplib.h" "$staging/include/httplib.h"

# Debian builds OpenCV with an SSE2 baseline (SSE3 off) and the rest dispatched
# at run time; the same here, so that both builds take the same code paths.
src=$(unpack "opencv=4.6.0+dfsg-12")
cmake_build opencv "$src" -DBUILD_LIST=core,imgproc,imgcodecs,calib3d,dnn -DBUILD_TESTS=OFF \
  -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF \
  -DBUILD_opencv_python3=OFF -DBUILD_opencv_world=OFF -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 \
  -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_TBB=OFF \
  -DWITH_OPENMP=OFF -DWITH_PTHREADS_PF=ON -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_MSMF=OFF \
  -DWITH_DSHOW=OFF -DWITH_WIN32UI=OFF -DWITH_DIRECTX=OFF -DWITH_OPENEXR=OFF -DWITH_JASPER=OFF \
  -DWITH_OPENJPEG=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF -DWITH_ADE=OFF -DWITH_QUIRC=OFF -DWITH_VTK=OFF \
  -DWITH_QT=OFF -DWITH_GTK=OFF -DWITH_1394=OFF -DWITH_CAROTENE=OFF -DWITH_VA=OFF -DWITH_OBSENSOR=OFF \
  -DWITH_JPEG=ON -DBUILD_JPEG=OFF -DWITH_PNG=ON -DBUILD_PNG=OFF -DWITH_TIFF=ON -DBUILD_TIFF=OFF \
  -DWITH_WEBP=ON -DBUILD_WEBP=OFF -DBUILD_ZLIB=OFF -DWITH_PROTOBUF=ON -DBUILD_PROTOBUF=OFF \
  -DPROTOBUF_UPDATE_FILES=ON -DOPENCV_GENERATE_PKGCONFIG=OFF -DENABLE_PRECOMPILED_HEADERS=OFF \
  -DOPENCV_DOWNLOAD_TRIES_LIST= -DBUILD_WITH_STATIC_CRT=OFF

# Runs a configure-and-make build in its own log; the last lines show on failure.
make_build() {
  local name=$1
  shift
  log "building $name"
  ("$@") >"$work/$name.log" 2>&1 || {
    tail -40 "$work/$name.log" >&2
    exit 1
  }
}

# The video encoders the service uses (H.264 and VP9), then FFmpeg with its own
# decoders, demuxers and muxers; no programs, devices or filters.
src=$(unpack "x264=2:0.164.3095+gitbaee400-3")
make_build x264 bash -c "cd '$src' && ./configure --host=$cross --cross-prefix=$cross- --prefix='$staging' \
  --enable-static --disable-cli --enable-pic --disable-opencl --bit-depth=all && make -j $jobs && make install"

src=$(unpack "libvpx=1.12.0-1+deb12u5")
mkdir -p "$work/build-libvpx"
make_build libvpx bash -c "cd '$work/build-libvpx' && CROSS=$cross- '$src/configure' --target=x86_64-win64-gcc \
  --prefix='$staging' --enable-static --disable-shared --disable-examples --disable-tools --disable-docs \
  --disable-unit-tests --enable-vp9-highbitdepth --enable-pic && make -j $jobs && make install"

src=$(unpack "ffmpeg=7:5.1.9-0+deb12u1")
mkdir -p "$work/build-ffmpeg"
make_build ffmpeg bash -c "cd '$work/build-ffmpeg' && PKG_CONFIG_LIBDIR='$staging/lib/pkgconfig' PKG_CONFIG_PATH= \
  '$src/configure' --target-os=mingw32 --arch=x86_64 --cross-prefix=$cross- --cc=$cross-gcc-posix \
  --cxx=$cross-g++-posix --prefix='$staging' --enable-static --disable-shared --disable-programs --disable-doc \
  --disable-avdevice --disable-avfilter --disable-postproc --disable-network --disable-autodetect --enable-zlib \
  --enable-gpl --enable-libx264 --enable-libvpx --enable-w32threads --pkg-config=pkg-config \
  --pkg-config-flags=--static --extra-cflags=-I'$staging/include' --extra-ldflags=-L'$staging/lib' \
  && make -j $jobs && make install"

# The header-only libraries, as Debian ships them, each behind a small package config.
log "adding the header-only libraries"
for folder in boost spdlog fmt nlohmann; do
  ln -sfn "/usr/include/$folder" "$staging/include/$folder"
done
mkdir -p "$staging/lib/cmake/spdlog" "$staging/lib/cmake/nlohmann_json"
cat >"$staging/lib/cmake/spdlog/spdlogConfig.cmake" <<'EOF'
get_filename_component(_spdlog_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
add_library(spdlog::spdlog INTERFACE IMPORTED)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_spdlog_prefix}/include"
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
EOF
cat >"$staging/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
set(nlohmann_json_VERSION 3.11.2)
get_filename_component(_json_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_json_prefix}/include")
EOF
cat >"$staging/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<'EOF'
set(PACKAGE_VERSION 3.11.2)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF

touch "$staging/.complete"
log "done: $prefix"
echo "$prefix"
