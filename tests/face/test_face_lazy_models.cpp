// A swap before load_models prepares the models from the settings as they
// are; a later load_models keeps those sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "face/face.hpp"
#include "testing/face_images.hpp"
#include "testing/test_jobs.hpp"

namespace fs = std::filesystem;

namespace {

TEST(LoadModels, AfterALazySwapSucceedsAndKeepsTheModelsInUse) {
  face_images::TemporaryFolder folder("lazy-models");
  const fs::path models = folder.path() / "models";
  test_support::TestJobs test_jobs({}, models.string());
  face::Jobs& jobs = test_jobs.jobs;
  ASSERT_FALSE(jobs.engine.detector.session()) << "the engine must be fresh";
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    jobs.engine.config.*model.setting = (fs::path(LUMARIS_TEST_MODELS_DIR) / model.file_name).string();
  }
  face_images::write_one_face_pair(folder.path());

  ASSERT_EQ(jobs.swap_face(folder / "input.png", folder / "face.png").output_path, folder / "input_output.png");
  const auto detector_session = jobs.engine.detector.session();
  const auto embedder_session = jobs.engine.embedder.session();
  ASSERT_TRUE(detector_session && embedder_session) << "the swap opened the sessions";

  face_images::link_test_models(models);
  EXPECT_TRUE(jobs.load_models().success);
  EXPECT_EQ(jobs.engine.detector.session(), detector_session) << "the loaded detector stays in use";
  EXPECT_EQ(jobs.engine.embedder.session(), embedder_session) << "the loaded embedder stays in use";
  EXPECT_EQ(jobs.engine.config.face_detector_model, (models / test_models::kDetectorFile).string());
}

}  // namespace
