# What a Windows build adds to the imported libraries: the static libraries'
# own dependencies, which their CMake modules do not name, and the system
# libraries Asio and the runtime's Windows forms need.
target_compile_definitions(lumaris_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# Boost 1.74's Asio uses std::exchange without including <utility>, which GCC 12's
# headers no longer bring in on their own in C++20.
target_compile_options(lumaris_options INTERFACE "SHELL:-include utility")

find_library(DEFLATE_LIBRARY deflate REQUIRED)
find_library(JPEG_STATIC_LIBRARY jpeg REQUIRED)
set_property(TARGET TIFF::TIFF APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  "${JPEG_STATIC_LIBRARY}" "${DEFLATE_LIBRARY}" ZLIB::ZLIB)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
target_link_libraries(CURL::libcurl INTERFACE ws2_32 crypt32 bcrypt secur32)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)

# Every program carries the manifest in cmake/windows/lumaris.rc.
enable_language(RC)
target_sources(lumaris_options INTERFACE "${CMAKE_CURRENT_LIST_DIR}/windows/lumaris.rc")

# libjpeg-turbo built static names its targets turbojpeg-static and jpeg-static.
add_library(libjpeg-turbo::turbojpeg INTERFACE IMPORTED)
target_link_libraries(libjpeg-turbo::turbojpeg INTERFACE libjpeg-turbo::turbojpeg-static)
add_library(libjpeg-turbo::jpeg INTERFACE IMPORTED)
target_link_libraries(libjpeg-turbo::jpeg INTERFACE libjpeg-turbo::jpeg-static)

# pkg-config's imported targets link what a library's shared form needs, found
# as DLL import libraries where MinGW has them; the static archives need their
# private dependencies, statically.
foreach(package LIBAV WEBP WEBPMUX)
  set_property(TARGET PkgConfig::${package} PROPERTY INTERFACE_LINK_LIBRARIES ${${package}_STATIC_LDFLAGS})
endforeach()
