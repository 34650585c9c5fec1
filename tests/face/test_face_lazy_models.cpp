// A swap before load_models prepares the models from the settings as they
// are; a later load_models keeps those sessions. The test needs an engine that
// has opened no session yet: a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "face/face.hpp"
#include "testing/face_images.hpp"

namespace fs = std::filesystem;
using face_images::Identity;

namespace {

TEST(LoadModels, AfterALazySwapSucceedsAndKeepsTheModelsInUse) {
  ASSERT_FALSE(face::engine.detector.session()) << "the engine must be fresh";
  face_images::TemporaryFolder folder("lazy-models");
  for (const face::ModelFile& model : face::kModelFiles) {
    face::engine.config.*model.setting = (fs::path(LUMARIS_TEST_MODELS_DIR) / model.file_name).string();
  }
  cv::Mat input = face_images::dark();
  face_images::draw_face(input, {100, 100}, Identity::kPlain);
  face_images::write_image(folder / "input.png", input);
  cv::Mat face_image = face_images::dark(160, 160);
  face_images::draw_face(face_image, {80, 80}, Identity::kTinted);
  face_images::write_image(folder / "face.png", face_image);

  ASSERT_EQ(face::swap_face(folder / "input.png", folder / "face.png").output_path, folder / "input_output.png");
  const auto detector_session = face::engine.detector.session();
  const auto embedder_session = face::engine.embedder.session();
  ASSERT_TRUE(detector_session && embedder_session) << "the swap opened the sessions";

  const fs::path models = folder.path() / "models";
  face_images::link_test_models(models);
  ::setenv("FACE_MODELS_DIR", models.c_str(), 1);
  EXPECT_TRUE(face::load_models().success);
  EXPECT_EQ(face::engine.detector.session(), detector_session) << "the loaded detector stays in use";
  EXPECT_EQ(face::engine.embedder.session(), embedder_session) << "the loaded embedder stays in use";
  EXPECT_EQ(face::engine.config.face_detector_model, (models / test_models::kDetectorFile).string());
  ::unsetenv("FACE_MODELS_DIR");
}

}  // namespace
