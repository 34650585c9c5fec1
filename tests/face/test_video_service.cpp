// Videos as a client sends them to the real binary on a loopback port: the
// faces of the person first seen are swapped in every frame, the rest of the
// file comes out as it went in, the progress is told, a cancel leaves nothing
// and a refusal says why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "media/video_reader.hpp"
#include "testing/face_images.hpp"
#include "testing/server_process.hpp"
#include "testing/video_clips.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;

namespace {

const cv::Point kPlain{100, 100};
const cv::Point kHollow{240, 150};

// Frames 0-1 without a face, 2-3 with the plain face alone, 4 on with a hollow
// face (another person) beside it.
cv::Mat scene(int index) {
  cv::Mat frame = face_images::dark();
  if (index >= 2) face_images::draw_face(frame, kPlain, Identity::kPlain);
  if (index >= 4) face_images::draw_face(frame, kHollow, Identity::kHollow);
  return frame;
}

std::vector<cv::Mat> frames_of(const std::string& path) {
  media::VideoReader reader(path);
  std::vector<cv::Mat> frames;
  while (auto frame = reader.next()) frames.push_back(frame->bgr);
  return frames;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b, const cv::Rect& area) {
  cv::Mat difference;
  cv::absdiff(a(area), b(area), difference);
  const cv::Scalar mean = cv::mean(difference);
  return (mean[0] + mean[1] + mean[2]) / 3;
}

class VideoService : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(folder_.path() / "models");
    cv::Mat face_image = face_images::dark(160, 160);
    face_images::draw_face(face_image, {80, 80}, Identity::kTinted);
    face_images::write_image(folder_.path() / "face.png", face_image);
  }

  std::string task(const std::string& id, const std::string& input, const std::string& face = "") const {
    return json{{"id", id}, {"inputImage", input}, {"targetFace", face.empty() ? folder_ / "face.png" : face}}.dump();
  }

  face_images::TemporaryFolder folder_{"video-service"};
  test_support::ServerProcess server_{
      {.environment = {{"FACE_MODELS_DIR", (folder_.path() / "models").string()}, {"FACE_VIDEO_PRESET", "ultrafast"}}}};
};

TEST_F(VideoService, SwapsTheFirstPersonInEveryFrameAndKeepsTheRestOfTheFile) {
  const std::string input = folder_ / "clip.mp4";
  video_clips::write_clip(input, {.container = "mp4", .width = 320, .height = 240, .frames = 10, .draw = scene});

  httplib::Client client = server_.client();
  const auto answer = client.Post("/task", task("clip", input), "application/json");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  const std::string output = folder_ / "clip_output.mp4";
  ASSERT_EQ(answer->body, R"({"result": )" + json(output).dump() + "}") << answer->get_header_value("X-Lumaris-Reason");

  const std::vector<cv::Mat> before = frames_of(input);
  const std::vector<cv::Mat> after = frames_of(output);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const double plain = mean_difference(after[i], before[i], face_images::footprint(kPlain));
    const double hollow = mean_difference(after[i], before[i], face_images::footprint(kHollow));
    if (i >= 2) {
      EXPECT_GT(plain, 8) << "the person first seen is swapped";
    } else {
      EXPECT_LT(plain, 3) << "no face, no change";
    }
    EXPECT_LT(hollow, 3) << "another person stays as they were";
  }

  const video_clips::Contents in = video_clips::read_clip(input);
  const video_clips::Contents out = video_clips::read_clip(output);
  ASSERT_EQ(out.streams.size(), 2U);
  EXPECT_EQ(out.streams[1].type, "audio");
  ASSERT_EQ(out.streams[1].packets.size(), in.streams[1].packets.size());
  for (std::size_t p = 0; p < in.streams[1].packets.size(); ++p) {
    EXPECT_EQ(out.streams[1].packets[p].data, in.streams[1].packets[p].data) << "audio packet " << p;
  }

  const auto status = client.Get("/task/clip");
  ASSERT_TRUE(status);
  const json record = json::parse(status->body);
  EXPECT_EQ(record["state"], "done") << status->body;
  EXPECT_EQ(record["framesDone"], 10) << status->body;
  EXPECT_EQ(record["framesTotal"], 10) << status->body;
  EXPECT_EQ(record["result"], output) << status->body;
}

