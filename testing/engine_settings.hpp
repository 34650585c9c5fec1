#pragma once

#include "pelora/config.hpp"

namespace test_support {

// Engine settings for tests: the defaults, but under ThreadSanitizer one
// intra-op thread, so that the runtime's pool (built outside the sanitizer's
// view) runs on the calling thread and what is reported is between the test's
// own threads.
inline pelora::GlobalConfig engine_settings() {
  pelora::GlobalConfig settings;
#if defined(__SANITIZE_THREAD__)
  settings.inference_threads = 1;
#endif
  return settings;
}

}  // namespace test_support
