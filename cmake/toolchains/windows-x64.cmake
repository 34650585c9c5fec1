# Cross-builds for Windows x64 with Debian's MinGW-w64 (the POSIX thread model,
# which std::thread and std::mutex need). LUMARIS_WINDOWS_PREFIX is the folder
# that scripts/windows/build_deps.sh fills with the static libraries; the
# programs it builds run here under Wine (scripts/windows/wine.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(LUMARIS_WINDOWS_PREFIX "$ENV{LUMARIS_WINDOWS_PREFIX}" CACHE PATH "Folder holding the Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMARIS_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH "${LUMARIS_WINDOWS_PREFIX}" /usr/x86_64-w64-mingw32)
set(CMAKE_PREFIX_PATH "${LUMARIS_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${LUMARIS_WINDOWS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Debian's MinGW zlib comes with a DLL too: the programs take the static one.
set(ZLIB_USE_STATIC_LIBS ON)
# Every program imports system DLLs and onnxruntime.dll only: the C and C++
# runtimes and winpthreads go into the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows/wine.sh")
