// lumaris-swap, run as the real executable on generated images with the
// generated test models: which files it takes, where their outputs go, how it
// reports, which faces it changes, its usage errors and its stop on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "media/video_reader.hpp"
#include "testing/face_images.hpp"
#include "testing/server_process.hpp"
#include "testing/video_clips.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;
using test_support::ExitReport;

extern char** environ;

namespace {

constexpr std::chrono::seconds kRunLimit{120};

// The group photo: two faces of one person and one of another, their footprints disjoint.
const cv::Point kPlainA{60, 60}, kPlainB{250, 60}, kHollow{150, 170};

cv::Mat group_image() {
  cv::Mat image = face_images::dark();
  face_images::draw_face(image, kPlainA, Identity::kPlain);
  face_images::draw_face(image, kPlainB, Identity::kPlain);
  face_images::draw_face(image, kHollow, Identity::kHollow);
  return image;
}

cv::Mat one_face(Identity identity, cv::Point centre = {80, 80}) {
  cv::Mat image = face_images::dark(320, 160);
  face_images::draw_face(image, centre, identity);
  return image;
}

// A clip of `frames` frames with a plain face in each, no faster to swap than need be.
video_clips::Clip face_clip(const std::string& container, int frames) {
  return {.container = container, .width = 320, .height = 240, .frames = frames, .draw = [](int) {
            cv::Mat frame = face_images::dark();
            face_images::draw_face(frame, kPlainA, Identity::kPlain);
            return frame;
          }};
}

std::vector<cv::Mat> frames_of(const std::string& path) {
  media::VideoReader reader(path);
  std::vector<cv::Mat> frames;
  while (auto frame = reader.next()) frames.push_back(frame->bgr);
  return frames;
}

// "<name>_output.png" beside a PNG input.
std::string output_of(const std::string& input) {
  const fs::path file(input);
  return (file.parent_path() / (file.stem().string() + "_output.png")).string();
}

bool changed(const cv::Mat& after, const cv::Mat& before, cv::Point centre) {
  const cv::Rect footprint = face_images::footprint(centre);
  return cv::norm(after(footprint), before(footprint), cv::NORM_INF) > 40;
}

// "<prefix><k>.png".
std::string numbered(const char* prefix, std::size_t k) {
  std::string name = prefix;
  name += std::to_string(k);
  name += ".png";
  return name;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How a run that was sent a signal ended.
struct StoppedRun {
  bool signalled = false;  // the awaited output came, and the signal was sent
  int status = 0;          // as waitpid tells it
  std::string output;      // its standard output
};

// Runs lumaris-swap with `arguments`, sends it `signal_number` once its standard
// output satisfies `ready`, and waits for it to end.
StoppedRun run_and_stop(const std::vector<std::string>& arguments, int signal_number,
                        const std::function<bool(const std::string&)>& ready) {
  StoppedRun run;
  int output_pipe[2];
  if (pipe2(output_pipe, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output_pipe[1], STDOUT_FILENO);
  std::vector<std::string> command = {LUMARIS_SWAP_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, LUMARIS_SWAP_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output_pipe[1]);
  if (spawned != 0) {
    ::close(output_pipe[0]);
    return run;
  }
  char buffer[4096];
  pollfd readable{output_pipe[0], POLLIN, 0};
  while (!ready(run.output) && ::poll(&readable, 1, 60000) == 1) {
    const ssize_t n = ::read(output_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  run.signalled = ready(run.output);
  ::kill(pid, run.signalled ? signal_number : SIGKILL);
  for (ssize_t n; ::poll(&readable, 1, 60000) == 1 && (n = ::read(output_pipe[0], buffer, sizeof buffer)) > 0;)
    run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(output_pipe[0]);
  waitpid(pid, &run.status, 0);
  return run;
}

class SwapCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(models_);
    fs::create_directories(photos_ / "sub");
    face_images::write_image(path("face.png"), one_face(Identity::kTinted));
    face_images::write_image(path("hollow.png"), one_face(Identity::kHollow, {240, 80}));
    cv::Mat two = one_face(Identity::kTinted);
    face_images::draw_face(two, {240, 80}, Identity::kHollow);
    face_images::write_image(path("two.png"), two);
    cv::Mat plain_hollow = one_face(Identity::kPlain);
    face_images::draw_face(plain_hollow, {240, 80}, Identity::kHollow);
    face_images::write_image(path("plain_hollow.png"), plain_hollow);
  }

  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }

  ExitReport run(std::vector<std::string> arguments, bool stderr_on_terminal = false) const {
    return test_support::ServerProcess::run_to_exit(
        {.environment = {{"FACE_MODELS_DIR", models_.string()}, {"FACE_VIDEO_PRESET", "ultrafast"}},
         .arguments = std::move(arguments),
         .stderr_on_terminal = stderr_on_terminal,
         .program = LUMARIS_SWAP_BINARY},
        kRunLimit);
  }

  face_images::TemporaryFolder folder_{"swap-command"};
  fs::path models_ = folder_.path() / "models";
  fs::path photos_ = folder_.path() / "photos";
};

TEST_F(SwapCommand, AFolderGivesItsImagesOutputsBesideThemAndALinePerFile) {
  face_images::write_image(photos_ / "a.png", group_image());
  face_images::write_image(photos_ / "b.jpg", one_face(Identity::kPlain));
  face_images::write_image(photos_ / "none.png", face_images::dark());
  face_images::write_bytes(photos_ / "broken.png", "not an image");
  face_images::write_image(photos_ / "old_output.png", group_image());  // an output of an earlier run
  face_images::write_bytes(photos_ / "notes.txt", "not an image name");
  face_images::write_image(photos_ / "sub" / "c.png", group_image());

  const ExitReport report = run({"--face", path("face.png"), photos_.string()});
  EXPECT_EQ(report.exit_code, 1) << "an input failed\n" << report.errors;
  const std::string a = (photos_ / "a.png").string(), b = (photos_ / "b.jpg").string();
  std::vector<std::string> expected = {
      "failed   " + (photos_ / "broken.png").string() + ": '" + (photos_ / "broken.png").string() +
          "' is not an image that can be decoded",
      "swapped  " + a + " -> " + (photos_ / "a_output.png").string() + " (2 faces, ",
      "swapped  " + b + " -> " + (photos_ / "b_output.jpg").string() + " (1 face, ",
      "no face  " + (photos_ / "none.png").string() + " -> " + (photos_ / "none_output.png").string() +
          " (no face to replace, copied unchanged, ",
  };
  std::vector<std::string> lines = lines_of(report.output);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(lines.size(), expected.size()) << report.output;
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_TRUE(lines[k].starts_with(expected[k])) << lines[k];
  EXPECT_NE(report.errors.find("2 swapped, 1 without a face, 0 skipped, 1 failed"), std::string::npos) << report.errors;

  EXPECT_EQ(face_images::entries(photos_),
            (std::set<std::string>{"a.png", "a_output.png", "b.jpg", "b_output.jpg", "none.png", "none_output.png",
                                   "broken.png", "old_output.png", "notes.txt", "sub"}))
      << "outputs beside their inputs, no temporary, nothing for the output, the text or the subfolder";
  const cv::Mat swapped = face_images::read_image(photos_ / "a_output.png");
  EXPECT_TRUE(changed(swapped, group_image(), kPlainA) && changed(swapped, group_image(), kPlainB) &&
              !changed(swapped, group_image(), kHollow))
      << "by default the faces of the strongest face's person change, as in the service";
  EXPECT_EQ(cv::norm(face_images::read_image(photos_ / "none_output.png"), face_images::dark(), cv::NORM_INF), 0);
}

TEST_F(SwapCommand, OutputDirKeepsTheLayoutAndExistingOutputsWaitForOverwrite) {
  face_images::write_image(photos_ / "a.png", group_image());
  face_images::write_image(photos_ / "sub" / "c.png", group_image());
  face_images::write_image(folder_.path() / "single.png", group_image());
  const fs::path out = folder_.path() / "out";
  const std::vector<std::string> arguments = {"--face",     path("face.png"), "--recursive",    "--output-dir",
                                              out.string(), "--json",         photos_.string(), path("single.png")};

  const ExitReport first = run(arguments);
  ASSERT_EQ(first.exit_code, 0) << first.errors;
  std::map<std::string, json> outcomes;
  for (const std::string& line : lines_of(first.output)) {
    const json outcome = json::parse(line);
    outcomes[outcome.at("input").get<std::string>()] = outcome;
  }
  const std::map<std::string, fs::path> outputs = {{(photos_ / "a.png").string(), out / "a_output.png"},
                                                   {(photos_ / "sub" / "c.png").string(), out / "sub" / "c_output.png"},
                                                   {path("single.png"), out / "single_output.png"}};
  ASSERT_EQ(outcomes.size(), outputs.size()) << first.output;
  for (const auto& [input, output] : outputs) {
    const json& outcome = outcomes.at(input);
    EXPECT_EQ(outcome.at("output"), output.string());
    EXPECT_EQ(outcome.at("reason"), "");
    EXPECT_EQ(outcome.at("facesSwapped"), 2);
    EXPECT_GE(outcome.at("seconds").get<double>(), 0.0);
    EXPECT_TRUE(fs::is_regular_file(output)) << output;
  }
  EXPECT_EQ(face_images::entries(photos_), (std::set<std::string>{"a.png", "sub"})) << "nothing beside the inputs";

  const auto written = fs::last_write_time(out / "a_output.png");
  const ExitReport again = run(arguments);
  EXPECT_EQ(again.exit_code, 0) << "a skipped input is no failure\n" << again.errors;
  for (const std::string& line : lines_of(again.output)) {
    const json outcome = json::parse(line);
    EXPECT_EQ(outcome.at("output"), nullptr);
    EXPECT_NE(outcome.at("reason").get<std::string>().find("exists (--overwrite replaces it)"), std::string::npos);
  }
  EXPECT_EQ(fs::last_write_time(out / "a_output.png"), written) << "an existing output was replaced";

  std::vector<std::string> overwriting = arguments;
  overwriting.insert(overwriting.begin(), "--overwrite");
  const ExitReport replaced = run(overwriting);
  EXPECT_EQ(replaced.exit_code, 0) << replaced.errors;
  EXPECT_EQ(lines_of(replaced.output).size(), 3u);
  EXPECT_NE(fs::last_write_time(out / "a_output.png"), written) << "--overwrite replaces the output";
}

TEST_F(SwapCommand, TheOptionsChooseTheFacesAsTheServiceMembersDo) {
  const cv::Mat group = group_image();
  face_images::write_bytes(
      folder_.path() / "pairs.json",
      json::array({{{"faceImage", path("hollow.png")}, {"replace", "strongest"}},
                   {{"faceImage", path("face.png")}, {"replace", {{"reference", path("hollow.png")}}}}})
          .dump());
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::set<char> changed;  // A and B are one person, C another
    const char* same_as;     // a case with the same output, byte for byte
  };
  const Case cases[] = {
      {"all", {"--face", path("face.png"), "--replace", "all"}, {'A', 'B', 'C'}, nullptr},
      {"strongest", {"--face", path("face.png"), "--replace", "strongest"}, {'?'}, nullptr},
      {"the hollow face by reference",
       {"--face", path("face.png"), "--reference", path("plain_hollow.png"), "--reference-face", "1"},
       {'C'},
       nullptr},
      {"face 1 of two", {"--face", path("two.png"), "--face-index", "1", "--replace=all"}, {'A', 'B', 'C'}, "all"},
      {"pairs", {"--pairs", path("pairs.json")}, {'?', 'C'}, nullptr},
  };
  std::map<std::string, std::string> outputs;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string input = (photos_ / numbered("group_", k)).string();
    face_images::write_image(input, group);
    std::vector<std::string> arguments = c.options;
    arguments.push_back(input);
    const ExitReport report = run(arguments);
    ASSERT_EQ(report.exit_code, 0) << report.output << report.errors;
    const cv::Mat swapped = face_images::read_image(output_of(input));
    std::set<char> changed_faces;
    if (changed(swapped, group, kPlainA)) changed_faces.insert('A');
    if (changed(swapped, group, kPlainB)) changed_faces.insert('B');
    if (changed(swapped, group, kHollow)) changed_faces.insert('C');
    // '?': one of the two faces of the strongest face's person, the detector's say.
    if (c.changed.contains('?')) {
      EXPECT_EQ(changed_faces.count('A') + changed_faces.count('B'), 1u);
      EXPECT_EQ(changed_faces.contains('C'), c.changed.contains('C'));
    } else {
      EXPECT_EQ(changed_faces, c.changed);
    }
    outputs[c.name] = face_images::read_bytes(output_of(input));
    if (c.same_as) {
      EXPECT_TRUE(outputs.at(c.same_as) == outputs[c.name]) << "differs from " << c.same_as;
    }
  }

