// GET /task/<task_id>, GET /tasks and POST /task with "wait": false, answered
// by the real binary on a loopback port with the generated test models.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/face_images.hpp"
#include "testing/progressive_jpegs.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;

namespace {

// Runs the real service as a child process and checks through HTTP how tasks are queued, recorded,
// cancelled and refused. A test posts a job with submit(), then follows its record with
// wait_for(), which polls get_json() until a condition such as ended() holds. The job's images and
// outputs share the fixture's folder, so the output of photo.png appears beside it as
// photo_output.png. The server object is built before SetUp() links the models into the folder it
// was given, so a job may be sent only from the test body on. Tests that need other settings start
// a second process and pass it to the helpers.
class TaskRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    face_images::link_test_models(models_);
    cv::Mat face = face_images::dark(160, 160);
    face_images::draw_face(face, {80, 80}, Identity::kTinted);
    face_images::write_image(image("face.png"), face);
    cv::Mat input = face_images::dark();
    // The plain face counts as the same person as the tinted one in face.png, so swapping
    // photo.png has a face to replace and ends "done".
    face_images::draw_face(input, {80, 80}, Identity::kPlain);
    face_images::write_image(image("photo.png"), input);
    face_images::write_image(image("busy.png"), face_images::crowd());
  }

  std::string image(const std::string& name) const { return folder_ / name; }

  // Each helper talks to the fixture's service unless it is given another one.
  httplib::Result submit(json body, const test_support::ServerProcess* server = nullptr) {
    // Fills in the face image only where the test left it out. The body is taken by value, so the
    // addition stays inside this call.
    if (!body.contains("targetFace")) body["targetFace"] = image("face.png");
    return (server ? *server : server_).client().Post("/task", body.dump(), "application/json");
  }

  json get_json(const std::string& path, const test_support::ServerProcess* server = nullptr) {
    const auto response = (server ? *server : server_).client().Get(path.c_str());
    // A transport failure becomes an object without a "state". Polling then goes on as if the task
    // had not ended, and a failing test prints the error text.
    if (!response) return {{"no answer", httplib::to_string(response.error())}};
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // ending the test by a throw.
    return json::parse(response->body, nullptr, false);
  }

  // Polls GET /task/<id> until `done` holds for its record; the last record seen.
  json wait_for(const std::string& id, const std::function<bool(const json&)>& done,
                const test_support::ServerProcess* server = nullptr) {
    // The steady clock keeps the limit right even if the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kAnswerLimit;
    json record;
    while (std::chrono::steady_clock::now() < deadline) {
      record = get_json("/task/" + id, server);
      // The condition is tried before the sleep, so a record that already satisfies it returns
      // without a delay.
      if (done(record)) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This marks the test as failed but does not leave it: the last record is still returned, and
    // the caller's own expectations can print it.
    ADD_FAILURE() << "task " << id << " never got there; last seen: " << record.dump();
    return record;
  }

  // The three final states. An answer without "state", such as {"error": "no such task"}, reads as
  // "" and counts as not ended, so wait_for() keeps polling until its limit.
  static bool ended(const json& record) {
    const std::string state = record.value("state", "");
    return state == "done" || state == "failed" || state == "cancelled";
  }

  // The order of these members matters: models_ is derived from folder_, and server_ gets models_
  // in its environment. Destruction runs backwards, so the server object goes before the folder it
  // works in.
  face_images::TemporaryFolder folder_{"task-records"};
  fs::path models_ = folder_.path() / "models";
  test_support::ServerProcess server_{{.environment = {{"FACE_MODELS_DIR", models_.string()}}}};
};

TEST_F(TaskRecords, AnUnknownTaskIsNotFoundWithAReason) {
  // The last path is a percent-encoded three-byte UTF-8 character, so the not-found answer is
  // checked for an identifier outside ASCII too.
  for (const std::string path : {"/task/nobody", "/task/5", "/task/%E2%9C%A8"}) {
    SCOPED_TRACE(path);
    const auto response = server_.client().Get(path.c_str());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    // The body is compared as text, so the blank after the colon counts. The /tasks answer below
    // is parsed first, so there only the structure counts.
    EXPECT_EQ(response->body, R"({"error": "no such task"})");
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
    EXPECT_NE(response->get_header_value("X-Lumaris-Reason").find("waits, runs or is among the 100"),
              std::string::npos);
  }
  EXPECT_EQ(get_json("/tasks"), json::parse(R"({"tasks": []})"));
}

