// GET /task/<task_id>/events and /result, and who may read the task routes from
// a browser, answered by the real binary on a loopback port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"
#include "testing/video_clips.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;
using test_support::raw_exchange;
using test_support::RawResponse;
using Clock = std::chrono::steady_clock;

namespace {

std::string get_request(const std::string& path, const std::vector<std::string>& headers = {},
                        const std::string& method = "GET") {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  return request + "\r\n";
}

// One Server-Sent Event as it arrived.
struct Event {
  json data;
  std::string id;
  Clock::time_point arrived;
};

class TaskContent : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(models_);
    cv::Mat face = face_images::dark(160, 160);
    face_images::draw_face(face, {80, 80}, Identity::kTinted);
    face_images::write_image(image("face.png"), face);
    cv::Mat input = face_images::dark(400, 200);
    face_images::draw_face(input, {80, 80}, Identity::kPlain);
    face_images::write_image(image("photo.png"), input);
  }

  std::string image(const std::string& name) const { return folder_ / name; }

  // Submits without waiting and waits for the task's end; its record.
  json run(const std::string& id, const std::string& input) {
    const json body = {{"id", id}, {"inputImage", input}, {"targetFace", image("face.png")}, {"wait", false}};
    const auto submitted = server_->client().Post("/task", body.dump(), "application/json");
    EXPECT_TRUE(submitted && submitted->status == 202);
    const auto deadline = Clock::now() + test_support::kAnswerLimit;
    while (Clock::now() < deadline) {
      const auto response = server_->client().Get(("/task/" + id).c_str());
      const json record = response ? json::parse(response->body, nullptr, false) : json();
      const std::string state = record.value("state", "");
      if (state != "queued" && state != "running") return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "task " << id << " never ended";
    return {};
  }

  // Follows a task's events to their end.
  std::vector<Event> follow(const std::string& id, int* status = nullptr) {
    std::vector<Event> events;
    std::string buffer;
    httplib::Client client = server_->client();
    const auto response = client.Get(("/task/" + id + "/events").c_str(), [&](const char* data, std::size_t size) {
      buffer.append(data, size);
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
        Event event{json(), "", Clock::now()};
        std::size_t at = 0;
        const std::string block = buffer.substr(0, end);
        while (at < block.size()) {
          const std::size_t line_end = std::min(block.find('\n', at), block.size());
          const std::string line = block.substr(at, line_end - at);
          if (line.starts_with("data: ")) event.data = json::parse(line.substr(6), nullptr, false);
          if (line.starts_with("id: ")) event.id = line.substr(4);
          at = line_end + 1;
        }
        if (!event.data.is_null()) events.push_back(event);
      }
      return true;
    });
    if (status) *status = response ? response->status : -1;
    EXPECT_TRUE(response) << "the stream of " << id << " broke off";
    if (response) {
      EXPECT_EQ(response->get_header_value("Content-Type"), "text/event-stream");
    }
    return events;
  }

  face_images::TemporaryFolder folder_{"task-content"};
  fs::path models_ = folder_.path() / "models";
  std::optional<test_support::ServerProcess> server_{
      test_support::ServerOptions{.environment = {{"FACE_MODELS_DIR", models_.string()}}}};
};

