// A swap before load_models prepares the models from the settings as they
// are; a later load_models keeps those sessions. The test needs an engine that
// has opened no session yet: a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "face/face.hpp"
#include "testing/face_images.hpp"
#include "testing/service_settings.hpp"

namespace fs = std::filesystem;

namespace {

TEST(LoadModels, AfterALazySwapSucceedsAndKeepsTheModelsInUse) {
  ASSERT_FALSE(face::service_jobs().engine.detector.session()) << "the engine must be fresh";
  face_images::TemporaryFolder folder("lazy-models");
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    face::service_jobs().engine.config.*model.setting = (fs::path(LUMARIS_TEST_MODELS_DIR) / model.file_name).string();
  }
  face_images::write_one_face_pair(folder.path());

  ASSERT_EQ(face::service_jobs().swap_face(folder / "input.png", folder / "face.png").output_path,
            folder / "input_output.png");
  const auto detector_session = face::service_jobs().engine.detector.session();
  const auto embedder_session = face::service_jobs().engine.embedder.session();
  ASSERT_TRUE(detector_session && embedder_session) << "the swap opened the sessions";

  const fs::path models = folder.path() / "models";
  face_images::link_test_models(models);
  ::setenv("FACE_MODELS_DIR", models.c_str(), 1);
  test_support::reread_service_settings();
  EXPECT_TRUE(face::service_jobs().load_models().success);
  EXPECT_EQ(face::service_jobs().engine.detector.session(), detector_session) << "the loaded detector stays in use";
  EXPECT_EQ(face::service_jobs().engine.embedder.session(), embedder_session) << "the loaded embedder stays in use";
  EXPECT_EQ(face::service_jobs().engine.config.face_detector_model, (models / test_models::kDetectorFile).string());
  ::unsetenv("FACE_MODELS_DIR");
  test_support::reread_service_settings();
}

}  // namespace
