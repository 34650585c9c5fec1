// load_models with a model missing from the models folder, then with all four.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "face/face.hpp"
#include "testing/face_images.hpp"
#include "testing/test_jobs.hpp"

namespace fs = std::filesystem;

namespace {

TEST(LoadModels, AMissingFileFailsAndTheModelsBeforeItKeepTheirSessions) {
  face_images::TemporaryFolder folder("load-models");
  const fs::path models = folder.path() / "models";
  face_images::link_test_models(models, test_models::kSwapperFile);
  test_support::TestJobs test_jobs({}, models.string());
  face::Jobs& jobs = test_jobs.jobs;
  ASSERT_FALSE(jobs.engine.detector.session()) << "the engine must be fresh";

  const face::LoadOutcome failed = jobs.load_models();
  EXPECT_FALSE(failed.success) << "the swapper's file is missing";
  EXPECT_EQ(failed.failure_reason, "model file '" + (models / test_models::kSwapperFile).string() +
                                       "' does not exist: put the four files in " + models.string() +
                                       ", or set FACE_MODELS_URL to a location that serves them");
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    const bool missing = model.file_name == std::string(test_models::kSwapperFile);
    EXPECT_EQ(jobs.engine.config.*model.setting,
              missing ? std::nullopt : std::optional((models / model.file_name).string()))
        << "every setting is assigned, also after the failure; a missing file's comes from the models location: "
        << model.file_name;
  }
  const auto detector_session = jobs.engine.detector.session();
  const auto embedder_session = jobs.engine.embedder.session();
  EXPECT_TRUE(detector_session) << "the detector comes before the missing swapper";
  EXPECT_TRUE(embedder_session) << "the embedder comes before the missing swapper";

  fs::create_symlink(fs::path(LUMARIS_TEST_MODELS_DIR) / test_models::kSwapperFile, models / test_models::kSwapperFile);
  EXPECT_TRUE(jobs.load_models().success) << "all four files are in place";
  EXPECT_EQ(jobs.engine.detector.session(), detector_session) << "an open session is kept";
  EXPECT_EQ(jobs.engine.embedder.session(), embedder_session) << "an open session is kept";
}

}  // namespace