TEST_F(TaskContent, EventsFollowATaskFromQueuedToItsEndAtMostFiveASecond) {
  face_images::write_image(image("busy.png"), face_images::crowd());
  const json busy = {
      {"id", "busy"}, {"inputImage", image("busy.png")}, {"targetFace", image("face.png")}, {"wait", false}};
  const json next = {
      {"id", "next"}, {"inputImage", image("photo.png")}, {"targetFace", image("face.png")}, {"wait", false}};
  ASSERT_EQ(server_->client().Post("/task", busy.dump(), "application/json")->status, 202);
  ASSERT_EQ(server_->client().Post("/task", next.dump(), "application/json")->status, 202);

  const std::vector<Event> events = follow("next");
  ASSERT_GE(events.size(), 3u) << "queued, running and done at least";
  EXPECT_EQ(events.front().data["state"], "queued") << "the record as it was when the client came";
  EXPECT_EQ(events.back().data["state"], "done");
  EXPECT_EQ(events.back().data["result"], image("photo_output.png"));
  const auto record = server_->client().Get("/task/next");
  ASSERT_TRUE(record);
  EXPECT_EQ(events.back().data, json::parse(record->body)) << "each event carries the record";
  for (std::size_t n = 1; n < events.size(); ++n) {
    EXPECT_GE(events[n].arrived - events[n - 1].arrived, std::chrono::milliseconds(150))
        << "events " << n - 1 << " and " << n << " came closer than a fifth of a second allows";
    EXPECT_LT(std::stoull(events[n - 1].id), std::stoull(events[n].id)) << "event ids grow";
  }

  int status = 0;
  const std::vector<Event> again = follow("next", &status);
  ASSERT_EQ(again.size(), 1u) << "an ended task gives its final record and ends";
  EXPECT_EQ(again.front().data, events.back().data);
  const RawResponse seen =
      raw_exchange(server_->port(), get_request("/task/next/events", {"Last-Event-ID: " + events.back().id}));
  EXPECT_EQ(seen.status_line, "HTTP/1.1 204 No Content") << "a reconnecting EventSource that saw the end stops";
  const RawResponse unknown = raw_exchange(server_->port(), get_request("/task/nobody/events"));
  EXPECT_EQ(unknown.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(unknown.body, R"({"error": "no such task"})");
}

TEST_F(TaskContent, FollowersAreBoundedAndDepartedOnesCostNothing) {
  ASSERT_EQ(run("warm-up", image("photo.png"))["state"], "done") << "the models are loaded before the count";
  face_images::write_image(image("busy.png"), face_images::crowd());
  const json busy = {
      {"id", "busy"}, {"inputImage", image("busy.png")}, {"targetFace", image("face.png")}, {"wait", false}};
  // Followed while it waits behind the first and while it runs.
  json second = busy;
  second["id"] = "second";
  ASSERT_EQ(server_->client().Post("/task", busy.dump(), "application/json")->status, 202);
  ASSERT_EQ(server_->client().Post("/task", second.dump(), "application/json")->status, 202);
  const int descriptors_before = server_->open_descriptors();

  constexpr int kMostFollowers = 256;
  std::vector<test_support::Socket> followers;
  for (int n = 0; n < kMostFollowers; ++n) {
    auto socket = test_support::connect_to_loopback(server_->port());
    ASSERT_TRUE(socket);
    test_support::send_all(*socket, get_request("/task/second/events"));
    ASSERT_TRUE(test_support::readable_within(socket->fd(), test_support::kAnswerLimit)) << "follower " << n;
    followers.push_back(std::move(*socket));
  }
  const RawResponse refused = raw_exchange(server_->port(), get_request("/task/second/events"));
  EXPECT_EQ(refused.status_line, "HTTP/1.1 503 Service Unavailable") << "one follower too many";
  EXPECT_EQ(refused.header("X-Lumaris-Reason"), "256 clients follow tasks already");

  followers.clear();
  const auto deadline = Clock::now() + test_support::kAnswerLimit;
  while (server_->open_descriptors() > descriptors_before && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(server_->open_descriptors(), descriptors_before) << "departed followers keep descriptors open";
  int status = 0;
  const std::vector<Event> events = follow("second", &status);
  EXPECT_EQ(status, 200) << "the departed followers left room";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data["state"], "done");
}

TEST_F(TaskContent, TheResultIsTheOutputsBytesWithRangesAndAnETag) {
  const json record = run("swap", image("photo.png"));
  ASSERT_EQ(record["state"], "done");
  const std::string bytes = face_images::read_bytes(image("photo_output.png"));
  ASSERT_GT(bytes.size(), 100u);
  const std::string size = std::to_string(bytes.size());

  const RawResponse whole = raw_exchange(server_->port(), get_request("/task/swap/result"));
  EXPECT_EQ(whole.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("Content-Type"), "image/png");
  EXPECT_EQ(whole.header("Content-Length"), size);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  const std::string etag = whole.header("ETag").value_or("");
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;

  const struct {
    std::vector<std::string> headers;
    const char* status;
    std::size_t first, length;  // of the output's bytes
    std::string content_range;  // empty: none
  } cases[] = {
      {{"Range: bytes=0-9"}, "206 Partial Content", 0, 10, "bytes 0-9/" + size},
      {{"Range: bytes=10-"},
       "206 Partial Content",
       10,
       bytes.size() - 10,
       "bytes 10-" + std::to_string(bytes.size() - 1) + "/" + size},
      {{"Range: bytes=-5"},
       "206 Partial Content",
       bytes.size() - 5,
       5,
       "bytes " + std::to_string(bytes.size() - 5) + "-" + std::to_string(bytes.size() - 1) + "/" + size},
      {{"Range: bytes=-999999999"},
       "206 Partial Content",
       0,
       bytes.size(),
       "bytes 0-" + std::to_string(bytes.size() - 1) + "/" + size},
      {{"Range: bytes=5-999999999"},
       "206 Partial Content",
       5,
       bytes.size() - 5,
       "bytes 5-" + std::to_string(bytes.size() - 1) + "/" + size},
      {{"Range: bytes=9-2"}, "200 OK", 0, bytes.size(), ""},
      {{"Range: bytes=0-1,4-5"}, "200 OK", 0, bytes.size(), ""},
      {{"Range: lines=0-1"}, "200 OK", 0, bytes.size(), ""},
      {{"Range: bytes=0-9", "If-Range: \"other\""}, "200 OK", 0, bytes.size(), ""},
      {{"Range: bytes=0-9", "If-Range: " + etag}, "206 Partial Content", 0, 10, "bytes 0-9/" + size},
      {{"Range: bytes=" + size + "-"}, "416 Range Not Satisfiable", 0, 0, "bytes */" + size},
      {{"Range: bytes=-0"}, "416 Range Not Satisfiable", 0, 0, "bytes */" + size},
      {{"If-None-Match: " + etag}, "304 Not Modified", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front());
    const RawResponse part = raw_exchange(server_->port(), get_request("/task/swap/result", c.headers));
    EXPECT_EQ(part.status_line, std::string("HTTP/1.1 ") + c.status);
    EXPECT_EQ(part.header("Content-Range").value_or(""), c.content_range);
    if (c.length > 0) {
      EXPECT_EQ(part.body, bytes.substr(c.first, c.length));
      EXPECT_EQ(part.header("Content-Length"), std::to_string(c.length));
      EXPECT_EQ(part.header("ETag"), etag);
    }
  }
  const RawResponse head = raw_exchange(server_->port(), get_request("/task/swap/result", {}, "HEAD"));
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Content-Length"), size) << "HEAD tells the length of what GET sends";
  EXPECT_EQ(head.body, "");
}

TEST_F(TaskContent, APreviewIsASmallUprightJpeg) {
  ASSERT_EQ(run("swap", image("photo.png"))["state"], "done");
  for (const int side : {64, 1, 4096}) {
    SCOPED_TRACE(side);
    const auto preview = server_->client().Get(("/task/swap/result?preview=" + std::to_string(side)).c_str());
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200);
    EXPECT_EQ(preview->get_header_value("Content-Type"), "image/jpeg");
    const cv::Mat decoded =
        cv::imdecode(std::vector<uchar>(preview->body.begin(), preview->body.end()), cv::IMREAD_COLOR);
    ASSERT_FALSE(decoded.empty());
    const int longer = std::min(side, 400);
    EXPECT_EQ(std::max(decoded.cols, decoded.rows), longer) << "the longer side, never enlarged";
    EXPECT_EQ(decoded.cols >= decoded.rows, true) << "the output's shape is kept";
  }
  for (const std::string bad : {"0", "4097", "abc", "", "-3"}) {
    const auto refused = server_->client().Get(("/task/swap/result?preview=" + bad).c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << "preview=" << bad;
  }
}

// Each frame has a brightness of its own (on a texture: the encoder smears flat
// frames), so the preview shows which frame it is; stored sideways, so it shows
// whether it was turned upright.
TEST_F(TaskContent, AVideosPreviewIsItsMiddleFrameUpright) {
  const std::string clip = image("clip.mp4");
  video_clips::write_clip(
      clip, {.width = 160, .height = 96, .frames = 12, .sound = false, .display_rotation = 90, .draw = [](int index) {
               cv::Mat frame(96, 160, CV_8UC3);
               cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(20));
               return cv::Mat(frame + cv::Scalar::all(20 * index));
             }});
  ASSERT_EQ(run("video", clip)["state"], "done");
  const auto preview = server_->client().Get("/task/video/result?preview=80");
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200) << preview->get_header_value("X-Lumaris-Reason");
  EXPECT_EQ(preview->get_header_value("Content-Type"), "image/jpeg");
  const cv::Mat decoded =
      cv::imdecode(std::vector<uchar>(preview->body.begin(), preview->body.end()), cv::IMREAD_COLOR);
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.size(), cv::Size(48, 80)) << "upright, as a player shows it, its longer side 80";
  EXPECT_NEAR(cv::mean(decoded)[1], 10 + 20 * 6, 8) << "frame 6 of 12, not its neighbours";
}