TEST_F(VideoService, ACancelStopsTheVideoWithinAFrameAndLeavesNothing) {
  const std::string input = folder_ / "long.mkv";
  video_clips::write_clip(input,
                          {.container = "matroska", .width = 320, .height = 240, .frames = 600, .draw = [](int i) {
                             return scene(i + 4);
                           }});
  const std::set<std::string> before = face_images::entries(folder_.path());

  std::optional<httplib::Result> answer;
  std::thread job([&] { answer.emplace(server_.client().Post("/task", task("long", input), "application/json")); });
  json record = json::object();
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const auto status = server_.client().Get("/task/long");
    if (status && status->status == 200) record = json::parse(status->body);
    if (record.value("framesDone", 0) >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(record["state"], "running") << record.dump();
  // Matroska declares no frame count: the total is estimated from the file's length, sound included.
  EXPECT_NEAR(record.value("framesTotal", 0.0), 600, 15) << record.dump();
  const auto cancel = server_.client().Delete("/task/long");
  job.join();
  ASSERT_TRUE(cancel) << httplib::to_string(cancel.error());
  ASSERT_TRUE(*answer) << httplib::to_string(answer->error());
  EXPECT_EQ((*answer)->body, R"({"result": null})");
  EXPECT_EQ((*answer)->get_header_value("X-Lumaris-Reason"), "the task was cancelled");
  EXPECT_EQ(face_images::entries(folder_.path()), before) << "no output and no temporary";
  const json ended = json::parse(server_.client().Get("/task/long")->body);
  EXPECT_EQ(ended["state"], "cancelled") << ended.dump();
  EXPECT_LT(ended["framesDone"].get<int>(), 600) << ended.dump();
}

TEST_F(VideoService, RefusedAndDamagedVideosSayWhy) {
  video_clips::write_clip(folder_ / "whole.mp4", {.container = "mp4", .width = 320, .height = 240, .draw = scene});
  video_clips::write_clip(folder_ / "whole.mkv",
                          {.container = "matroska", .width = 320, .height = 240, .frames = 24, .draw = scene});
  for (const char* name : {"whole.mp4", "whole.mkv"}) {
    const std::string bytes = face_images::read_bytes(folder_.path() / name);
    face_images::write_bytes(folder_.path() / (std::string("cut-") + name), bytes.substr(0, bytes.size() * 6 / 10));
  }
  face_images::write_image(folder_.path() / "blank.png", face_images::dark(160, 160));

  httplib::Client client = server_.client();
  const struct {
    const char* name;
    std::string input;
    std::string face;
    const char* reason;  // empty: written
  } cases[] = {
      {"an MP4 cut before its index", folder_ / "cut-whole.mp4", "", "can't be read as QuickTime"},
      {"a face image without a face", folder_ / "whole.mp4", folder_ / "blank.png", "no face found in the face image"},
      {"a video as the face image", folder_ / "whole.mp4", folder_ / "whole.mkv", "is not an image"},
      {"a Matroska file cut short", folder_ / "cut-whole.mkv", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> before = face_images::entries(folder_.path());
    const auto answer = client.Post("/task", task(c.name, c.input, c.face), "application/json");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    const std::string reason = answer->get_header_value("X-Lumaris-Reason");
    if (*c.reason == '\0') {
      const std::string output = folder_ / "cut-whole_output.mkv";
      EXPECT_EQ(json::parse(answer->body)["result"], output) << reason;
      const std::size_t frames = frames_of(output).size();
      EXPECT_GT(frames, 4U);
      EXPECT_LT(frames, 24U);
      continue;
    }
    EXPECT_EQ(answer->body, R"({"result": null})");
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(face_images::entries(folder_.path()), before) << "nothing written";
  }
}

TEST(VideoServiceLimits, AFrameOverThePixelLimitIsRefusedBeforeItIsDecoded) {
  face_images::TemporaryFolder folder("video-limits");
  face_images::write_one_face_pair(folder.path());
  face_images::link_test_models(folder.path() / "models");
  video_clips::write_clip(folder / "big.mp4", {.container = "mp4", .width = 320, .height = 240, .frames = 2});
  test_support::ServerProcess server(
      {.environment = {{"FACE_MODELS_DIR", (folder.path() / "models").string()}, {"FACE_MAX_IMAGE_PIXELS", "76799"}}});
  const auto answer = server.client().Post(
      "/task", json{{"id", 1}, {"inputImage", folder / "big.mp4"}, {"targetFace", folder / "face.png"}}.dump(),
      "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"result": null})");
  EXPECT_NE(answer->get_header_value("X-Lumaris-Reason").find("76800 pixels, more than the limit of 76799"),
            std::string::npos)
      << answer->get_header_value("X-Lumaris-Reason");
  EXPECT_FALSE(fs::exists(folder / "big_output.mp4"));
}

}  // namespace
