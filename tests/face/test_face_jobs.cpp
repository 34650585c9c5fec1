// The face-swap jobs in process, on the generated test models: what the memos
// keep, and stopping a running job.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "async_tasks/async_task.hpp"
#include "base/memo.hpp"
#include "face/face.hpp"
#include "pelora/config.hpp"
#include "pelora/typing.hpp"
#include "testing/face_images.hpp"
#include "testing/test_jobs.hpp"
#include "testing/video_clips.hpp"

namespace fs = std::filesystem;
using face_images::Identity;

namespace {

// Each test gets its own models folder and its own jobs, so no memo carries over from one test to
// the next. Images live in a folder apart from the models, which lets a listing show just what the
// test and its jobs wrote.
class FaceJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The jobs need the models folder, which is made here and not in the constructor; that is why
    // jobs_ is an optional.
    jobs_.emplace(face::JobSettings{}, test_support::test_models_folder(models_));
    ASSERT_TRUE(shared_jobs().load_models().success);
    fs::create_directory(images_);
  }

  // The jobs that the test's steps share.
  face::Jobs& shared_jobs() { return jobs_->jobs; }

  std::string image_path(const std::string& name) const { return (images_ / name).string(); }

  // An input image with two faces of one person, written as `name`.
  std::string write_input(const std::string& name) const {
    cv::Mat image = face_images::dark();
    face_images::draw_face(image, {70, 70}, Identity::kPlain);
    face_images::draw_face(image, {230, 150}, Identity::kPlain);
    face_images::write_image(image_path(name), image);
    return image_path(name);
  }
  // The identity differs from the one in write_input, so a swap has something to change. The
  // face's centre, 80, is checked again where a found face's box is tested.
  std::string write_face(const std::string& name) const {
    cv::Mat image = face_images::dark(160, 160);
    face_images::draw_face(image, {80, 80}, Identity::kTinted);
    face_images::write_image(image_path(name), image);
    return image_path(name);
  }
  // A readable image without a face: the search succeeds and finds none, unlike the search of a
  // file that can't be read.
  std::string write_faceless(const std::string& name) const {
    face_images::write_image(image_path(name), face_images::dark());
    return image_path(name);
  }

  // models_ and images_ are built from folder_, so it has to come first. jobs_ comes last and is
  // therefore destroyed first, while the folder still exists.
  face_images::TemporaryFolder folder_{"face-jobs"};
  fs::path models_ = folder_.path() / "models";
  fs::path images_ = folder_.path() / "images";
  std::optional<test_support::TestJobs> jobs_;
};

TEST_F(FaceJobs, JobsOfTheirOwnShareNoMemoWithOtherJobs) {
  const std::string input = write_input("input.png");
  const std::string source_path = write_face("face.png");
  const auto served = shared_jobs().swap_face(input, source_path);
  ASSERT_TRUE(served.output_path) << served.failure_reason;
  // With this output gone, a file found at the same path later must have been written by the
  // second jobs object.
  ASSERT_TRUE(fs::remove(*served.output_path)) << "the shared jobs wrote " << *served.output_path;

  test_support::TestJobs own_jobs({.memo_budget_mib = 64}, models_.string());
  face::Jobs& own = own_jobs.jobs;
  const auto again = own.swap_face(input, source_path);
  ASSERT_TRUE(again.output_path) << again.failure_reason;
  EXPECT_EQ(*again.output_path, *served.output_path) << "the same pair writes the same file";
  EXPECT_TRUE(fs::is_regular_file(*again.output_path)) << "jobs of their own ran the pair instead of remembering it";
  // With the input's content gone and its stamp kept, only a jobs object that
  // read it before can swap it again: from its own memos.
  fs::remove(*again.output_path);
  face_images::blank_keeping_stamp(input);
  EXPECT_TRUE(own.swap_face(input, source_path).output_path) << "the jobs forgot what they read";
  // This third object has read nothing yet and meets the blanked input, which does not decode. Its
  // refusal shows that the success just above came from memory.
  test_support::TestJobs fresh_jobs({.memo_budget_mib = 64}, models_.string());
  EXPECT_FALSE(fresh_jobs.jobs.swap_face(input, source_path).output_path) << "new jobs found another's memos";
}

