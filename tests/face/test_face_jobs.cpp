// The face-swap jobs in process, on the generated test models: what the memos
// keep, and stopping a running job.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "async_tasks/async_task.hpp"
#include "face/face.hpp"
#include "face/face_images.hpp"
#include "pelora/config.hpp"

namespace fs = std::filesystem;
using face_images::Identity;

namespace {

class FaceJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(folder_.path() / "models");
    ::setenv("FACE_MODELS_DIR", (folder_.path() / "models").c_str(), 1);
    ASSERT_TRUE(face::load_models().success);
    fs::create_directory(images_);
  }
  void TearDown() override { ::unsetenv("FACE_MODELS_DIR"); }

  std::string image_path(const std::string& name) const { return (images_ / name).string(); }

  // An input image with two faces of one person, written as `name`.
  std::string write_input(const std::string& name) const {
    cv::Mat image = face_images::dark();
    face_images::draw_face(image, {70, 70}, Identity::kPlain);
    face_images::draw_face(image, {230, 150}, Identity::kPlain);
    face_images::write_image(image_path(name), image);
    return image_path(name);
  }
  std::string write_face(const std::string& name) const {
    cv::Mat image = face_images::dark(160, 160);
    face_images::draw_face(image, {80, 80}, Identity::kTinted);
    face_images::write_image(image_path(name), image);
    return image_path(name);
  }
  std::string write_faceless(const std::string& name) const {
    face_images::write_image(image_path(name), face_images::dark());
    return image_path(name);
  }

  face_images::TemporaryFolder folder_{"face-jobs"};
  fs::path images_ = folder_.path() / "images";
};

TEST_F(FaceJobs, OneFaceRemembersAbsentFacesButNotFailures) {
  const std::string faceless = write_faceless("faceless.png");
  EXPECT_FALSE(face::_get_one_face(faceless).has_value()) << "a dark image has no face";
  write_face("faceless.png");
  EXPECT_FALSE(face::_get_one_face(faceless).has_value()) << "the absent face was not remembered";

  const std::string late = image_path("late.png");
  EXPECT_ANY_THROW(face::_get_one_face(late)) << "a missing file is a failure";
  write_face("late.png");
  const auto found = face::_get_one_face(late);
  ASSERT_TRUE(found.has_value()) << "the failure was remembered";
  EXPECT_NEAR((found->bounding_box[0] + found->bounding_box[2]) / 2, 80, 1.0) << "the face of the late file";
}

TEST_F(FaceJobs, SwappedFramesAreSharedAndFailuresNotRemembered) {
  const std::string input = write_input("input.png");
  const std::string face_path = image_path("face.png");
  EXPECT_ANY_THROW(face::_swap_face(input, face_path)) << "the face image is missing";
  write_face("face.png");
  const cv::Mat first = face::_swap_face(input, face_path).pixels;
  ASSERT_FALSE(first.empty()) << "the failure was remembered";
  const cv::Mat second = face::_swap_face(input, face_path).pixels;
  EXPECT_EQ(second.data, first.data) << "a remembered frame is shared, not computed or copied again";
}

TEST_F(FaceJobs, SwapFaceKeepsTheTwelveMostRecentlyUsedPairs) {
  // Jobs on missing inputs fail at once, and their absent results are remembered.
  const std::string face_path = write_face("face.png");
  auto input = [&](int i) { return image_path("input_" + std::to_string(i) + ".png"); };
  for (int i = 0; i < 12; ++i) ASSERT_FALSE(face::swap_face(input(i), face_path).output_path) << "case " << i;
  ASSERT_FALSE(face::swap_face(input(0), face_path).output_path);   // the oldest becomes the most recent
  ASSERT_FALSE(face::swap_face(input(12), face_path).output_path);  // and pair 1 is dropped instead
  for (int i = 0; i <= 12; ++i) write_input("input_" + std::to_string(i) + ".png");

  struct Case {
    int input;
    bool remembered;
  };
  // Remembered pairs first: running pair 1 again stores it and drops another pair.
  const Case cases[] = {{0, true}, {2, true}, {11, true}, {12, true}, {1, false}};
  for (const Case& c : cases) {
    const auto result = face::swap_face(input(c.input), face_path).output_path;
    EXPECT_EQ(result.has_value(), !c.remembered) << "case input_" << c.input;
  }
  EXPECT_EQ(face::swap_face(input(1), face_path).output_path, face::_get_output_file_path(input(1)));
}

// Tells when a file is opened.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  // True once the file has been opened; false when the limit passed first.
  bool wait(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_;
};

TEST_F(FaceJobs, ACancelledJobEndsAtItsNextInterruptionPointAndLeavesNoFile) {
  // A larger detector input makes each detector run last long enough that the
  // cancel lands while the job is still busy with the input image.
  pelora::GlobalConfig& config = face::engine.config;
  config.face_detector_size = "1280x1280";
  const std::string input = write_input("input.png");
  const std::string face_path = write_face("face.png");
  const std::set<std::string> before = face_images::entries(images_);

  OpenWatch input_opened(input);
  const auto worker =
      async_tasks::AsyncTask::run_async([&] { return std::any(face::swap_face(input, face_path).output_path); }, "cancel-me");
  ASSERT_TRUE(input_opened.wait(std::chrono::seconds(20))) << "the job never read its input";
  const auto cancelled_at = std::chrono::steady_clock::now();
  async_tasks::AsyncTask::cancel("cancel-me");
  worker->join();
  const auto ended_at = std::chrono::steady_clock::now();

  const auto [result, error] = worker->result();
  ASSERT_FALSE(error) << "swap_face takes every stop request itself";
  const auto* output = std::any_cast<std::optional<std::string>>(&result);
  ASSERT_NE(output, nullptr);
  EXPECT_FALSE(output->has_value()) << "a cancelled job has no result";
  EXPECT_EQ(face_images::entries(images_), before) << "no output and no temporary file";

  // Nothing after the step in flight ran: with no detection possible, the face
  // image's face is not in the memo; the job had not reached it.
  const double detector_score = config.face_detector_score;
  config.face_detector_score = 2.0;
  EXPECT_FALSE(face::_get_one_face(face_path).has_value()) << "the job went on past the cancel";
  config.face_detector_score = detector_score;

  const auto one_detection_started = std::chrono::steady_clock::now();
  face::engine.get_one_face(face_images::read_image(input));
  const auto one_detection_ended = std::chrono::steady_clock::now();
  using milliseconds = std::chrono::duration<double, std::milli>;
  std::printf("cancel to end of job: %.1f ms; one detection with embeddings: %.1f ms\n",
              milliseconds(ended_at - cancelled_at).count(),
              milliseconds(one_detection_ended - one_detection_started).count());

  EXPECT_FALSE(face::swap_face(input, face_path).output_path.has_value()) << "the stopped job's absent result is remembered";
}

}  // namespace