TEST_F(TaskRecords, ATaskSentWithoutWaitingIsQueuedAndItsRecordShowsHowItEnded) {
  // One row per way to end. A null `reason` marks the successful row and selects the branch of
  // checks below. framesTotal is 1 for a single image even if that file does not exist, but null
  // when the input is not a path at all.
  const struct {
    const char* id;
    std::string input;
    const char* state;
    json result;
    json frames_total;
    const char* reason;  // a text the reason holds
  } cases[] = {
      {"swap", image("photo.png"), "done", image("photo_output.png"), 1, nullptr},
      {"missing", image("nowhere.png"), "failed", nullptr, 1, "nowhere.png' does not exist"},
      {"not a path", "", "failed", nullptr, nullptr, "\"inputImage\" and \"targetFace\" must be texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The third row needs a number where a path belongs, which the string member can't hold, so
    // its id selects the value 7 instead. submit() still adds a valid face image, which leaves the
    // input as the one wrong thing.
    const json input = std::string(c.id) == "not a path" ? json(7) : json(c.input);
    const auto response = submit({{"id", c.id}, {"inputImage", input}, {"wait", false}});
    ASSERT_TRUE(response);
    // The answer is 202 in all three rows, including the two that fail: these faults come to light
    // when the job runs and are reported by the record alone.
    EXPECT_EQ(response->status, 202);
    EXPECT_EQ(response->body, R"({"id": ")" + std::string(c.id) + R"(", "state": "queued"})");
    EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), "*");

    const json record = wait_for(c.id, ended);
    EXPECT_EQ(record["state"], c.state) << record.dump();
    EXPECT_EQ(record["result"], c.result) << record.dump();
    EXPECT_EQ(record["framesTotal"], c.frames_total) << record.dump();
    // A failed task stays at progress 0.0, while a finished one must reach exactly 1.0.
    EXPECT_EQ(record["progress"], c.state == std::string("done") ? 1.0 : 0.0) << record.dump();
    if (c.reason) {
      EXPECT_TRUE(record["reason"].is_string() &&
                  record["reason"].get<std::string>().find(c.reason) != std::string::npos)
          << record.dump();
    } else {
      EXPECT_EQ(record["reason"], nullptr);
      EXPECT_EQ(record["framesDone"], 1);
    }
  }
  EXPECT_TRUE(fs::exists(image("photo_output.png")));
}