TEST_F(FaceJobs, FoundFacesRememberAbsentFacesButNotFailures) {
  const std::string faceless = write_faceless("faceless.png");
  // An empty optional means that the search failed; an empty list inside it means that the search
  // ran and found no face. The second is an answer worth remembering, the first is not.
  const auto faces_of = [&](const std::string& path) { return shared_jobs().find_faces(path).faces; };
  ASSERT_TRUE(faces_of(faceless));
  EXPECT_TRUE(faces_of(faceless)->empty()) << "a dark image has no face";
  // Blanked in place with its stamp kept, the file would no longer decode if it were read.
  face_images::blank_keeping_stamp(faceless);
  const auto remembered = faces_of(faceless);
  ASSERT_TRUE(remembered) << "the absent face was not remembered";
  EXPECT_TRUE(remembered->empty());
  write_face("faceless.png");
  const auto rewritten = faces_of(faceless);
  ASSERT_TRUE(rewritten);
  EXPECT_FALSE(rewritten->empty()) << "a file written again was not searched again";

  const std::string late = image_path("late.png");
  EXPECT_FALSE(faces_of(late)) << "a missing file is a failure";
  write_face("late.png");
  const auto found = faces_of(late);
  ASSERT_TRUE(found && !found->empty()) << "the failure was remembered";
  // The first and third numbers are the box's left and right edges, so half their sum is its
  // middle across: 80, where write_face put the face.
  const pelora::BoundingBox& box = found->front().face.bounding_box;
  EXPECT_NEAR((box[0] + box[2]) / 2, 80, 1.0) << "the face of the late file";
}

TEST_F(FaceJobs, ASwappedFrameIsKeptForAWriteThatFailedAndFailuresNotRemembered) {
  const std::string input = write_input("input.png");
  const std::string source_path = image_path("face.png");
  EXPECT_FALSE(shared_jobs().swap_face(input, source_path).output_path) << "the face image is missing";
  write_face("face.png");
  const std::string output = face::_get_output_file_path(input);
  // A folder at the output path lets the swap run to its end and makes the last step, putting the
  // file in place, fail.
  fs::create_directory(output);
  base::MemoBudget& budget = shared_jobs().memo_budget();
  const std::size_t held = budget.held();
  EXPECT_FALSE(shared_jobs().swap_face(input, source_path).output_path) << "the output path is taken";
  const std::size_t frame_bytes = face_images::read_image(input).total() * 3;
  EXPECT_GE(budget.held(), held + frame_bytes) << "the swapped frame of the failed write was not kept";
  // Detection made impossible: only the frame kept gives a swapped output now.
  fs::remove(output);
  pelora::GlobalConfig& config = shared_jobs().engine.config;
  const double detector_score = config.face_detector_score;
  // A score threshold of 2.0 lets no face through. The old value returns before the ASSERT below,
  // which may leave the test early.
  config.face_detector_score = 2.0;
  const auto written = shared_jobs().swap_face(input, source_path).output_path;
  config.face_detector_score = detector_score;
  ASSERT_TRUE(written) << "the failure was remembered";
  EXPECT_GT(cv::norm(face_images::read_image(*written), face_images::read_image(input), cv::NORM_INF), 0)
      << "the swapped frame was not the one kept";
  // The amount in held was taken before the face image was decoded. The bound has room for that
  // image's 160 * 160 * 3 = 76,800 bytes, but not for them and the swapped frame together.
  EXPECT_LE(budget.held(), held + frame_bytes) << "the frame is dropped once written";
}

