#pragma once

#include "pelora/config.hpp"

namespace test_support {

// The service reads its settings once at start-up; a test that changes the
// environment has the shared record read again so that the change takes effect.
inline void reread_service_settings() { pelora::service_settings() = pelora::service_settings_from_environment(); }

}  // namespace test_support
