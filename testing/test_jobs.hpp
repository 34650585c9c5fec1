#pragma once

#include <filesystem>
#include <string>

#include "face/face.hpp"
#include "pelora/config.hpp"
#include "testing/engine_settings.hpp"
#include "testing/face_images.hpp"

namespace test_support {

// Face-swap jobs with settings of their own: the engine's record beside the
// jobs that keep it, their models folder `models_folder` (empty: beside the executable).
struct TestJobs {
  explicit TestJobs(const face::JobSettings& settings = {}, const std::string& models_folder = "")
      : engine(engine_settings_in(models_folder)), jobs(engine, settings) {}

  static pelora::GlobalConfig engine_settings_in(const std::string& models_folder) {
    pelora::GlobalConfig settings = engine_settings();
    settings.models_folder = models_folder;
    return settings;
  }

  pelora::GlobalConfig engine;
  face::Jobs jobs;
};

// `folder`, filled with links to the test models, as a models folder setting.
inline std::string test_models_folder(const std::filesystem::path& folder) {
  face_images::link_test_models(folder);
  return folder.string();
}

}  // namespace test_support