TEST_F(FaceJobs, SwapFaceKeepsTheTwelveMostRecentlyUsedSuccessfulPairs) {
  const std::string source_path = write_face("face.png");
  auto input = [&](int i) { return image_path("input_" + std::to_string(i) + ".png"); };
  for (int i = 0; i < 12; ++i) {
    write_input("input_" + std::to_string(i) + ".png");
    ASSERT_TRUE(shared_jobs().swap_face(input(i), source_path).output_path) << "case " << i;
  }
  ASSERT_TRUE(shared_jobs().swap_face(input(0), source_path).output_path);  // the oldest becomes the most recent
  // Failed jobs take no entry: pair 1 stays the least recently used.
  for (int i = 13; i < 20; ++i)
    ASSERT_FALSE(shared_jobs().swap_face(input(i), source_path).output_path) << "case " << i;
  write_input("input_12.png");
  ASSERT_TRUE(shared_jobs().swap_face(input(12), source_path).output_path);  // and pair 1 is dropped instead
  // A remembered pair answers without writing its output again; a pair that runs
  // again writes a new file (another inode) in its place.
  const auto output_inode = [&](int i) {
    // An inode of 0 stands for a missing file.
    struct stat status {};
    return ::stat(face::_get_output_file_path(input(i)).c_str(), &status) == 0 ? status.st_ino : ino_t{0};
  };
  // Taken after pair 12 has run. From the oldest, the memo now holds 2 to 11, then 0, then 12;
  // pair 1 has lost its entry, but its output file is still there to compare.
  std::vector<ino_t> inodes;
  for (int i = 0; i <= 12; ++i) inodes.push_back(output_inode(i));

  struct Case {
    int input;
    bool remembered;
  };
  // Pair 1 runs again and takes an entry: pair 3, by then the least recently used, goes.
  const Case cases[] = {{0, true}, {2, true}, {11, true}, {12, true}, {1, false}, {4, true}, {3, false}};
  // The order of the cases is part of the test, as each call changes the memo. After the hits on
  // 0, 2, 11 and 12 the oldest entry is 3. Running 1 drops it, the hit on 4 shows that no second
  // pair went with it, and 3 then has to run again.
  for (const Case& c : cases) {
    const auto result = shared_jobs().swap_face(input(c.input), source_path).output_path;
    ASSERT_TRUE(result.has_value()) << "case input_" << c.input;
    EXPECT_EQ(*result, face::_get_output_file_path(input(c.input))) << "case input_" << c.input;
    // A new file made while the old one still exists can't get the old one's inode, so equal
    // numbers mean that the output was not replaced.
    EXPECT_EQ(output_inode(c.input) == inodes[static_cast<std::size_t>(c.input)], c.remembered)
        << "case input_" << c.input;
  }
}

