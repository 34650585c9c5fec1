// Videos as a client sends them to the real binary on a loopback port: the
// faces of the person first seen are swapped in every frame, the rest of the
// file comes out as it went in, the progress is told, a cancel leaves nothing
// and a refusal says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Two people: the plain face from the first frame on, the hollow one from frame 2.
cv::Mat two_people(int index) {
  cv::Mat frame = face_images::dark();
  face_images::draw_face(frame, kPlain, Identity::kPlain);
  if (index >= 2) face_images::draw_face(frame, kHollow, Identity::kHollow);
  return frame;
}

TEST_F(VideoService, FacesGroupsAVideosFacesByPersonAndSearchesALongOneSampled) {
  video_clips::write_clip(folder_ / "two.mp4",
                          {.container = "mp4", .width = 320, .height = 240, .frames = 6, .draw = two_people});
  httplib::Client client = server_.client();
  const auto answer = client.Post("/faces", json{{"image", folder_ / "two.mp4"}}.dump(), "application/json");
  ASSERT_TRUE(answer);
  const json found = json::parse(answer->body);
  EXPECT_EQ(found["video"], (json{{"frames", 6}, {"framesSearched", 6}, {"stride", 1}})) << answer->body;
  ASSERT_EQ(found["faces"].size(), 2U) << answer->body;
  const struct {
    cv::Point centre;
    int first, frames;
  } people[] = {{kPlain, 0, 6}, {kHollow, 2, 4}};
  for (std::size_t index = 0; index < 2; ++index) {
    SCOPED_TRACE("person " + std::to_string(index));
    const json& person = found["faces"][index];
    EXPECT_EQ(person["index"], index);
    EXPECT_EQ(person["firstFrame"], people[index].first);
    EXPECT_EQ(person["lastFrame"], 5);
    EXPECT_EQ(person["frames"], people[index].frames);
    const json& box = person["box"];
    EXPECT_NEAR((box[0].get<double>() + box[2].get<double>()) / 2, people[index].centre.x, 4) << box.dump();
    EXPECT_FALSE(person["thumbnail"].get<std::string>().empty());
  }

  // Past kMostSearchedFrames one frame in a stride is searched, over the declared length.
  video_clips::write_clip(folder_ / "long.mp4",
                          {.container = "mp4", .width = 320, .height = 240, .frames = 500, .draw = two_people});
  const auto sampled = client.Post("/faces", json{{"image", folder_ / "long.mp4"}}.dump(), "application/json");
  ASSERT_TRUE(sampled);
  const json long_found = json::parse(sampled->body);
  EXPECT_EQ(long_found["video"], (json{{"frames", 500}, {"framesSearched", 167}, {"stride", 3}})) << sampled->body;
  ASSERT_EQ(long_found["faces"].size(), 2U) << sampled->body;
  EXPECT_EQ(long_found["faces"][1]["firstFrame"], 3) << "the first searched frame it is in";
  EXPECT_EQ(long_found["faces"][1]["frames"], 166);

  // Under an identifier, a DELETE stops the search.
  std::optional<httplib::Result> searched;
  video_clips::write_clip(folder_ / "longer.mp4",
                          {.container = "mp4", .width = 320, .height = 240, .frames = 1500, .draw = two_people});
  std::atomic<bool> answered{false};
  std::thread search([&] {
    searched.emplace(server_.client().Post("/faces", json{{"image", folder_ / "longer.mp4"}, {"id", "search"}}.dump(),
                                           "application/json"));
    answered = true;
  });
  // Sent until it lands: one that comes before the search has begun finds nothing to stop.
  while (!answered) {
    server_.client().Delete("/task/search");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  search.join();
  ASSERT_TRUE(*searched);
  EXPECT_EQ((*searched)->body, R"({"faces": null})");
  EXPECT_EQ((*searched)->get_header_value("X-Lumaris-Reason"), "the task was cancelled");
}

// The same choices through POST /task and lumaris-swap: indices are people of
// the video, as POST /faces lists them.
TEST_F(VideoService, ChoicesPickPeopleAcrossTheVideoInTheServiceAndTheCommand) {
  const std::string input = folder_ / "two.mp4";
  video_clips::write_clip(input, {.container = "mp4", .width = 320, .height = 240, .frames = 6, .draw = two_people});
  cv::Mat hollow = face_images::dark(160, 160);
  face_images::draw_face(hollow, {80, 80}, Identity::kHollow);
  face_images::write_image(folder_.path() / "hollow.png", hollow);
  const std::vector<cv::Mat> before = frames_of(input);

  const struct {
    const char* name;
    json replace;                   // POST /task's "replace"; null: left out
    std::vector<std::string> args;  // lumaris-swap's
    bool plain, hollow;             // which change
    const char* reason;             // empty: written
  } cases[] = {
      {"the default: the person first seen", nullptr, {}, true, false, ""},
      {"person 1", json::array({1}), {"--replace", "1"}, false, true, ""},
      {"both people", json::array({0, 1}), {"--replace", "0,1"}, true, true, ""},
      {"the person of a reference image",
       {{"reference", folder_ / "hollow.png"}},
       {"--reference", folder_ / "hollow.png"},
       false,
       true,
       ""},
      {"a person the video does not have",
       json::array({2}),
       {"--replace", "2"},
       false,
       false,
       "has no person 2 (it shows 2)"},
  };
  const fs::path swapped = folder_.path() / "swapped";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json body = {{"id", c.name}, {"inputImage", input}, {"targetFace", folder_ / "face.png"}};
    if (!c.replace.is_null()) body["replace"] = c.replace;
    const auto answer = server_.client().Post("/task", body.dump(), "application/json");
    ASSERT_TRUE(answer);
    std::vector<std::string> arguments = {"--face", folder_ / "face.png", "--overwrite",
                                          "--json", "--output-dir",       swapped.string()};
    arguments.insert(arguments.end(), c.args.begin(), c.args.end());
    arguments.push_back(input);
    const test_support::ExitReport command = test_support::ServerProcess::run_to_exit(
        {.environment = {{"FACE_MODELS_DIR", (folder_.path() / "models").string()}, {"FACE_VIDEO_PRESET", "ultrafast"}},
         .arguments = arguments,
         .program = LUMARIS_SWAP_BINARY},
        std::chrono::seconds(120));
    const json outcome = json::parse(command.output.empty() ? "{}" : command.output);
    const std::string reason = answer->get_header_value("X-Lumaris-Reason");
    if (*c.reason != '\0') {
      EXPECT_EQ(answer->body, R"({"result": null})");
      EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
      EXPECT_EQ(command.exit_code, 1);
      EXPECT_NE(outcome.value("reason", "").find(c.reason), std::string::npos) << command.output;
      EXPECT_FALSE(fs::exists(folder_.path() / "two_output.mp4")) << "nothing written";
      EXPECT_FALSE(fs::exists(swapped / "two_output.mp4")) << "nothing written";
      continue;
    }
    ASSERT_EQ(answer->body, R"({"result": )" + json(folder_ / "two_output.mp4").dump() + "}") << reason;
    ASSERT_EQ(command.exit_code, 0) << command.output << command.errors;
    for (const std::string& output : {folder_ / "two_output.mp4", (swapped / "two_output.mp4").string()}) {
      SCOPED_TRACE(output);
      const std::vector<cv::Mat> after = frames_of(output);
      ASSERT_EQ(after.size(), before.size());
      const cv::Mat& last = after.back();
      EXPECT_EQ(mean_difference(last, before.back(), face_images::footprint(kPlain)) > 8, c.plain);
      EXPECT_EQ(mean_difference(last, before.back(), face_images::footprint(kHollow)) > 8, c.hollow);
      EXPECT_LT(mean_difference(after[0], before[0], face_images::footprint(kHollow)), 3)
          << "no face there yet in frame 0";
      fs::remove(output);
    }
  }
}

}  // namespace