TEST_F(TaskRecords, WaitingIsTheDefaultAndAWaitThatIsNotABooleanIsRefused) {
  const auto waited = submit({{"id", "w"}, {"inputImage", image("photo.png")}, {"wait", true}});
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
  EXPECT_EQ(json::parse(waited->body), json({{"result", image("photo_output.png")}}));
  EXPECT_EQ(get_json("/task/w")["state"], "done") << "a waited-for task has its record too";

  // 0 and null would pass for false under a loose reading. They are refused like the text and the
  // array, so a client can't get the wrong mode through a mistyped value.
  for (const json& wait : {json("no"), json(0), json(nullptr), json::array()}) {
    const auto refused = submit({{"id", "r"}, {"inputImage", image("photo.png")}, {"wait", wait}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << "wait " << wait.dump();
    EXPECT_EQ(refused->get_header_value("X-Lumaris-Reason"), "\"wait\" must be true or false");
  }
  EXPECT_EQ(get_json("/task/r"), json({{"error", "no such task"}})) << "a refused request leaves no record";

  const auto unnamed = submit({{"inputImage", image("photo.png")}, {"wait", false}});
  ASSERT_TRUE(unnamed);
  ASSERT_EQ(unnamed->status, 202);
  // The generated identifier is known to the client only through this answer, so it is read from
  // there before the record can be polled.
  const std::string id = json::parse(unnamed->body).value("id", "");
  EXPECT_TRUE(id.starts_with("task-")) << "a task sent without waiting and without an id gets one: " << id;
  EXPECT_EQ(wait_for(id, ended)["state"], "done");
  const auto unnamed_waited = submit({{"inputImage", image("photo.png")}});
  ASSERT_TRUE(unnamed_waited);
  EXPECT_EQ(unnamed_waited->status, 400) << "one that waits still needs its id";
}

// Tasks run one at a time in arrival order; their records answer at once while
// one runs, and a cancellation ends a waiting task at once and a running one
// within its next step.
TEST_F(TaskRecords, TasksRunInArrivalOrderAndAnswerWhileOneRuns) {
  // The crowd image goes first to keep the job thread occupied. The two tasks behind it must still
  // be waiting when the list is read and when "dropped" is cancelled.
  ASSERT_EQ(submit({{"id", "busy"}, {"inputImage", image("busy.png")}, {"wait", false}})->status, 202);
  ASSERT_EQ(submit({{"id", "next"}, {"inputImage", image("photo.png")}, {"wait", false}})->status, 202);
  ASSERT_EQ(submit({{"id", "dropped"}, {"inputImage", image("photo.png")}, {"wait", false}})->status, 202);
  // The condition also holds for a task that has already ended, which is why the state is compared
  // with "running" afterwards.
  const json running = wait_for("busy", [](const json& r) { return r.value("state", "") != "queued"; });
  EXPECT_EQ(running["state"], "running") << "the crowd takes long enough to be seen running";

  const json listed = get_json("/tasks");
  std::vector<std::string> order, states;
  for (const json& task : listed["tasks"]) {
    order.push_back(task["id"]);
    states.push_back(task["state"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"busy", "next", "dropped"})) << listed.dump();
  EXPECT_EQ(states, (std::vector<std::string>{"running", "queued", "queued"})) << listed.dump();

  ASSERT_TRUE(server_.client().Delete("/task/dropped"));
  EXPECT_EQ(get_json("/task/dropped")["state"], "cancelled") << "a waiting task is cancelled at once";
  EXPECT_EQ(get_json("/task/busy")["state"], "running") << "another task's cancellation does not stop this one";

  const json busy = wait_for("busy", ended);
  EXPECT_EQ(busy["state"], "done");
  EXPECT_EQ(busy["result"], image("busy_output.png"));
  const json next = wait_for("next", ended);
  EXPECT_EQ(next["state"], "done");
  // Both files must exist before their times are compared, since last_write_time throws for a path
  // that does not exist.
  ASSERT_TRUE(fs::exists(image("busy_output.png")) && fs::exists(image("photo_output.png")));
  // Equal times are accepted because a file system may record both writes with the same timestamp.
  EXPECT_LE(fs::last_write_time(image("busy_output.png")), fs::last_write_time(image("photo_output.png")))
      << "the later task ran first";
  EXPECT_EQ(get_json("/task/dropped")["state"], "cancelled") << "the cancelled task never ran";
}

TEST_F(TaskRecords, ACancelledRunningTaskEndsCancelledWithNothingWritten) {
  ASSERT_EQ(submit({{"id", "busy"}, {"inputImage", image("busy.png")}, {"wait", false}})->status, 202);
  // The cancellation has to meet a running task. Were it still queued, the test would repeat the
  // waiting case and say nothing about stopping work under way.
  ASSERT_EQ(wait_for("busy", [](const json& r) { return r.value("state", "") != "queued"; })["state"], "running");
  const auto cancel = server_.client().Delete("/task/busy");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->body, R"({"success": true})");
  const json record = wait_for("busy", ended);
  // Comparing the whole object also fixes its set of members: one added or left out fails the
  // test. Numbers compare by value, so 0 and 0.0 are equal here.
  EXPECT_EQ(record, json({{"id", "busy"},
                          {"state", "cancelled"},
                          {"progress", 0.0},
                          {"framesDone", 0},
                          {"framesTotal", 1},
                          {"result", nullptr},
                          {"reason", "the task was cancelled"}}));
  EXPECT_FALSE(fs::exists(image("busy_output.png")));
}

// An input whose decode holds the job thread for a while (about half a second
// in the release build) and can be cancelled while it does.
void write_slow_input(const std::string& path) {
  // 6000 x 6000 is 36 million pixels, and a progressive decoder has to work through the image's
  // data scan by scan, which is what makes a small file slow.
  const progressive_jpegs::Bytes bytes = progressive_jpegs::banded({6000, 6000}, progressive_jpegs::kMostBandedScans);
  // The stream is a temporary, destroyed at the end of this statement. The file is therefore
  // flushed and closed before its path can be sent to the service.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// True for any state but "queued", hence also for an ended task and for an answer without a state.
// Callers compare the returned state with "running" to rule those out.
bool running(const json& record) { return record.value("state", "") != "queued"; }

// Beyond FACE_SERVER_MAX_QUEUED waiting jobs, every job route answers 503 with
// Retry-After and the reason, the others go on, and a job is taken again once
// the queue has room.
TEST_F(TaskRecords, AJobBeyondTheQueuesBoundIsRefusedUntilThereIsRoom) {
  // A second process with its own bound of 2. Each helper call in this test has to pass &server,
  // or it would talk to the fixture's idle service instead.
  const test_support::ServerProcess server(
      {.environment = {{"FACE_MODELS_DIR", models_.string()}, {"FACE_SERVER_MAX_QUEUED", "2"}}});
  write_slow_input(image("slow.jpg"));
  ASSERT_EQ(submit({{"id", "slow"}, {"inputImage", image("slow.jpg")}, {"wait", false}}, &server)->status, 202);
  // The slow job must have left the queue before the others are sent. A running job does not count
  // against the bound, so "first" and "second" fill both places; a slow job still waiting would
  // take one of them.
  ASSERT_EQ(wait_for("slow", running, &server)["state"], "running");
  for (const char* id : {"first", "second"}) {
    ASSERT_EQ(submit({{"id", id}, {"inputImage", image("photo.png")}, {"wait", false}}, &server)->status, 202) << id;
  }
  const std::string reason = "2 jobs are waiting for their turn already (FACE_SERVER_MAX_QUEUED)";
  httplib::Client client = server.client();
  const auto task = submit({{"id", "third"}, {"inputImage", image("photo.png")}}, &server);
  const auto faces = client.Post("/faces", json{{"image", image("photo.png")}}.dump(), "application/json");
  const auto prepare = client.Post("/prepare", "", "application/json");
  // The results are reached through pointers because an httplib::Result owns its response and
  // can't be copied into the list.
  for (const auto* refused : {&task, &faces, &prepare}) {
    ASSERT_TRUE(*refused);
    EXPECT_EQ((*refused)->status, 503) << (*refused)->body;
    EXPECT_EQ((*refused)->get_header_value("Retry-After"), "5");
    EXPECT_EQ((*refused)->get_header_value("X-Lumaris-Reason"), reason);
    EXPECT_TRUE((*refused)->has_header("Access-Control-Expose-Headers"));
  }
  EXPECT_EQ(task->body, R"({"error": "Something went wrong!"})");
  EXPECT_EQ(task->get_header_value("X-Lumaris-Swapped"), "0");
  EXPECT_EQ(get_json("/task/third", &server)["error"], "no such task") << "a refused task got a record";
  EXPECT_EQ(get_json("/status", &server)["status"], "running");

  ASSERT_TRUE(client.Delete("/task/slow"));
  // "second" is the last in line, so once it has ended the queue is empty and the repeated "third"
  // must find room.
  EXPECT_EQ(wait_for("second", ended, &server)["state"], "done");
  const auto again = submit({{"id", "third"}, {"inputImage", image("photo.png")}}, &server);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Clients that send a job and leave while it waits behind another: their
// connections and requests are freed at once, their tasks end with the reason
// and never run, and they no longer count against the queue's bound.
TEST_F(TaskRecords, AWaitingJobWhoseClientLeftIsDroppedWithItsConnection) {
  write_slow_input(image("slow.jpg"));
  ASSERT_EQ(submit({{"id", "slow"}, {"inputImage", image("slow.jpg")}, {"wait", false}})->status, 202);
  ASSERT_EQ(wait_for("slow", running)["state"], "running");
  // Counted while the slow job already runs, so the comparison at the end covers just what the
  // departing clients add.
  const int sockets_before = server_.open_sockets();
  constexpr int kLeaving = 20;
  for (int client = 0; client < kLeaving; ++client) {
    // The padding makes each request about 50 KB, still under the 102,400 bytes at which a body is
    // refused, so the requests do reach the queue.
    const std::string body = json{{"id", "left-" + std::to_string(client)},
                                  {"inputImage", image("photo.png")},
                                  {"targetFace", image("face.png")},
                                  {"padding", std::string(50000, 'x')}}
                                 .dump();
    // A plain socket is used because an httplib client would stay in Post() until the answer came,
    // and these clients have to leave before it.
    auto socket = test_support::connect_to_loopback(server_.port());
    ASSERT_TRUE(socket);
    test_support::send_all(*socket,
                           "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  }  // each socket closes here, its request complete and its answer not yet come
  for (int client = 0; client < kLeaving; ++client) {
    const json record = wait_for("left-" + std::to_string(client), ended);
    EXPECT_EQ(record["state"], "failed") << record.dump();
    EXPECT_EQ(record["reason"], "the client left before the task's turn came") << record.dump();
  }
  // The slow job still running shows that the twenty tasks ended while they waited, not when their
  // turn came.
  EXPECT_EQ(get_json("/task/slow")["state"], "running") << "the slow job ended before the test could see the queue";
  // One more may be the test's last poll, which the service has answered and not yet seen closed.
  EXPECT_LE(server_.open_sockets(), sockets_before + 1) << "the departed clients' connections are still open";

  ASSERT_TRUE(server_.client().Delete("/task/slow"));
  EXPECT_EQ(wait_for("slow", ended)["state"], "cancelled");
  const auto after = submit({{"id", "after"}, {"inputImage", image("photo.png")}});
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body), json({{"result", image("photo_output.png")}})) << "the next job did not run";
}

// With the descriptor limit lowered to 128, connections that hold unfinished
// heads while a job runs leave the job the descriptors it needs: accepting
// pauses short of the limit, the job reads the models and writes its output,
// and the service answers again once those clients have gone.
TEST_F(TaskRecords, AFloodOfConnectionsLeavesTheRunningJobItsDescriptors) {
  // 150 connections against a limit of 128 descriptors: the service can't hold them all, even if
  // it used its descriptors for nothing else.
  const test_support::ServerProcess server(
      {.environment = {{"FACE_MODELS_DIR", models_.string()}}, .descriptor_limit = 128});
  write_slow_input(image("slow.jpg"));
  ASSERT_EQ(submit({{"id", "slow"}, {"inputImage", image("slow.jpg")}, {"wait", false}}, &server)->status, 202);
  ASSERT_EQ(wait_for("slow", running, &server)["state"], "running");
  std::vector<test_support::Socket> flood;
  for (int client = 0; client < 150; ++client) {
    auto socket = test_support::connect_to_loopback(server.port());
    // Connecting can succeed although the service has paused accepting, since the kernel completes
    // the handshake for connections in the listen backlog.
    ASSERT_TRUE(socket) << "connection " << client;
    // The head stops inside a header and lacks the blank line that would end it, so the request
    // stays incomplete and occupies its connection.
    test_support::send_all(*socket, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Unfinished: ");
    flood.push_back(std::move(*socket));
  }
  // Any other request waits behind the flood, so the job is followed by its output.
  const auto deadline = std::chrono::steady_clock::now() + test_support::kAnswerLimit;
  // The file's appearance just ends this loop. Whether the job succeeded is read from its record
  // below.
  while (!fs::exists(image("slow_output.jpg")) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The flood has to go before wait_for(), whose own requests would otherwise wait behind it.
  flood.clear();
  const json slow = wait_for("slow", ended, &server);
  EXPECT_EQ(slow["state"], "done") << slow.dump();
  EXPECT_EQ(get_json("/status", &server)["status"], "running");
}

}  // namespace