TEST_F(FaceJobs, ARepeatedVideoPairAnswersFromTheMemoOnlyWhileItsFilesAreUnchanged) {
  const std::string face_path = write_face("face.png");
  const std::string input = image_path("input.mp4");
  const std::string output = face::_get_output_file_path(input);
  // Four frames with one face each, so 4 is the expected number of swapped faces, of packets and
  // of progress steps.
  const video_clips::Clip clip{.width = 320, .height = 240, .frames = 4, .draw = [](int) {
                                 cv::Mat frame = face_images::dark();
                                 face_images::draw_face(frame, {160, 120}, Identity::kPlain);
                                 return frame;
                               }};
  video_clips::write_clip(input, clip);
  const auto output_inode = [&] {
    struct stat status {};
    return ::stat(output.c_str(), &status) == 0 ? status.st_ino : ino_t{0};
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool remembered;
  };
  // The cases are steps in a fixed order: each starts from the files and the memo left by the one
  // before. Writing the output in place keeps its inode but changes the file, so the memo has to
  // notice and the rerun puts a new file there. The steps without a change check that a rerun is
  // remembered in its turn.
  const Case cases[] = {
      {"the first run", [] {}, false},
      {"nothing changed", [] {}, true},
      {"the output written over in place", [&] { std::ofstream(output, std::ios::binary) << "another job's bytes"; },
       false},
      {"nothing changed since", [] {}, true},
      {"the input video written again", [&] { video_clips::write_clip(input, clip); }, false},
      {"the face image written again", [&] { write_face("face.png"); }, false},
      {"nothing changed at last", [] {}, true},
  };
  // No output has inode 0, so the first run counts as newly written.
  ino_t previous = 0;
  for (const Case& c : cases) {
    c.change();
    std::pair<std::uint64_t, std::optional<std::uint64_t>> last_report;
    // An answer from the memo has to report progress too: the last report is 4 of 4 whether the
    // video was processed or remembered.
    const face::JobOutcome outcome =
        shared_jobs().swap_face(input, face_path, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
          last_report = {done, total};
        });
    ASSERT_EQ(outcome.output_path, output) << c.name << ": " << outcome.failure_reason;
    EXPECT_EQ(outcome.faces_swapped, 4u) << c.name << ": one face in each frame";
    EXPECT_EQ(output_inode() == previous, c.remembered) << c.name;
    EXPECT_EQ(last_report, (std::pair<std::uint64_t, std::optional<std::uint64_t>>{4, 4}))
        << c.name << ": the frames of the video are done";
    EXPECT_EQ(video_clips::read_clip(output).streams.front().packets.size(), 4u) << c.name;
    previous = output_inode();
  }
}

// A failed job must leave no answer behind for its pair, whether it failed early, on reading, or
// late, on writing. The same call is made before and after the cause is removed.
TEST_F(FaceJobs, AFailedJobRunsAgainOnceItsCauseIsGone) {
  const std::string input = write_input("input.png");
  const std::string output = face::_get_output_file_path(input);
  const std::string source_path = write_face("face.png");
  struct Case {
    const char* name;
    std::string source_path;
    std::function<void()> cause;
    std::function<void()> remove_cause;
  };
  const Case cases[] = {
      {"a face image that does not exist yet", image_path("late.png"), [] {}, [&] { write_face("late.png"); }},
      {"an output path taken by a folder", source_path, [&] { fs::create_directory(output); },
       [&] { fs::remove(output); }},
  };
  for (const Case& c : cases) {
    c.cause();
    const face::JobOutcome failed = shared_jobs().swap_face(input, c.source_path);
    EXPECT_FALSE(failed.output_path) << "case " << c.name;
    EXPECT_FALSE(failed.failure_reason.empty()) << "case " << c.name;
    c.remove_cause();
    EXPECT_EQ(shared_jobs().swap_face(input, c.source_path).output_path, output)
        << "case " << c.name << ": the failure was remembered";
    EXPECT_TRUE(fs::is_regular_file(output)) << "case " << c.name;
    // Frees the path for the next case, which creates a folder there.
    fs::remove(output);
  }
}

TEST_F(FaceJobs, OneDetectionPassWritesWhatTheEngineSwapWrites) {
  // The engine's swap_face detects the input's faces itself: the job's output
  // must be the same bytes with the faces it found once.
  const std::string source_path = write_face("face.png");
  struct Case {
    const char* name;
    std::vector<std::pair<cv::Point, Identity>> faces;
  };
  // An input without a face is no failure: none.png must still give an output file.
  const Case cases[] = {
      {"one.png", {{{100, 100}, Identity::kPlain}}},
      {"several.jpg", {{{60, 60}, Identity::kPlain}, {{250, 60}, Identity::kPlain}, {{150, 170}, Identity::kHollow}}},
      {"none.png", {}},
  };
  for (const Case& c : cases) {
    cv::Mat image = face_images::dark();
    for (const auto& [centre, identity] : c.faces) face_images::draw_face(image, centre, identity);
    face_images::write_image(image_path(c.name), image);

    const auto written = shared_jobs().swap_face(image_path(c.name), source_path).output_path;
    ASSERT_TRUE(written) << "case " << c.name;
    const cv::Mat input = face_images::read_image(image_path(c.name));
    // The engine is called directly, past the jobs' memos, and detects the faces anew. Both
    // results go through the encoder for the same extension, so even the lossy JPEG case has to
    // agree byte for byte.
    const cv::Mat engine_swap =
        shared_jobs().engine.swap_face(input, shared_jobs().engine.get_one_face(input),
                                       shared_jobs().engine.get_one_face(face_images::read_image(source_path)));
    const std::string engine_output = image_path(std::string("engine_") + c.name);
    face::_write_image(engine_output, engine_swap);
    EXPECT_EQ(face_images::read_bytes(*written), face_images::read_bytes(engine_output)) << "case " << c.name;
    const auto found = shared_jobs().find_faces(image_path(c.name)).faces;
    ASSERT_TRUE(found) << "case " << c.name;
    EXPECT_EQ(found->size(), c.faces.size()) << "case " << c.name;
  }
}