TEST_F(TaskContent, OnlyOutputsTheServiceWroteAndStillHoldsAreServed) {
  ASSERT_EQ(run("failed", image("nowhere.png"))["state"], "failed");
  ASSERT_EQ(run("replaced", image("photo.png"))["state"], "done");
  face_images::write_image(image("other.png"), face_images::dark(50, 50));
  ASSERT_EQ(run("removed", image("other.png"))["state"], "done");
  fs::rename(image("other_output.png"), image("other_output.moved.png"));
  fs::rename(image("photo.png"), image("photo_output.png"));  // the input now stands where the output was

  const struct {
    const char* id;
    const char* error;
    const char* reason;  // a text it holds
  } cases[] = {
      {"nobody", "no such task", "no task \"nobody\""},
      {"failed", "no result", "the task has no output: it is failed"},
      {"replaced", "no result", "was replaced or changed since the task wrote it"},
      {"removed", "no result", "can't be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    for (const std::string query : {"", "?preview=32"}) {
      const RawResponse response =
          raw_exchange(server_->port(), get_request("/task/" + std::string(c.id) + "/result" + query));
      EXPECT_EQ(response.status_line, "HTTP/1.1 404 Not Found") << query;
      EXPECT_EQ(json::parse(response.body, nullptr, false), json({{"error", c.error}})) << query;
      EXPECT_NE(response.header("X-Lumaris-Reason").value_or("").find(c.reason), std::string::npos)
          << query << ": " << response.header("X-Lumaris-Reason").value_or("no reason");
    }
  }
}

