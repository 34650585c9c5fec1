// A swap before load_models, with no model settings, takes the models folder's
// files instead of downloading into the per-user cache; before the files are
// there it fails, and nothing of that failure is remembered.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "face/face.hpp"
#include "testing/face_images.hpp"
#include "testing/test_jobs.hpp"

namespace fs = std::filesystem;

namespace {

TEST(ModelsFolder, ASwapBeforeLoadModelsUsesTheFolderFilesInsteadOfDownloading) {
  face_images::TemporaryFolder folder("models-folder");
  const fs::path models = folder.path() / "models";
  fs::create_directory(models);
  test_support::TestJobs test_jobs({}, models.string());
  face::Jobs& jobs = test_jobs.jobs;
  ASSERT_FALSE(jobs.engine.detector.session()) << "the engine must be fresh";
  // A cache folder that can't be made: a download, which nothing asks for, would fail naming it.
  face_images::write_bytes(folder.path() / "cache", "a file, not a folder");
  test_jobs.engine.user_folders.cache_home = (folder.path() / "cache").string();
  for (const pelora::ModelFile& model : pelora::kModelFiles) jobs.engine.config.*model.setting = std::nullopt;
  jobs.engine.config.face_enhancer_model = "";  // empty counts as unset

  face_images::write_one_face_pair(folder.path());

  const face::JobOutcome without_files = jobs.swap_face(folder / "input.png", folder / "face.png");
  EXPECT_FALSE(without_files.output_path) << "with no model file anywhere the job fails";
  EXPECT_EQ(without_files.failure_reason, "model file '" + (models / test_models::kDetectorFile).string() +
                                              "' does not exist: put the four files in " + models.string() +
                                              ", or set FACE_MODELS_URL to a location that serves them")
      << "without a models location nothing is downloaded";
  EXPECT_FALSE(jobs.engine.config.face_detector_model.has_value()) << "no file of the folder was there to point at";

  face_images::link_test_models(models);
  EXPECT_EQ(jobs.swap_face(folder / "input.png", folder / "face.png").output_path, folder / "input_output.png")
      << "the failure was remembered, or the folder's files were not used";
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    EXPECT_EQ(jobs.engine.config.*model.setting, (models / model.file_name).string()) << "case " << model.file_name;
  }
  EXPECT_TRUE(jobs.engine.enhancer.session()) << "every model opened its file from the folder";
}

}  // namespace