TEST_F(FaceJobs, TheSwapUsesTheInputFacesFoundOnce) {
  // Both images' faces are known; with detection then made impossible, a job
  // that searched the input again would find nothing and write a plain copy.
  const std::string input = write_input("input.png");
  const std::string source_path = write_face("face.png");
  const std::string other_face = image_path("other_face.png");
  cv::Mat other = face_images::dark(160, 160);
  face_images::draw_face(other, {80, 80}, Identity::kHollow);
  face_images::write_image(other_face, other);
  // Gets the input's faces remembered; the find_faces call after it does the same for the second
  // face image.
  ASSERT_TRUE(shared_jobs().swap_face(input, source_path).output_path);
  const auto other_faces = shared_jobs().find_faces(other_face).faces;
  ASSERT_TRUE(other_faces && !other_faces->empty());
  const cv::Mat frame = face_images::read_image(input);
  // Computed while detection still works, since the engine looks for the frame's faces on its own.
  const cv::Mat expected = shared_jobs().engine.swap_face(frame, shared_jobs().engine.get_one_face(frame),
                                                          shared_jobs().engine.get_one_face(other));

  pelora::GlobalConfig& config = shared_jobs().engine.config;
  const double detector_score = config.face_detector_score;
  config.face_detector_score = 2.0;
  // Checks the test's own premise: if faces could still be found, the result would not tell
  // whether the job had searched again.
  ASSERT_TRUE(shared_jobs().engine.get_many_faces(frame).empty()) << "no detection is possible now";
  const auto written = shared_jobs().swap_face(input, other_face).output_path;
  config.face_detector_score = detector_score;
  ASSERT_TRUE(written);
  const cv::Mat output = face_images::read_image(*written);
  EXPECT_GT(cv::norm(output, frame, cv::NORM_INF), 0) << "the job detected the input again and found nothing";
  // The output is a PNG, so nothing is lost between the swap and this comparison, and the
  // difference has to be exactly 0.
  EXPECT_EQ(cv::norm(output, expected, cv::NORM_INF), 0) << "the job swapped other faces than those found first";
}