  // A face index past the face image's faces fails that input, with the reason, and writes nothing.
  face_images::write_image(photos_ / "group_bad.png", group);
  const ExitReport bad = run({"--face", path("two.png"), "--face-index", "2", (photos_ / "group_bad.png").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.output.find("has no face 2 (it shows 2)"), std::string::npos) << bad.output;
  EXPECT_FALSE(fs::exists(photos_ / "group_bad_output.png"));
}

TEST_F(SwapCommand, UsageErrorsExitWithTwoBeforeAnyWork) {
  face_images::write_image(photos_ / "a.png", group_image());
  face_images::write_bytes(folder_.path() / "bad.json", "[{\"faceImage\": ");
  face_images::write_bytes(folder_.path() / "empty.json", "[]");
  const std::string face = path("face.png"), input = (photos_ / "a.png").string();
  struct Case {
    std::vector<std::string> arguments;
    std::string message_part;
  };
  const Case cases[] = {
      {{}, "--face"},
      {{"--face", face}, "no input"},
      {{input}, "--face"},
      {{"--face", face, "--speed", input}, "unknown option '--speed'"},
      {{"--face", face, "--face-index", "-1", input}, "--face-index takes a face index"},
      {{"--face", face, "--replace", "everyone", input}, "\"--replace\" must be"},
      {{"--face", face, "--replace", "0,,2", input}, "0,2"},
      {{"--face", face, "--reference-face", "1", input}, "--reference-face needs --reference"},
      {{"--face", face, "--replace", "all", "--reference", face, input}, "give one"},
      {{"--pairs", path("bad.json"), input}, "not valid JSON"},
      {{"--pairs", path("empty.json"), input}, "empty"},
      {{"--pairs", path("missing.json"), input}, "missing.json"},
      {{"--pairs", path("empty.json"), "--face", face, input}, "can't be given with --face"},
      {{"--face", face, "--json=yes", input}, "--json takes no value"},
      {{"--face", face, "--output-dir"}, "--output-dir needs a value"},
      {{"--check", "--version"}, "each a run of their own"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    const ExitReport report = run(c.arguments);
    EXPECT_EQ(report.exit_code, 2);
    EXPECT_NE(report.errors.find(c.message_part), std::string::npos) << report.errors;
    EXPECT_NE(report.errors.find("(see lumaris-swap --help)"), std::string::npos) << report.errors;
    EXPECT_EQ(report.output, "");
  }
  EXPECT_EQ(face_images::entries(photos_), (std::set<std::string>{"a.png", "sub"})) << "no usage error ran a swap";
}

TEST_F(SwapCommand, HelpVersionCheckAndMissingModels) {
  const ExitReport help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option :
       {"--face ", "--face-index", "--replace", "--reference ", "--reference-face", "--pairs", "--recursive",
        "--output-dir", "--overwrite", "--json", "--models-dir", "--check", "--help", "--version", "Exit status"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << "--help says nothing of " << option;
  }
  const ExitReport version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.output.starts_with("lumaris-swap " LUMARIS_PROJECT_VERSION " (git ")) << version.output;

  const ExitReport check = run({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_NE(check.output.find("inswapper_128_fp16.onnx"), std::string::npos) << check.output;

  // An empty models folder and a cache that can't be made: the models fail at once, without the network.
  const fs::path empty = folder_.path() / "empty-models";
  fs::create_directory(empty);
  face_images::write_bytes(folder_.path() / "cache", "a file, not a folder");
  face_images::write_image(photos_ / "a.png", group_image());
  const ExitReport missing = test_support::ServerProcess::run_to_exit(
      {.environment = {{"XDG_CACHE_HOME", path("cache")}},
       .arguments = {"--models-dir", empty.string(), "--face", path("face.png"), photos_.string()},
       .program = LUMARIS_SWAP_BINARY},
      kRunLimit);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.errors.find("the models could not be loaded"), std::string::npos) << missing.errors;
  EXPECT_EQ(face_images::entries(photos_), (std::set<std::string>{"a.png", "sub"}));
}

TEST_F(SwapCommand, OnATerminalAProgressBarShowsTheFilesAndTimeLeft) {
  for (int k = 0; k < 3; ++k) face_images::write_image(photos_ / numbered("p", k), group_image());
  const ExitReport report = run({"--face", path("face.png"), photos_.string()}, true);
  EXPECT_EQ(report.exit_code, 0) << report.errors;
  EXPECT_NE(report.errors.find("] 3/3 files"), std::string::npos) << report.errors;
  EXPECT_NE(report.errors.find("left"), std::string::npos) << report.errors;
  EXPECT_NE(report.errors.find('\r'), std::string::npos) << "the bar is redrawn in place";
  EXPECT_EQ(lines_of(report.output).size(), 3u) << "one line per file on stdout still";
}

// A crowd of one person's faces keeps an input busy for a while: a square of 144 faces.
cv::Mat crowd() {
  cv::Mat image = face_images::dark(1920, 1920);
  for (int row = 0; row < 12; ++row) {
    for (int column = 0; column < 12; ++column)
      face_images::draw_face(image, {80 + 160 * column, 80 + 160 * row}, Identity::kPlain);
  }
  return image;
}

TEST_F(SwapCommand, ASignalStopsTheRunAtTheNextStepAndLeavesNoPartialFile) {
  constexpr int kInputs = 6;
  const cv::Mat busy = crowd();
  for (int k = 0; k < kInputs; ++k) face_images::write_image(photos_ / numbered("crowd", k), busy);

  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    for (const auto& entry : fs::directory_iterator(photos_)) {
      if (entry.path().stem().string().ends_with("_output")) fs::remove(entry.path());
    }
    const StoppedRun run =
        run_and_stop({"--models-dir", models_.string(), "--face", path("face.png"), photos_.string()}, signal_number,
                     [](const std::string& output) { return output.find('\n') != std::string::npos; });
    ASSERT_TRUE(run.signalled) << "no input was reported";
    ASSERT_TRUE(WIFEXITED(run.status)) << "it ended by the signal instead of stopping";
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    const std::string& output = run.output;

    int outputs = 0;
    for (const std::string& name : face_images::entries(photos_)) {
      EXPECT_FALSE(name.starts_with(".lumaris-")) << "a temporary was left: " << name;
      if (!name.ends_with("_output.png")) continue;
      ++outputs;
      EXPECT_EQ(face_images::read_image(photos_ / name).size(), busy.size()) << name << " is not a whole image";
    }
    EXPECT_LT(outputs, kInputs) << "the run went on to the end";
    const std::vector<std::string> reported = lines_of(output);
    EXPECT_EQ(static_cast<std::ptrdiff_t>(outputs),
              std::count_if(reported.begin(), reported.end(),
                            [](const std::string& line) { return line.starts_with("swapped"); }))
        << "each output written was reported: " << output;
  }
}

TEST_F(SwapCommand, VideosAreToldByTheirContentAndSwappedInEveryFrame) {
  video_clips::write_clip(photos_ / "clip.mp4", face_clip("mp4", 8));
  video_clips::write_clip(photos_ / "clip.dat", face_clip("matroska", 6));        // a video by its content alone
  video_clips::write_clip(photos_ / "old_output.mkv", face_clip("matroska", 2));  // an output of an earlier run
  face_images::write_bytes(photos_ / "notes.mp4", "a video by its name alone");

  const ExitReport report = run({"--face", path("face.png"), "--json", photos_.string()});
  ASSERT_EQ(report.exit_code, 0) << report.output << report.errors;
  std::map<std::string, json> outcomes;
  for (const std::string& line : lines_of(report.output)) {
    const json outcome = json::parse(line);
    outcomes[outcome.at("input").get<std::string>()] = outcome;
  }
  const struct {
    const char* input;
    const char* output;
    std::size_t frames;
  } videos[] = {{"clip.mp4", "clip_output.mp4", 8}, {"clip.dat", "clip_output.dat", 6}};
  ASSERT_EQ(outcomes.size(), std::size(videos)) << report.output;
  for (const auto& video : videos) {
    SCOPED_TRACE(video.input);
    const json& outcome = outcomes.at((photos_ / video.input).string());
    EXPECT_EQ(outcome.at("output"), (photos_ / video.output).string());
    EXPECT_EQ(outcome.at("facesSwapped"), video.frames) << "one face in every frame";
    const std::vector<cv::Mat> before = frames_of((photos_ / video.input).string());
    const std::vector<cv::Mat> after = frames_of((photos_ / video.output).string());
    ASSERT_EQ(after.size(), video.frames);
    EXPECT_GT(cv::norm(after.back()(face_images::footprint(kPlainA)), before.back()(face_images::footprint(kPlainA)),
                       cv::NORM_L1) /
                  face_images::footprint(kPlainA).area(),
              8.0)
        << "the face of the last frame was swapped";
  }
  EXPECT_EQ(face_images::entries(photos_),
            (std::set<std::string>{"clip.mp4", "clip_output.mp4", "clip.dat", "clip_output.dat", "old_output.mkv",
                                   "notes.mp4", "sub"}));

  // On a terminal a second bar counts the video's frames.
  const ExitReport shown = run({"--face", path("face.png"), "--overwrite", (photos_ / "clip.mp4").string()}, true);
  EXPECT_EQ(shown.exit_code, 0) << shown.errors;
  EXPECT_NE(shown.errors.find("/8 frames, "), std::string::npos) << shown.errors;
  EXPECT_NE(shown.errors.find(" frames/s  " + (photos_ / "clip.mp4").string()), std::string::npos) << shown.errors;
  EXPECT_NE(shown.output.find("swapped  " + (photos_ / "clip.mp4").string() + " -> "), std::string::npos)
      << shown.output;
}

TEST_F(SwapCommand, ASignalStopsAVideoWithinAFrameAndLeavesNoOutput) {
  face_images::write_image(photos_ / "a.png", group_image());
  video_clips::write_clip(photos_ / "long.mkv", face_clip("matroska", 600));
  const std::set<std::string> before = face_images::entries(photos_);
  // The image ends while the video runs beside it.
  const StoppedRun run =
      run_and_stop({"--models-dir", models_.string(), "--face", path("face.png"), photos_.string()}, SIGINT,
                   [](const std::string& output) { return output.find("a.png -> ") != std::string::npos; });
  ASSERT_TRUE(run.signalled) << run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << "it ended by the signal instead of stopping";
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_NE(run.output.find("stopped  " + (photos_ / "long.mkv").string() + ": "), std::string::npos) << run.output;
  std::set<std::string> expected = before;
  expected.insert("a_output.png");
  EXPECT_EQ(face_images::entries(photos_), expected) << "no video output and no temporary";
}

}  // namespace
