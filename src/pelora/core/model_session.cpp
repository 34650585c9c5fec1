#include "pelora/core/model_session.hpp"

#include <utility>

#include "async_tasks/interruption.hpp"
#include "base/download.hpp"
#include "base/log.hpp"
#include "pelora/typing.hpp"

namespace pelora::core {
namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "a provider the runtime did not name" : text;
}

// Whether the file is the one the service knows: a downloaded file was verified
// on its way in, a configured one is read once here.
std::string digest_text(const std::string& model_path, const ModelSource& source, bool downloaded) {
  if (source.sha256 == nullptr) return "no digest known";
  if (downloaded) return "the known digest";
  const std::string digest = base::sha256_of_file(model_path);
  return digest == source.sha256 ? "the known digest" : "an unknown digest " + digest;
}

}  // namespace

ModelSession::ModelSession(const GlobalConfig& config, std::optional<std::string> GlobalConfig::*model_setting,
                           ModelSource source, OpenHook on_open)
    : _config(config), _model_setting(model_setting), _source(source), _on_open(std::move(on_open)) {}

void ModelSession::prepare() {
  std::lock_guard lock(_mutex);
  if (_session) return;
  const std::optional<std::string>& configured = _config.*_model_setting;
  const bool downloaded = !configured || configured->empty();
  std::string model_path = resolve_model_path(configured, _source, _config);
  std::shared_ptr<InferenceSession> session = create_inference_session(
      model_path, _config.face_inference_providers, {_config.inference_threads, _config.inference_spinning});
  if (_on_open) _on_open(model_path);
  base::log().info("model {} loaded from '{}' ({}), running on {}", _source.file_name, model_path,
                   digest_text(model_path, _source, downloaded), joined(session->placement().providers));
  _model_path = std::move(model_path);
  _session = std::move(session);
}

std::vector<Ort::Value> ModelSession::run(const FeedBuilder& build_feeds) {
  prepare();
  const std::shared_ptr<InferenceSession> open_session = session();
  if (!open_session) throw AssertionError();
  Feeds feeds = build_feeds(*open_session);
  async_tasks::check_stop();
  std::vector<Ort::Value> outputs = open_session->run(feeds);
  async_tasks::check_stop();
  return outputs;
}

std::string ModelSession::model_path() const {
  std::lock_guard lock(_mutex);
  return _model_path;
}

std::shared_ptr<InferenceSession> ModelSession::session() const {
  std::lock_guard lock(_mutex);
  return _session;
}

}  // namespace pelora::core