TEST_F(FaceJobs, EveryFailureSaysWhyInPlainWords) {
  const std::string source_path = write_face("face.png");
  const std::string input = write_input("input.png");
  const std::string png_bytes = face_images::read_bytes(input);
  cv::Mat colour = face_images::read_image(input);
  // A layout a file may hold that no working frame can be made of.
  cv::Mat floating;
  // Dividing by 255 takes the 8-bit values into the range 0 to 1. TIFF can store such samples, so
  // the file decodes and the refusal comes from its layout.
  colour.convertTo(floating, CV_32FC3, 1.0 / 255);
  face_images::write_image(image_path("float.tiff"), floating);
  face_images::write_bytes(image_path("text.png"), "no image at all");
  // Valid PNG bytes under names that have no encoder: the input is recognised by its content, and
  // the job fails later, on the output path, which takes over the input's extension.
  face_images::write_bytes(image_path("faces.unknownformat"), png_bytes);
  face_images::write_bytes(image_path("faces_without_extension"), png_bytes);
  face_images::write_bytes(image_path("taken.png"), png_bytes);
  // This is the output path that belongs to taken.png, so the finished image meets a folder there.
  fs::create_directory(image_path("taken_output.png"));
  fs::create_directory(image_path("folder.png"));
  const std::string faceless = write_faceless("faceless.png");

  struct Case {
    std::string input;
    std::string face;
    std::string reason;
  };
  // Appended, not joined with +: GCC 12 warns wrongly on a literal joined with a temporary string (-Wrestrict).
  const auto quoted = [](const std::string& text) { return std::string("'").append(text).append("'"); };
  const Case cases[] = {
      {image_path("missing.png"), source_path, quoted(image_path("missing.png")) + " does not exist"},
      // With both files at fault, the input is named: the face image's read comes second.
      {image_path("missing.png"), image_path("float.tiff"), quoted(image_path("missing.png")) + " does not exist"},
      {input, image_path("missing.png"), quoted(image_path("missing.png")) + " does not exist"},
      {image_path("folder.png"), source_path, quoted(image_path("folder.png")) + " is not a regular file"},
      {image_path("text.png"), source_path, quoted(image_path("text.png")) + " is not an image that can be decoded"},
      {input, image_path("float.tiff"),
       "the image '" + image_path("float.tiff") + "' has 32-bit float samples, which can't be swapped"},
      {input, faceless, "no face found in the face image '" + faceless + "'"},
      {image_path("faces.unknownformat"), source_path, "no image encoder for '.unknownformat'"},
      {image_path("faces_without_extension"), source_path, "the output path has no extension to choose a format by"},
      {image_path("taken.png"), source_path, "can't replace '" + image_path("taken_output.png") + "': Is a directory"},
  };
  for (const Case& c : cases) {
    const face::JobOutcome outcome = shared_jobs().swap_face(c.input, c.face);
    EXPECT_FALSE(outcome.output_path) << "case " << c.reason;
    EXPECT_EQ(outcome.failure_reason, c.reason) << "case " << c.input << " with " << c.face;
  }
}

TEST_F(FaceJobs, TheMemosKeepDecodedImagesWithinTheBudgetAndDropWrittenFrames) {
  // Jobs of its own, with a budget of 1 GiB: the shared jobs' memos hold what the set-up left.
  test_support::TestJobs own_jobs({.memo_budget_mib = 1024}, models_.string());
  face::Jobs& jobs = own_jobs.jobs;
  ASSERT_TRUE(jobs.load_models().success);
  base::MemoBudget& budget = jobs.memo_budget();
  const std::string input = write_input("input.png");
  const std::string source_path = write_face("face.png");
  ASSERT_TRUE(jobs.swap_face(input, source_path).output_path);
  // Three bytes for each pixel of the two images. The check below is an exact equality, so the
  // faces found in them must add nothing to the amount held.
  const std::size_t decoded =
      face_images::read_image(input).total() * 3 + face_images::read_image(source_path).total() * 3;
  EXPECT_EQ(budget.held(), decoded) << "the two decoded images, and no swapped frame once it is written";

  const std::size_t limit = budget.limit();
  // A quarter of the new limit is exactly the size of the two images. For a 320x240 input that is
  // 230,400 + 76,800 = 307,200 bytes. The 640x480 image needs 921,600: it would fit under the
  // whole limit of 1,228,800 but is over a quarter of it.
  budget.set_limit(4 * decoded);
  EXPECT_LE(budget.held(), 4 * decoded) << "a lower limit drops entries at once";
  const std::string large = image_path("large.png");
  face_images::write_image(large, face_images::dark(640, 480));
  const std::size_t held = budget.held();
  ASSERT_TRUE(jobs.find_faces(large).faces);
  EXPECT_EQ(budget.held(), held) << "an image over a quarter of the budget is kept";
  // Content gone, stamp kept: an image that was not kept is read again and fails.
  face_images::blank_keeping_stamp(large);
  EXPECT_TRUE(jobs.find_faces(large).faces) << "its faces are remembered, the image itself is not needed";
  // Unlike the search, a swap needs the pixels, so it has to read the blanked file and fails.
  EXPECT_FALSE(jobs.swap_face(large, source_path).output_path) << "the image over a quarter was kept";
  budget.set_limit(limit);
}

