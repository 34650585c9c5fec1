# Every third-party library as an imported target.
find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs calib3d dnn)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)
find_package(spdlog REQUIRED)
# The image codecs used directly: TurboJPEG for JPEG, zlib for PNG's deflate
# stream, libpng, libwebp and libtiff for reading image headers.
find_package(libjpeg-turbo REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(WEBPMUX REQUIRED IMPORTED_TARGET libwebpmux)
# FFmpeg's libraries (5.1 in Debian 12) demux, decode, encode and mux the videos.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
# exiv2 0.27 (target exiv2lib) reads and writes the images' EXIF, ICC profile and XMP.
find_package(exiv2 REQUIRED)
# Boost.Beast and Boost.Asio (header-only) for the HTTP server.
find_package(Boost 1.74 REQUIRED)

# Debian ships cpp-httplib compiled, with TLS and compression on: its header only
# declares, and its class layouts depend on the same switches. The Windows
# prefix holds the single header that defines it all, without TLS.
if(WIN32)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(httplib::httplib INTERFACE IMPORTED)
  target_include_directories(httplib::httplib INTERFACE "${HTTPLIB_INCLUDE_DIR}")
  target_link_libraries(httplib::httplib INTERFACE Threads::Threads ws2_32 crypt32)
else()
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
find_library(HTTPLIB_LIBRARY cpp-httplib REQUIRED)
add_library(httplib::httplib INTERFACE IMPORTED)
target_include_directories(httplib::httplib INTERFACE "${HTTPLIB_INCLUDE_DIR}")
target_compile_definitions(httplib::httplib INTERFACE
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
target_link_libraries(httplib::httplib INTERFACE "${HTTPLIB_LIBRARY}" Threads::Threads)
endif()

find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS "${ONNXRUNTIME_ROOT}/include" "${ONNXRUNTIME_ROOT}/include/onnxruntime" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(ONNXRUNTIME_LIBRARY NAMES onnxruntime libonnxruntime.dll.a PATHS "${ONNXRUNTIME_ROOT}/lib" "${ONNXRUNTIME_ROOT}/lib64" NO_DEFAULT_PATH
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT ONNXRUNTIME_INCLUDE_DIR OR NOT ONNXRUNTIME_LIBRARY)
  message(FATAL_ERROR "ONNX Runtime not found under ONNXRUNTIME_ROOT=${ONNXRUNTIME_ROOT}: "
                      "run scripts/setup.sh, or set ONNXRUNTIME_ROOT to a folder with include/ and lib/")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ONNXRUNTIME_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ONNXRUNTIME_INCLUDE_DIR}")
if(WIN32)
  # The DLL sits beside its import library, which loads it when first called
  # (see base/platform.cpp).
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_IMPLIB "${ONNXRUNTIME_LIBRARY}" IMPORTED_LOCATION "${ONNXRUNTIME_ROOT}/lib/onnxruntime.dll")
endif()
get_filename_component(ONNXRUNTIME_LIBRARY_DIR "${ONNXRUNTIME_LIBRARY}" DIRECTORY)
list(APPEND CMAKE_BUILD_RPATH "${ONNXRUNTIME_LIBRARY_DIR}")
list(APPEND CMAKE_INSTALL_RPATH "${ONNXRUNTIME_LIBRARY_DIR}")

if(LUMARIS_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(ZLIB REQUIRED)
endif()
if(LUMARIS_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
