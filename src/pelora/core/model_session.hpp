#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelora/config.hpp"
#include "pelora/inference.hpp"
#include "pelora/models.hpp"

namespace pelora::core {

// The inference session of one model, opened lazily and once: the first prepare
// resolves the model file (the configured path, or the download when none is
// configured), opens the session and keeps both; later prepares and runs use them
// as they are, so a model without a configured path is downloaded and verified
// once, not on every run. Safe to use from several threads.
class ModelSession {
 public:
  // Runs with the resolved model path while a session is being opened; what it
  // keeps is published with the session, and a failure leaves no session behind.
  using OpenHook = std::function<void(const std::string& model_path)>;
  // Builds the feeds of a run for the open session (its input names and types).
  using FeedBuilder = std::function<Feeds(const InferenceSession& session)>;

  // `model_setting` is the model's path in the engine settings `config`, read with
  // the providers, threads and models location when the session is opened. The
  // settings must outlive it.
  ModelSession(const GlobalConfig& config, std::optional<std::string> GlobalConfig::*model_setting, ModelSource source,
               OpenHook on_open = {});

  // Opens the session on the first call (and after a failed one); later calls keep it.
  void prepare();

  // Prepares, builds the feeds and runs the model on them between two
  // interruption points; all outputs in the model's order.
  std::vector<Ort::Value> run(const FeedBuilder& build_feeds);

  // The file the session was opened from, and the session; empty until one is open.
  std::string model_path() const;
  std::shared_ptr<InferenceSession> session() const;

 private:
  const GlobalConfig& _config;
  const std::optional<std::string> GlobalConfig::*_model_setting;
  const ModelSource _source;
  const OpenHook _on_open;
  mutable std::mutex _mutex;
  std::string _model_path;
  std::shared_ptr<InferenceSession> _session;
};

}  // namespace pelora::core