// Tells when a file is opened.
class OpenWatch {
 public:
  // The watch has to be in place before the job starts. Events wait in the kernel's queue, so an
  // open that happens before the call of wait is not missed.
  explicit OpenWatch(const std::string& file) : fd_(::inotify_init1(IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  // True once the file has been opened; false when the limit passed first.
  bool wait(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    // poll looks at the queue and takes nothing out, so once the file has been opened, later calls
    // return true at once.
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  int fd_;
};

TEST_F(FaceJobs, ACancelledJobEndsAtItsNextInterruptionPointAndLeavesNoFile) {
  // A larger detector input makes each detector run last long enough that the
  // cancel lands while the job is still busy with the input image.
  pelora::GlobalConfig& config = shared_jobs().engine.config;
  config.face_detector_size = "1280x1280";
  const std::string input = write_input("input.png");
  const std::string source_path = write_face("face.png");
  const std::set<std::string> before = face_images::entries(images_);

  // Set up after write_input, which opens the file itself and would be taken for the job's read.
  // inotify also needs the file to exist.
  OpenWatch input_opened(input);
  async_tasks::AsyncTask tasks;
  const auto worker =
      tasks.run_async([&] { return std::any(shared_jobs().swap_face(input, source_path).output_path); }, "cancel-me");
  // A job cancelled before it began would prove little; waiting for the open makes sure that it
  // has reached its input.
  ASSERT_TRUE(input_opened.wait(std::chrono::seconds(20))) << "the job never read its input";
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The request goes by the name the task was started under. join then waits until the job has
  // ended, so the listing below is final.
  tasks.cancel("cancel-me");
  worker->join();
  const auto ended_at = std::chrono::steady_clock::now();

  const auto [result, error] = worker->result();
  ASSERT_FALSE(error) << "swap_face takes every stop request itself";
  // The pointer form of any_cast gives null for another type instead of throwing. The type has to
  // match what the lambda put in, an optional string.
  const auto* output = std::any_cast<std::optional<std::string>>(&result);
  ASSERT_NE(output, nullptr);
  EXPECT_FALSE(output->has_value()) << "a cancelled job has no result";
  EXPECT_EQ(face_images::entries(images_), before) << "no output and no temporary file";

  // One detection at the same large size, to set beside the time the job took to stop. The times
  // are printed and not checked, because they depend on the machine.
  const auto one_detection_started = std::chrono::steady_clock::now();
  shared_jobs().engine.get_one_face(face_images::read_image(input));
  const auto one_detection_ended = std::chrono::steady_clock::now();
  using milliseconds = std::chrono::duration<double, std::milli>;
  std::printf("cancel to end of job: %.1f ms; one detection with embeddings: %.1f ms\n",
              milliseconds(ended_at - cancelled_at).count(),
              milliseconds(one_detection_ended - one_detection_started).count());

  // The pair runs again at its next request rather than answering from a memo.
  // (The face image, searched beside the input, may have had its faces found.)
  config.face_detector_size = "640x640";
  EXPECT_EQ(face_images::entries(images_), before);
  const face::JobOutcome again = shared_jobs().swap_face(input, source_path);
  ASSERT_TRUE(again.output_path) << again.failure_reason;
  EXPECT_TRUE(fs::exists(*again.output_path)) << "a cancelled pair runs again at its next request";
}

}  // namespace