// The task routes hand out the user's paths and pictures: a page reads them
// only from this machine or an allowed origin, named in the answer.
TEST_F(TaskContent, OnlyLocalPagesReadTheTaskRoutes) {
  ASSERT_EQ(run("swap", image("photo.png"))["state"], "done");
  const std::vector<std::string> routes = {"/tasks", "/task/swap", "/task/swap/events", "/task/swap/result"};
  const struct {
    std::optional<std::string> origin;
    bool served;
  } origins[] = {
      {std::nullopt, true},
      {"http://localhost:5173", true},
      {"http://LOCALHOST", true},
      {"https://127.0.0.1:8443", true},
      {"http://127.4.5.6", true},
      {"http://[::1]:3000", true},
      {"null", true},
      {"https://example.org", false},
      {"http://localhost.example.org", false},
      {"http://127.0.0.1.example.org", false},
      {"http://[::2]", false},
      {"file://", false},
  };
  for (const std::string& route : routes) {
    for (const auto& o : origins) {
      const std::string context = route + " from " + o.origin.value_or("no origin");
      SCOPED_TRACE(context);
      std::vector<std::string> headers;
      if (o.origin) headers.push_back("Origin: " + *o.origin);
      const RawResponse response = raw_exchange(server_->port(), get_request(route, headers));
      EXPECT_EQ(response.status_line.substr(9, 3), o.served ? "200" : "403");
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), o.served ? o.origin : std::nullopt);
      if (o.served) {
        EXPECT_EQ(response.header("Vary"), "Origin");
      } else {
        EXPECT_NE(response.header("X-Lumaris-Reason").value_or("").find(*o.origin), std::string::npos);
      }

      headers.push_back("Access-Control-Request-Method: GET");
      headers.push_back("Access-Control-Request-Private-Network: true");
      const RawResponse preflight = raw_exchange(server_->port(), get_request(route, headers, "OPTIONS"));
      EXPECT_EQ(preflight.status_line.substr(9, 3), o.served ? "200" : "403") << "pre-flight";
      EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"),
                o.served ? std::optional<std::string>("true") : std::nullopt)
          << "pre-flight";
    }
  }
  // The routes that hand out no content answer every page as before.
  const RawResponse status = raw_exchange(server_->port(), get_request("/status", {"Origin: https://example.org"}));
  EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(status.header("Access-Control-Allow-Origin"), "*");
  const RawResponse preflight = raw_exchange(
      server_->port(),
      get_request("/task", {"Origin: https://example.org", "Access-Control-Request-Method: POST"}, "OPTIONS"));
  EXPECT_EQ(preflight.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), std::nullopt);
}

TEST_F(TaskContent, AllowedOriginsAreServedBesideLocalPages) {
  server_.reset();
  server_.emplace(test_support::ServerOptions{
      .environment = {{"FACE_MODELS_DIR", models_.string()}, {"FACE_SERVER_ALLOWED_ORIGINS", "https://ui.example"}}});
  const struct {
    const char* origin;
    const char* status;
  } cases[] = {{"https://ui.example", "200"}, {"http://localhost:5173", "200"}, {"https://example.org", "403"}};
  for (const auto& c : cases) {
    const RawResponse response =
        raw_exchange(server_->port(), get_request("/tasks", {std::string("Origin: ") + c.origin}));
    EXPECT_EQ(response.status_line.substr(9, 3), c.status) << c.origin;
    if (std::string(c.status) == "200") {
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), c.origin);
    }
  }
}

}  // namespace
