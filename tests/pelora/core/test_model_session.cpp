// The session component that the four models share: the model file is resolved
// and the session opened once, on the first prepare, and kept.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.hpp"
#include "model_test_support.hpp"
#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/core/model_session.hpp"
#include "test_graphs.hpp"
#include "test_models.hpp"

namespace pelora::core {
namespace {

namespace fs = std::filesystem;
using model_test_support::test_model_path;

std::string file_bytes(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

// Serves one file on a loopback port and counts the requests for it.
class ModelFileServer {
 public:
  explicit ModelFileServer(std::string body) : _body(std::move(body)) {
    _server.Get("/model.onnx", [this](const httplib::Request&, httplib::Response& response) {
      ++_requests;
      response.set_content(_body, "application/octet-stream");
    });
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
  }
  ~ModelFileServer() {
    while (!_server.is_running()) std::this_thread::yield();
    _server.stop();
    _thread.join();
  }
  ModelFileServer(const ModelFileServer&) = delete;
  ModelFileServer& operator=(const ModelFileServer&) = delete;

  // The models location that serves the file as "model.onnx".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(_port); }
  int requests() const { return _requests; }

 private:
  const std::string _body;
  httplib::Server _server;
  std::atomic<int> _requests{0};
  int _port = 0;
  std::thread _thread;
};

class ModelSessionTest : public ::testing::Test {
 protected:
  // One run of the test embedder through the session: its embedding's length.
  static std::size_t embedding_length(ModelSession& model_session) {
    const cv::Mat blob(std::vector<int>{1, 3, 112, 112}, CV_32F, cv::Scalar(0.25));
    const std::vector<Ort::Value> outputs = model_session.run(single_input("input", blob, "test embedder"));
    if (outputs.empty()) throw std::runtime_error("the test embedder gave no output");
    return tensor_to_floats(outputs.front()).size();
  }

  GlobalConfig config_;  // no models location unless a test names one
};

TEST_F(ModelSessionTest, AModelWithoutAConfiguredPathIsDownloadedOnceAndNotResolvedAgain) {
  const std::string model_bytes = file_bytes(test_model_path(test_models::kEmbedderFile));
  // Absent and empty settings both mean: download.
  const struct {
    const char* name;
    std::optional<std::string> setting;
  } cases[] = {{"no setting", std::nullopt}, {"an empty setting", std::string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test_graphs::ScratchFolder cache("lumaris_model_session_cache");
    config_.user_folders.cache_home = cache.path().string();
    const ModelFileServer server(model_bytes);
    config_.models_url = server.base_url();
    config_.face_embedder_model = c.setting;
    // Without a digest a cached file is taken as it is, so only a new download shows a new resolution.
    ModelSession model_session(config_, &GlobalConfig::face_embedder_model, ModelSource{"model.onnx", nullptr});

    EXPECT_EQ(embedding_length(model_session), static_cast<std::size_t>(test_models::kEmbeddingLength)) << c.name;
    EXPECT_EQ(server.requests(), 1) << c.name << ": the first run downloads the model";
    const std::string cached = model_session.model_path();
    ASSERT_TRUE(fs::is_regular_file(cached)) << c.name << ": the model path is the cached file, got '" << cached << "'";

    // With the cached file gone, resolving the model again downloads it again.
    fs::remove(cached);
    for (int run = 0; run < 3; ++run) {
      EXPECT_EQ(embedding_length(model_session), static_cast<std::size_t>(test_models::kEmbeddingLength))
          << c.name << ", run " << run << " after the cached file was removed";
    }
    model_session.prepare();
    EXPECT_EQ(server.requests(), 1) << c.name << ": later runs and prepares resolved the model again";
    EXPECT_EQ(model_session.model_path(), cached) << c.name;
    EXPECT_FALSE(fs::exists(cached)) << c.name << ": the cached file was written again";
  }
}

TEST_F(ModelSessionTest, TheSettingIsReadWhenTheSessionOpensAndNotLater) {
  config_.face_embedder_model = test_model_path(test_models::kEmbedderFile);
  ModelSession model_session(config_, &GlobalConfig::face_embedder_model, ModelSource{"model.onnx", nullptr});
  EXPECT_FALSE(model_session.session()) << "construction opens nothing";
  EXPECT_EQ(model_session.model_path(), "") << "no path before the session opens";
  model_session.prepare();
  const std::shared_ptr<InferenceSession> session = model_session.session();
  ASSERT_TRUE(session) << "prepare opened no session";

  // Neither a missing file nor an empty setting (with no download location) is looked at again.
  const std::optional<std::string> later_settings[] = {test_model_path("missing.onnx"), std::string(), std::nullopt};
  for (const auto& setting : later_settings) {
    const std::string name = setting ? "setting '" + *setting + "'" : std::string("no setting");
    config_.face_embedder_model = setting;
    ASSERT_NO_THROW(model_session.prepare()) << name;
    EXPECT_EQ(embedding_length(model_session), static_cast<std::size_t>(test_models::kEmbeddingLength)) << name;
    EXPECT_EQ(model_session.session(), session) << name << ": the session was replaced";
    EXPECT_EQ(model_session.model_path(), test_model_path(test_models::kEmbedderFile)) << name;
  }
}

TEST_F(ModelSessionTest, AFailedOpenLeavesNothingAndTheNextPrepareTriesAgain) {
  int hook_calls = 0;
  bool hook_fails = true;
  std::string hooked_path;
  ModelSession model_session(config_, &GlobalConfig::face_embedder_model, ModelSource{"model.onnx", nullptr},
                             [&](const std::string& model_path) {
                               ++hook_calls;
                               hooked_path = model_path;
                               if (hook_fails) throw std::runtime_error("the hook failed");
                             });
  const struct {
    const char* name;
    std::optional<std::string> setting;
    int hook_calls;  // after the failed prepare
  } failures[] = {
      {"a missing model file", test_model_path("missing.onnx"), 0},
      {"no path and no download location", std::nullopt, 0},
      {"a failing open hook", test_model_path(test_models::kEmbedderFile), 1},
  };
  for (const auto& failure : failures) {
    config_.face_embedder_model = failure.setting;
    EXPECT_ANY_THROW(model_session.prepare()) << failure.name;
    EXPECT_FALSE(model_session.session()) << failure.name << ": a failed prepare kept a session";
    EXPECT_EQ(model_session.model_path(), "") << failure.name << ": a failed prepare kept a path";
    EXPECT_EQ(hook_calls, failure.hook_calls) << failure.name;
  }

  hook_fails = false;
  model_session.prepare();
  EXPECT_TRUE(model_session.session()) << "the prepare after the failures opened no session";
  EXPECT_EQ(hook_calls, 2) << "the hook runs again with the next open";
  EXPECT_EQ(hooked_path, test_model_path(test_models::kEmbedderFile));
  model_session.prepare();
  EXPECT_EQ(hook_calls, 2) << "the hook runs once per session";
}

TEST_F(ModelSessionTest, ThreadsPreparingAtOnceOpenOneSession) {
  config_.face_embedder_model = test_model_path(test_models::kEmbedderFile);
  std::atomic<int> hook_calls{0};
  ModelSession model_session(config_, &GlobalConfig::face_embedder_model, ModelSource{"model.onnx", nullptr},
                             [&](const std::string&) { ++hook_calls; });
  constexpr int kThreads = 4;
  std::vector<std::size_t> lengths(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int index = 0; index < kThreads; ++index) {
      threads.emplace_back([&, index] { lengths[index] = embedding_length(model_session); });
    }
  }
  EXPECT_EQ(hook_calls, 1) << "more than one session was opened";
  for (int index = 0; index < kThreads; ++index) {
    EXPECT_EQ(lengths[index], static_cast<std::size_t>(test_models::kEmbeddingLength)) << "thread " << index;
  }
}

TEST_F(ModelSessionTest, AStopRequestEndsTheRunAtTheNextInterruptionPoint) {
  config_.face_embedder_model = test_model_path(test_models::kEmbedderFile);
  ModelSession model_session(config_, &GlobalConfig::face_embedder_model, ModelSource{"model.onnx", nullptr});
  model_session.prepare();
  model_test_support::expect_call_ends_at_a_stop_request([&] { embedding_length(model_session); });
}

}  // namespace
}  // namespace pelora::core
