# Project-wide compile settings, applied per target through lumaris_options.
add_library(lumaris_options INTERFACE)
target_compile_options(lumaris_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror=return-type
  # Designated initialisers that leave fields at their defaults are the intended way to fill option structs.
  -Wno-missing-field-initializers
  # Pixel arithmetic must round as OpenCV's does, also when a build targets a CPU with fused multiply-add.
  -ffp-contract=off)
if(LUMARIS_WERROR)
  target_compile_options(lumaris_options INTERFACE -Werror)
endif()
if(LUMARIS_SANITIZE)
  target_compile_options(lumaris_options INTERFACE -fsanitize=${LUMARIS_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(lumaris_options INTERFACE -fsanitize=${LUMARIS_SANITIZE})
  if(LUMARIS_SANITIZE MATCHES "thread")
    # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence,
    # which Boost.Asio and libstdc++ use in headers.
    target_compile_options(lumaris_options INTERFACE -Wno-tsan)
  endif()
endif()
