// What the service's log says of a working day: a line at start, one per model
// loaded, one per job and failure, one at stop; the polls and pre-flights of a
// user interface are not logged at the default level. The real binary on a
// loopback port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream stream(file);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != line.npos; }));
}

TEST(ServiceLog, ADayOfPollsPreflightsSwapsAndFailuresStaysWithinTwentyFiveLines) {
  face_images::TemporaryFolder folder("service-log");
  const fs::path models = folder.path() / "models";
  const fs::path state = folder.path() / "state";
  const fs::path log_path = state / "lumaris" / "lumaris.log";
  face_images::link_test_models(models);
  face_images::write_one_face_pair(folder.path());
  int port = 0;
  {
    test_support::ServerProcess server(
        {.environment = {{"FACE_MODELS_DIR", models.string()}, {"XDG_STATE_HOME", state.string()}}});
    port = server.port();
    httplib::Client client = server.client();
    ASSERT_EQ(client.Post("/prepare", "", "application/json")->body, R"({"success": true})");
    for (int poll = 0; poll < 1000; ++poll) ASSERT_EQ(client.Get("/status")->status, 200) << "poll " << poll;
    for (int preflight = 0; preflight < 100; ++preflight) {
      ASSERT_EQ(client.Options("/task", {{"Origin", "http://ui.test"}})->status, 200) << "pre-flight " << preflight;
    }
    const auto task = [&](const std::string& id, const fs::path& input) {
      return client.Post("/task", json{{"id", id}, {"inputImage", input}, {"targetFace", folder / "face.png"}}.dump(),
                         "application/json");
    };
    for (int swap = 0; swap < 10; ++swap) {
      const fs::path input = folder / ("input_" + std::to_string(swap) + ".png");
      fs::copy_file(folder / "input.png", input);
      const auto answer = task("swap-" + std::to_string(swap), input);
      ASSERT_TRUE(answer);
      ASSERT_NE(answer->body, R"({"result": null})") << "swap " << swap;
    }
    for (int poll = 0; poll < 100; ++poll) {
      ASSERT_EQ(client.Get("/task/swap-0")->status, 200) << "task poll " << poll;
      ASSERT_EQ(client.Get("/tasks")->status, 200) << "queue poll " << poll;
    }
    for (int failure = 0; failure < 5; ++failure) {
      const auto answer =
          task("failure-" + std::to_string(failure), folder / ("gone_" + std::to_string(failure) + ".png"));
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->body, R"({"result": null})") << "failure " << failure;
    }
    ::kill(server.pid(), SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(server.pid(), &status, 0), server.pid());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the service ends as the signal ends it";
  }

  const std::vector<std::string> lines = lines_of(log_path);
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_LE(lines.size(), 25u) << all;
  EXPECT_EQ(count_with(lines, "GET /status"), 0u) << "polls are for the debug level: " << all;
  EXPECT_EQ(count_with(lines, "OPTIONS /task"), 0u) << "pre-flights are for the debug level: " << all;
  EXPECT_EQ(count_with(lines, "GET /task"), 0u) << "task and queue polls are for the debug level: " << all;

  ASSERT_FALSE(lines.empty());
  const std::string& start = lines.front();
  for (const std::string& part :
       {std::string("lumaris-server 0.1.0 (git "), "listening on 127.0.0.1:" + std::to_string(port) + ";",
        "models folder " + models.string() + " (all four model files there)", "log " + log_path.string() + ";",
        std::string("providers CPUExecutionProvider;"), std::string(" inference threads")}) {
    EXPECT_NE(start.find(part), std::string::npos) << "'" << part << "' not in the start line: " << start;
  }
  for (const char* model :
       {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "inswapper_128_fp16.onnx", "gfpgan_1.4.onnx"}) {
    const std::string loaded =
        std::string("model ") + model + " loaded from '" + (models / model).string() + "' (an unknown digest ";
    EXPECT_EQ(count_with(lines, loaded), 1u) << model << " in: " << all;
  }
  EXPECT_EQ(count_with(lines, "running on CPUExecutionProvider"), 4u) << all;
  EXPECT_EQ(count_with(lines, "POST /task 200 "), 15u) << all;
  for (int failure = 0; failure < 5; ++failure) {
    const std::string file = "gone_" + std::to_string(failure) + ".png";
    EXPECT_EQ(count_with(lines, file), 1u) << "one line per failure, with its reason: " << all;
    EXPECT_EQ(
        count_with(lines, " task failure-" + std::to_string(failure) + ": '" + (folder / file) + "' does not exist"),
        1u)
        << all;
  }
  EXPECT_NE(lines.back().find("lumaris-server stopping on SIGTERM after "), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find(", 16 jobs run"), std::string::npos)
      << "the preparation and the 15 tasks: " << lines.back();
}

// The service says so when the models folder lacks files, at start already.
TEST(ServiceLog, TheStartLineNamesTheMissingModelFiles) {
  face_images::TemporaryFolder folder("service-log-missing");
  const fs::path models = folder.path() / "models";
  const fs::path state = folder.path() / "state";
  face_images::link_test_models(models, test_models::kSwapperFile);
  {
    const test_support::ServerProcess server(
        {.environment = {{"FACE_MODELS_DIR", models.string()}, {"XDG_STATE_HOME", state.string()}}});
  }
  const std::vector<std::string> lines = lines_of(state / "lumaris" / "lumaris.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("models folder " + models.string() + " (missing " + test_models::kSwapperFile + ")"),
            std::string::npos)
      << lines.front();
}

}  // namespace
