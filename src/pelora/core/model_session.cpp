#include "pelora/core/model_session.hpp"

#include <utility>

#include "async_tasks/interruption.hpp"
#include "pelora/typing.hpp"

namespace pelora::core {

ModelSession::ModelSession(std::optional<std::string> GlobalConfig::*model_setting, ModelSource source,
                           OpenHook on_open)
    : _model_setting(model_setting), _source(source), _on_open(std::move(on_open)) {}

void ModelSession::prepare() {
  std::lock_guard lock(_mutex);
  if (_session) return;
  std::string model_path = resolve_model_path(global_config().*_model_setting, _source);
  std::shared_ptr<InferenceSession> session = create_inference_session(model_path);
  if (_on_open) _on_open(model_path);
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
