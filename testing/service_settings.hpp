#pragma once

#include <stdlib.h>

#include <filesystem>

#include "base/settings.hpp"
#include "pelora/config.hpp"
#include "testing/face_images.hpp"

namespace test_support {

// The service reads its settings once at start-up; a test that changes the
// environment has the shared record read again so that the change takes effect.
inline void reread_service_settings() { base::service_settings() = base::service_settings_from_environment(); }

// Makes folder a models folder of the test models and the service's models folder.
inline void use_test_models_folder(const std::filesystem::path& folder) {
  face_images::link_test_models(folder);
  ::setenv("FACE_MODELS_DIR", folder.c_str(), 1);
  reread_service_settings();
}

}  // namespace test_support
