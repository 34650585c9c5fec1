#include "pelora/inference.hpp"

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "pelora/runtime.hpp"

namespace pelora {
namespace {

std::atomic<bool> run_timing_enabled{false};
std::atomic<std::int64_t> counted_run_nanoseconds{0};

// Adds the time between its construction and its end to the count, when timing is on.
class RunTimer {
 public:
  RunTimer() : _timed(run_timing_enabled.load(std::memory_order_relaxed)) {
    if (_timed) _start = Clock::now();
  }
  ~RunTimer() {
    if (!_timed) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - _start);
    counted_run_nanoseconds.fetch_add(elapsed.count(), std::memory_order_relaxed);
  }
  RunTimer(const RunTimer&) = delete;
  RunTimer& operator=(const RunTimer&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  const bool _timed;
  Clock::time_point _start;
};

// The notice of a fallback, on stderr as the runtime's own notice reads and as one log line.
void report_fallback(const std::string& failure, const std::string& model_path) {
  std::cerr << failure << "\nFalling back to ['" << runtime::kCpuProvider << "'] and retrying.\n";
  base::log().warn("model '{}' runs on {} instead: {}", model_path, runtime::kCpuProvider, failure);
}

// Runs log at the error level only: a run would otherwise inherit the session's
// verbose level, which serves the node placement at creation alone.
const Ort::RunOptions& quiet_run_options() {
  static const Ort::RunOptions* const options = [] {
    auto* run_options = new Ort::RunOptions;
    run_options->SetRunLogSeverityLevel(ORT_LOGGING_LEVEL_ERROR);
    return run_options;
  }();
  return *options;
}

bool is_provider_failure(const Ort::Exception& error) {
  const auto code = error.GetOrtErrorCode();
  return code == ORT_RUNTIME_EXCEPTION || code == ORT_INVALID_ARGUMENT || code == ORT_FAIL || code == ORT_EP_FAIL;
}

}  // namespace

struct InferenceSession::State {
  std::string model_path;
  InferenceThreads threads;
  std::vector<std::string> input_names;
  std::vector<ONNXTensorElementDataType> input_types;
  std::vector<std::string> output_names;
  mutable std::mutex mutex;  // guards the session pointer, which a failed run may switch to the CPU
  std::shared_ptr<Ort::Session> session;
  bool on_cpu = false;
  Placement placement;

  std::shared_ptr<Ort::Session> current() const {
    std::lock_guard lock(mutex);
    return session;
  }
};

InferenceSession::InferenceSession(const std::string& model_path, const std::vector<std::string>& providers,
                                   const InferenceThreads& threads)
    : _state(std::make_unique<State>()) {
  _state->model_path = model_path;
  _state->threads = threads;
  _state->placement.requested = providers;
  runtime::OpenedSession opened;
  try {
    opened = runtime::open_session(model_path, providers, threads);
    _state->on_cpu = runtime::is_cpu_only(providers);
  } catch (const Ort::Exception& error) {
    if (runtime::is_cpu_only(providers) || !is_provider_failure(error)) throw;
    report_fallback(std::string("EP Error ") + error.what() + " when using " + runtime::provider_list(providers),
                    model_path);
    opened = runtime::open_session(model_path, {runtime::kCpuProvider}, threads);
    _state->on_cpu = true;
    _state->placement.fallback_cause = error.what();
  }
  _state->placement.providers = std::move(opened.placed_on);
  std::unique_ptr<Ort::Session> session = std::move(opened.session);

  Ort::AllocatorWithDefaultOptions allocator;
  for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
    _state->input_names.emplace_back(session->GetInputNameAllocated(i, allocator).get());
    const auto type_info = session->GetInputTypeInfo(i);
    _state->input_types.push_back(type_info.GetONNXType() == ONNX_TYPE_TENSOR
                                      ? type_info.GetTensorTypeAndShapeInfo().GetElementType()
                                      : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
  }
  for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
    _state->output_names.emplace_back(session->GetOutputNameAllocated(i, allocator).get());
  }
  _state->session = std::move(session);
}

InferenceSession::~InferenceSession() = default;

Placement InferenceSession::placement() const {
  std::lock_guard lock(_state->mutex);
  return _state->placement;
}

const std::vector<std::string>& InferenceSession::input_names() const { return _state->input_names; }

ONNXTensorElementDataType InferenceSession::input_element_type(std::size_t index) const {
  return _state->input_types.at(index);
}

std::vector<Ort::Value> InferenceSession::run(Feeds& feeds) const {
  std::vector<const char*> input_names;
  std::vector<Ort::Value> inputs;
  input_names.reserve(feeds.size());
  inputs.reserve(feeds.size());
  for (auto& [name, value] : feeds) {
    input_names.push_back(name.c_str());
    inputs.push_back(std::move(value));
  }
  // The runtime wants the tensors side by side; hand them back to the caller however the run ends.
  struct Restore {
    Feeds& feeds;
    std::vector<Ort::Value>& inputs;
    ~Restore() {
      for (std::size_t i = 0; i < inputs.size(); ++i) feeds[i].second = std::move(inputs[i]);
    }
  } restore{feeds, inputs};

  std::vector<const char*> output_names;
  for (const auto& name : _state->output_names) output_names.push_back(name.c_str());
  const auto run_on = [&](Ort::Session& session) {
    const RunTimer timer;
    return session.Run(quiet_run_options(), input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                       output_names.size());
  };

  auto session = _state->current();
  try {
    return run_on(*session);
  } catch (const Ort::Exception& error) {
    // Bad feeds fail the same way on every provider; only provider failures are retried.
    {
      std::lock_guard lock(_state->mutex);
      if (_state->on_cpu || error.GetOrtErrorCode() == ORT_INVALID_ARGUMENT) throw;
    }
    report_fallback(std::string("EP Error ") + error.what() + " when running " + _state->model_path,
                    _state->model_path);
    runtime::OpenedSession cpu = runtime::open_session(_state->model_path, {runtime::kCpuProvider}, _state->threads);
    {
      std::lock_guard lock(_state->mutex);
      if (!_state->on_cpu) {
        _state->session = std::move(cpu.session);
        _state->on_cpu = true;
        _state->placement.providers = std::move(cpu.placed_on);
        _state->placement.fallback_cause = error.what();
      }
      session = _state->session;
    }
    return run_on(*session);
  }
}

std::shared_ptr<InferenceSession> create_inference_session(const std::string& model_path,
                                                           const std::vector<std::string>& providers,
                                                           const InferenceThreads& threads) {
  return std::make_shared<InferenceSession>(model_path, providers, threads);
}

void enable_run_timing(bool enabled) { run_timing_enabled.store(enabled, std::memory_order_relaxed); }

std::chrono::nanoseconds counted_run_time() {
  return std::chrono::nanoseconds(counted_run_nanoseconds.load(std::memory_order_relaxed));
}

}  // namespace pelora
