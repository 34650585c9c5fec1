#include "pelora/inference.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <onnx/onnx_pb.h>
#include <onnxruntime_run_options_config_keys.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/memo.hpp"
#include "base/platform.hpp"

namespace pelora {

namespace {

constexpr const char* kCpuProvider = "CPUExecutionProvider";

// Log ids of our sessions start with this; the runtime's own messages carry the environment's id.
constexpr std::string_view kSessionLogPrefix = "lumaris-session-";

// The providers the runtime reported placing nodes on while it created a session,
// by the session's log id, until the session's creator takes them.
class PlacementReports {
 public:
  void record(const std::string& log_id, std::string provider) {
    std::lock_guard lock(_mutex);
    auto& providers = _providers[log_id];
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) providers.push_back(provider);
  }
  std::vector<std::string> take(const std::string& log_id) {
    std::lock_guard lock(_mutex);
    const auto entry = _providers.find(log_id);
    if (entry == _providers.end()) return {};
    auto providers = std::move(entry->second);
    _providers.erase(entry);
    return providers;
  }

 private:
  std::mutex _mutex;
  std::map<std::string, std::vector<std::string>> _providers;
};

PlacementReports& placement_reports() {
  static auto* const reports = new PlacementReports;
  return *reports;
}

// The errors the runtime logs on this thread while a collector is active: it logs
// the cause of a provider that fails to load (a missing library) only there.
thread_local std::vector<std::string>* runtime_errors_on_this_thread = nullptr;

class RuntimeErrorCollector {
 public:
  RuntimeErrorCollector() : _previous(std::exchange(runtime_errors_on_this_thread, &_errors)) {}
  ~RuntimeErrorCollector() { runtime_errors_on_this_thread = _previous; }
  RuntimeErrorCollector(const RuntimeErrorCollector&) = delete;
  RuntimeErrorCollector& operator=(const RuntimeErrorCollector&) = delete;
  const std::vector<std::string>& errors() const { return _errors; }

 private:
  std::vector<std::string> _errors;
  std::vector<std::string>* _previous;
};

// The part of a runtime message after its source location and status code.
std::string_view plain_message(std::string_view message) {
  if (const auto status = message.find("[ONNXRuntimeError]"); status != std::string_view::npos) {
    if (const auto text = message.rfind(" : "); text != std::string_view::npos && text > status) {
      message.remove_prefix(text + 3);
    }
  }
  return message;
}

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// Receives every message of the runtime. Node placements (verbose messages such as
// "All nodes placed on [CPUExecutionProvider]. Number of nodes: 105") are recorded
// for their session; errors go to stderr and to the log; the rest is dropped.
void ORT_API_CALL receive_runtime_message(void*, OrtLoggingLevel severity, const char* category, const char* log_id,
                                          const char*, const char* message) {
  const std::string_view text = without_trailing_blanks(message);
  constexpr std::string_view kPlacedOn = "placed on [";
  if (const auto placed = text.find(kPlacedOn);
      placed != std::string_view::npos && std::string_view(log_id).starts_with(kSessionLogPrefix)) {
    const auto name = placed + kPlacedOn.size();
    if (const auto close = text.find(']', name); close != std::string_view::npos) {
      placement_reports().record(log_id, std::string(text.substr(name, close - name)));
    }
    return;
  }
  if (severity < ORT_LOGGING_LEVEL_ERROR) return;
  // An error met while a session opens becomes part of the failure's cause, which is reported once.
  if (runtime_errors_on_this_thread != nullptr) {
    runtime_errors_on_this_thread->emplace_back(plain_message(text));
    return;
  }
  std::fprintf(stderr, "[%s:%s:%s] %.*s\n", severity == ORT_LOGGING_LEVEL_FATAL ? "F" : "E", category, log_id,
               static_cast<int>(text.size()), text.data());
  base::log().error("ONNX Runtime: {}", plain_message(text));
}

std::string join(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
  return text + "]";
}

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

// The configured count when positive, else the CPUs of the process's affinity
// mask. Left at its default the runtime starts a thread per physical core of the
// machine and pins each to its core, which escapes a narrower mask (taskset,
// cpusets) and makes the threads of a limited process fight over its few CPUs.
int intra_op_threads(const InferenceThreads& threads) {
  const long long configured = threads.count;
  if (configured > 0) return static_cast<int>(std::min<long long>(configured, INT_MAX));
  return base::usable_cpus();
}

// Set once the environment has been made with the shared CPU memory arena below.
std::atomic<bool> shared_arena_registered{false};

// The process-wide runtime environment, made on first use so that the logging
// severity is set before any session exists (only errors reach stderr, as before,
// while sessions log at verbose level so that their node placement can be read),
// with one pool of intra-op threads
// that every session runs on (the first session's thread settings, read then, once).
// Threads do not spin for more work after a run unless asked: a job runs four
// models in turn with OpenCV's threads in between, and threads that spin take the
// CPUs from the next model and from the paste-back. A job runs its
// models one after another, and the pool that one model has just used runs the
// next sooner than a pool of its own: bench_session_options measured the four
// heavy test models in turn at 117 ms against 159 ms on 15 CPUs, the same on 2.
// It is never destroyed: sessions held by long-lived objects may outlive every other static.
//
// The environment also holds the one CPU memory arena that every session takes
// its tensors from, grown by what a run asks for. With an arena per session,
// each grown by powers of two and laid out by a memory plan per model, the four
// models' working memory added up; one after another they need only the largest
// of them. bench_pipeline on the heavy test models, 4K, one face: peak resident
// memory 576-584 MiB before, 456-457 MiB after, with model runs the same within
// the host's drift (125-146 ms either way); 30 fresh 4K jobs over HTTP on the
// small models: 447 MiB resident before, 429 MiB after.
Ort::Env& environment(const InferenceThreads& threads) {
  static Ort::Env* const env = [&] {
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(intra_op_threads(threads));
    threading.SetGlobalInterOpNumThreads(1);
    threading.SetGlobalSpinControl(threads.spinning ? 1 : 0);
    auto* made = new Ort::Env(threading, &receive_runtime_message, nullptr, ORT_LOGGING_LEVEL_ERROR, "lumaris");
    try {
      constexpr int kExtendBySameAsRequested = 1;
      const Ort::ArenaCfg arena(0, kExtendBySameAsRequested, -1, -1);
      made->CreateAndRegisterAllocator(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault), arena);
      shared_arena_registered.store(true, std::memory_order_release);
    } catch (const Ort::Exception& error) {
      // An environment made elsewhere first may hold one already; sessions then use it or their own.
      base::log().debug("the shared CPU memory arena was not registered: {}", error.what());
    }
    return made;
  }();
  return *env;
}

// The runtime keeps one environment per process: one made elsewhere before ours
// has no shared pool, and a session that relies on it cannot be created. The
// first session that finds this out sets the flag, and from then on each session
// gets threads of its own, with the same settings.
std::atomic<bool> sessions_have_own_threads{false};

bool is_cpu_only(const std::vector<std::string>& providers) {
  return std::all_of(providers.begin(), providers.end(), [](const auto& name) { return name == kCpuProvider; });
}

// Appends one execution provider by its runtime name; the CPU provider is always there.
void append_provider(Ort::SessionOptions& options, const std::string& provider) {
  if (provider == kCpuProvider) return;
  if (provider == "CUDAExecutionProvider") {
    options.AppendExecutionProvider_CUDA(OrtCUDAProviderOptions{});
  } else if (provider == "TensorrtExecutionProvider") {
    options.AppendExecutionProvider_TensorRT(OrtTensorRTProviderOptions{});
  } else if (provider == "ROCMExecutionProvider") {
    options.AppendExecutionProvider_ROCM(OrtROCMProviderOptions{});
  } else if (provider == "OpenVINOExecutionProvider") {
    options.AppendExecutionProvider_OpenVINO_V2();
  } else if (provider == "CoreMLExecutionProvider") {
    options.AppendExecutionProvider("CoreML");
  } else if (provider == "DmlExecutionProvider") {
    options.AppendExecutionProvider("DML");
  } else {
    options.AppendExecutionProvider(provider);
  }
}

// Providers that ONNX Runtime loads from shared libraries beside its own: they are
// not among its available providers until they load, so only appending them tells.
bool is_shared_library_provider(const std::string& provider) {
  return provider == "CUDAExecutionProvider" || provider == "TensorrtExecutionProvider" ||
         provider == "ROCMExecutionProvider" || provider == "OpenVINOExecutionProvider";
}

bool is_unusable_model(const Ort::Exception& error) {
  const auto code = error.GetOrtErrorCode();
  return code == ORT_INVALID_PROTOBUF || code == ORT_INVALID_GRAPH || code == ORT_NO_MODEL;
}

void check_model_file(const std::string& model_path) {
  std::error_code error;
  const auto status = std::filesystem::status(base::path_from_utf8(model_path), error);
  if (!std::filesystem::exists(status)) throw std::runtime_error("model file '" + model_path + "' does not exist");
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error("model file '" + model_path + "' is not a regular file");
  }
}

struct OpenedSession {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> placed_on;
};

OpenedSession open_session(const std::string& model_path, const std::vector<std::string>& providers,
                           const InferenceThreads& threads) {
  check_model_file(model_path);
  // Appending a provider already logs through the environment, so it must exist first.
  Ort::Env& env = environment(threads);
  const auto available = Ort::GetAvailableProviders();
  for (const auto& provider : providers) {
    if (!is_shared_library_provider(provider) &&
        std::find(available.begin(), available.end(), provider) == available.end()) {
      throw Ort::Exception(
          "execution provider " + provider + " is not available in this runtime (available: " + join(available) + ")",
          ORT_INVALID_ARGUMENT);
    }
  }
  static std::atomic<std::uint64_t> sessions_opened{0};
  const std::string log_id = std::string(kSessionLogPrefix) + std::to_string(++sessions_opened);
  const auto options = [&](bool own_threads) {
    Ort::SessionOptions session_options;
    session_options.SetLogId(log_id.c_str());
    session_options.SetLogSeverityLevel(ORT_LOGGING_LEVEL_VERBOSE);
    session_options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
    session_options.DisableMemPattern();
    if (own_threads) {
      session_options.SetIntraOpNumThreads(intra_op_threads(threads));
      if (!threads.spinning) session_options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    } else {
      session_options.DisablePerSessionThreads();
    }
    for (const auto& provider : providers) append_provider(session_options, provider);
    return session_options;
  };
  const auto open = [&](bool own_threads) {
    OpenedSession opened{
        std::make_unique<Ort::Session>(env, base::path_from_utf8(model_path).c_str(), options(own_threads)), {}};
    opened.placed_on = placement_reports().take(log_id);
    return opened;
  };
  const RuntimeErrorCollector collector;
  try {
    if (sessions_have_own_threads.load()) return open(true);
    try {
      return open(false);
    } catch (const Ort::Exception&) {
      // Whatever else made it fail fails again here, with its own error.
      placement_reports().take(log_id);
      OpenedSession opened = open(true);
      sessions_have_own_threads.store(true);
      return opened;
    }
  } catch (const Ort::Exception& error) {
    placement_reports().take(log_id);
    if (is_unusable_model(error)) {
      throw std::runtime_error("model file '" + model_path + "' is not a valid ONNX model (" + error.what() + ")");
    }
    if (collector.errors().empty()) throw;
    // The exception only says that a library failed to load; the logged error says which and why.
    std::string cause(plain_message(error.what()));
    for (const auto& logged : collector.errors()) cause += " (" + logged + ")";
    throw Ort::Exception(std::move(cause), error.GetOrtErrorCode());
  }
}

// The notice of a fallback, on stderr as the runtime's own notice reads and as one log line.
void report_fallback(const std::string& failure, const std::string& model_path) {
  std::cerr << failure << "\nFalling back to ['" << kCpuProvider << "'] and retrying.\n";
  base::log().warn("model '{}' runs on {} instead: {}", model_path, kCpuProvider, failure);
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
  OpenedSession opened;
  try {
    opened = open_session(model_path, providers, threads);
    _state->on_cpu = is_cpu_only(providers);
  } catch (const Ort::Exception& error) {
    if (is_cpu_only(providers) || !is_provider_failure(error)) throw;
    report_fallback(std::string("EP Error ") + error.what() + " when using " + join(providers), model_path);
    opened = open_session(model_path, {kCpuProvider}, threads);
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
    OpenedSession cpu = open_session(_state->model_path, {kCpuProvider}, _state->threads);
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

int inference_threads(const InferenceThreads& threads) { return intra_op_threads(threads); }

std::shared_ptr<InferenceSession> create_inference_session(const std::string& model_path,
                                                           const std::vector<std::string>& providers,
                                                           const InferenceThreads& threads) {
  return std::make_shared<InferenceSession>(model_path, providers, threads);
}

namespace {

// A model of one Identity node on a float tensor of one element, serialised.
std::string identity_model() {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto& graph = *model.mutable_graph();
  graph.set_name("arena_shrink");
  onnx::NodeProto& node = *graph.add_node();
  node.set_op_type("Identity");
  node.add_input("x");
  node.add_output("y");
  const auto declare = [](onnx::ValueInfoProto& value, const char* name) {
    value.set_name(name);
    auto& tensor = *value.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(onnx::TensorProto::FLOAT);
    tensor.mutable_shape()->add_dim()->set_dim_value(1);
  };
  declare(*graph.add_input(), "x");
  declare(*graph.add_output(), "y");
  return model.SerializeAsString();
}

// Shrinks the shared CPU arena. The runtime shrinks an arena only at the end of
// a run whose options ask for it, and then frees each of the arena's regions
// that holds no tensor; it looks the arena up among the session's allocators,
// which with the environment's allocators is the shared one. The jobs' runs
// don't ask, since shrinking after every run fragments the heap while jobs
// follow one another: a run of the Identity model here does, on a session made
// on first use. Its input and output are buffers of its own, so the run takes
// nothing from the arena that would keep a region in use. 30 fresh 4K jobs over
// HTTP on the small models, then a pause: 396-406 MiB resident before,
// 382-393 MiB after.
class ArenaShrinker {
 public:
  void shrink() {
    std::lock_guard lock(_mutex);
    if (!_session) _session = open();
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    constexpr std::int64_t kShape[] = {1};
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory, &_input, 1, kShape, 1);
    Ort::Value output = Ort::Value::CreateTensor<float>(memory, &_output, 1, kShape, 1);
    const char* const input_name = "x";
    const char* const output_name = "y";
    _session->Run(_run_options, &input_name, &input, 1, &output_name, &output, 1);
  }

 private:
  static Ort::RunOptions shrinking_run_options() {
    Ort::RunOptions options;
    options.SetRunLogSeverityLevel(ORT_LOGGING_LEVEL_ERROR);
    options.AddConfigEntry(kOrtRunOptionsConfigEnableMemoryArenaShrinkage, "cpu:0");
    return options;
  }

  static std::unique_ptr<Ort::Session> open() {
    Ort::SessionOptions options;
    options.SetLogId("lumaris-arena-shrink");
    options.AddConfigEntry(kOrtSessionOptionsConfigUseEnvAllocators, "1");
    options.DisableMemPattern();
    // One element needs no pool of threads: the calling thread runs it, and no thread is started.
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(ORT_DISABLE_ALL);
    const std::string model = identity_model();
    // The environment exists: the arena to shrink was registered with it.
    return std::make_unique<Ort::Session>(environment({}), model.data(), model.size(), options);
  }

  std::mutex _mutex;  // guards the session and the buffers
  std::unique_ptr<Ort::Session> _session;
  const Ort::RunOptions _run_options = shrinking_run_options();
  float _input = 0.0f;
  float _output = 0.0f;
};

}  // namespace

void release_free_runtime_memory() {
  // Before any session the environment, and the arena with it, does not exist yet.
  if (!shared_arena_registered.load(std::memory_order_acquire)) return;
  try {
    // Never destroyed, like the environment that its session belongs to.
    static auto* const shrinker = new ArenaShrinker;
    shrinker->shrink();
  } catch (...) {
    // Memory given back saves memory, nothing more: the service goes on without it.
    base::log().warn("the models' shared memory arena was not shrunk: {}",
                     async_tasks::describe_failure(std::current_exception()));
  }
}

void enable_run_timing(bool enabled) { run_timing_enabled.store(enabled, std::memory_order_relaxed); }

std::chrono::nanoseconds counted_run_time() {
  return std::chrono::nanoseconds(counted_run_nanoseconds.load(std::memory_order_relaxed));
}

namespace {

// Fails with std::invalid_argument unless `shape` holds exactly `count` elements.
void check_tensor_shape(std::size_t count, std::span<const std::int64_t> shape) {
  std::int64_t elements = 1;
  for (const auto dim : shape) {
    if (dim < 0) throw std::invalid_argument("make_tensor: negative dimension " + std::to_string(dim));
    elements *= dim;
  }
  if (elements != static_cast<std::int64_t>(count)) {
    throw std::invalid_argument("make_tensor: " + std::to_string(count) + " values for a shape of " +
                                std::to_string(elements) + " elements");
  }
}

}  // namespace

Ort::Value make_tensor_view(std::span<const float> values, std::span<const std::int64_t> shape,
                            ONNXTensorElementDataType element_type) {
  if (element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return make_tensor(values, shape, element_type);
  check_tensor_shape(values.size(), shape);
  static const Ort::MemoryInfo memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The runtime takes a mutable pointer for every tensor but never writes an input.
  return Ort::Value::CreateTensor<float>(memory_info, const_cast<float*>(values.data()), values.size(), shape.data(),
                                         shape.size());
}

Ort::Value make_tensor(std::span<const float> values, std::span<const std::int64_t> shape,
                       ONNXTensorElementDataType element_type) {
  check_tensor_shape(values.size(), shape);
  Ort::AllocatorWithDefaultOptions allocator;
  auto tensor = Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), element_type);
  switch (element_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      std::copy(values.begin(), values.end(), tensor.GetTensorMutableData<float>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      std::transform(values.begin(), values.end(), tensor.GetTensorMutableData<Ort::Float16_t>(),
                     [](float value) { return Ort::Float16_t(value); });
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      std::transform(values.begin(), values.end(), tensor.GetTensorMutableData<double>(),
                     [](float value) { return static_cast<double>(value); });
      break;
    default:
      throw std::invalid_argument("make_tensor: unsupported element type " + std::to_string(element_type));
  }
  return tensor;
}

std::vector<std::int64_t> tensor_shape(const Ort::Value& tensor) {
  return tensor.GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<float> tensor_to_floats(const Ort::Value& tensor) {
  const auto info = tensor.GetTensorTypeAndShapeInfo();
  const std::size_t count = info.GetElementCount();
  std::vector<float> floats(count);
  const auto convert = [&](const auto* data) {
    std::transform(data, data + count, floats.begin(), [](auto value) { return static_cast<float>(value); });
  };
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      convert(tensor.GetTensorData<float>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      convert(tensor.GetTensorData<Ort::Float16_t>());
      break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      convert(tensor.GetTensorData<double>());
      break;
    default:
      throw std::invalid_argument("tensor_to_floats: unsupported element type " +
                                  std::to_string(info.GetElementType()));
  }
  return floats;
}

namespace {

std::size_t element_size(int element_type) {
  switch (element_type) {
    case onnx::TensorProto::FLOAT:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::UINT32:
      return 4;
    case onnx::TensorProto::DOUBLE:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT64:
      return 8;
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::UINT16:
      return 2;
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::BOOL:
      return 1;
    default:
      throw std::invalid_argument("unsupported tensor element type " + std::to_string(element_type));
  }
}

template <typename Stored, typename Field>
void store_elements(const Field& field, std::size_t size, std::vector<std::byte>& data) {
  data.resize(static_cast<std::size_t>(field.size()) * size);
  for (int i = 0; i < field.size(); ++i) {
    const auto value = static_cast<Stored>(field.Get(i));
    std::memcpy(data.data() + static_cast<std::size_t>(i) * size, &value, size);
  }
}

// The elements of a tensor kept in its typed field, as little-endian bytes.
std::vector<std::byte> typed_field_bytes(const onnx::TensorProto& tensor, std::size_t size) {
  std::vector<std::byte> data;
  switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT:
      store_elements<float>(tensor.float_data(), size, data);
      break;
    case onnx::TensorProto::DOUBLE:
      store_elements<double>(tensor.double_data(), size, data);
      break;
    case onnx::TensorProto::INT64:
      store_elements<std::int64_t>(tensor.int64_data(), size, data);
      break;
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::UINT64:
      store_elements<std::uint64_t>(tensor.uint64_data(), size, data);
      break;
    default:
      // The narrower types, float16 and bfloat16 keep their bits in the low part of int32_data.
      store_elements<std::int32_t>(tensor.int32_data(), size, data);
      break;
  }
  return data;
}

std::vector<std::byte> external_bytes(const onnx::TensorProto& tensor, const std::filesystem::path& folder) {
  std::string location;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  for (const auto& entry : tensor.external_data()) {
    if (entry.key() == "location") location = entry.value();
    if (entry.key() == "offset") offset = std::stoull(entry.value());
    if (entry.key() == "length") length = std::stoull(entry.value());
  }
  const std::filesystem::path relative = base::path_from_utf8(location);
  if (location.empty() || relative.is_absolute()) {
    throw std::invalid_argument("tensor " + tensor.name() + " has no valid external data location '" + location + "'");
  }
  const auto path = folder / relative;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("cannot open external data file " + base::utf8_of(path));
  const auto file_size = static_cast<std::uint64_t>(file.tellg());
  if (offset > file_size || (length && *length > file_size - offset)) {
    throw std::runtime_error("external data of tensor " + tensor.name() + " lies beyond the end of " +
                             base::utf8_of(path));
  }
  std::vector<std::byte> data(length.value_or(file_size - offset));
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    throw std::runtime_error("cannot read external data file " + base::utf8_of(path));
  }
  return data;
}

ModelArray decode_tensor(const onnx::TensorProto& tensor, const std::filesystem::path& folder) {
  ModelArray array;
  array.element_type = tensor.data_type();
  array.shape.assign(tensor.dims().begin(), tensor.dims().end());
  const std::size_t size = element_size(array.element_type);
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    array.data = external_bytes(tensor, folder);
  } else if (tensor.has_raw_data()) {
    const auto& raw = tensor.raw_data();
    array.data.resize(raw.size());
    std::memcpy(array.data.data(), raw.data(), raw.size());
  } else {
    array.data = typed_field_bytes(tensor, size);
  }
  if (array.data.size() != array.element_count() * size) {
    throw std::runtime_error("tensor " + tensor.name() + " holds " + std::to_string(array.data.size()) +
                             " bytes, its shape needs " + std::to_string(array.element_count() * size));
  }
  return array;
}

std::shared_ptr<const ModelArray> read_last_initializer(const std::string& model_path) {
  check_model_file(model_path);
  std::ifstream file(base::path_from_utf8(model_path), std::ios::binary);
  if (!file) throw std::runtime_error("model file '" + model_path + "' cannot be read");
  google::protobuf::io::IstreamInputStream stream(&file);
  google::protobuf::io::CodedInputStream input(&stream);
  // Models of several hundred MB exceed protobuf's default message size limit.
  input.SetTotalBytesLimit(INT_MAX);
  onnx::ModelProto model;
  if (!model.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    throw std::runtime_error("model file '" + model_path + "' is not a valid ONNX model (protobuf parsing failed)");
  }
  const auto& initializers = model.graph().initializer();
  if (initializers.empty()) throw std::runtime_error("model file '" + model_path + "' has no initializers");
  const auto folder = base::path_from_utf8(model_path).parent_path();
  return std::make_shared<const ModelArray>(decode_tensor(initializers[initializers.size() - 1], folder));
}

template <typename Element>
void widen(const std::vector<std::byte>& data, std::vector<float>& floats) {
  for (std::size_t i = 0; i < floats.size(); ++i) {
    Element value;
    std::memcpy(&value, data.data() + i * sizeof(Element), sizeof(Element));
    floats[i] = static_cast<float>(value);
  }
}

}  // namespace

std::size_t ModelArray::element_count() const {
  std::size_t count = 1;
  for (const auto dim : shape) count *= static_cast<std::size_t>(dim);
  return count;
}

std::vector<float> ModelArray::to_floats() const {
  std::vector<float> floats(element_count());
  switch (element_type) {
    case onnx::TensorProto::FLOAT:
      widen<float>(data, floats);
      break;
    case onnx::TensorProto::FLOAT16:
      widen<Ort::Float16_t>(data, floats);
      break;
    case onnx::TensorProto::BFLOAT16:
      widen<Ort::BFloat16_t>(data, floats);
      break;
    case onnx::TensorProto::DOUBLE:
      widen<double>(data, floats);
      break;
    case onnx::TensorProto::INT8:
      widen<std::int8_t>(data, floats);
      break;
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::BOOL:
      widen<std::uint8_t>(data, floats);
      break;
    case onnx::TensorProto::INT16:
      widen<std::int16_t>(data, floats);
      break;
    case onnx::TensorProto::UINT16:
      widen<std::uint16_t>(data, floats);
      break;
    case onnx::TensorProto::INT32:
      widen<std::int32_t>(data, floats);
      break;
    case onnx::TensorProto::UINT32:
      widen<std::uint32_t>(data, floats);
      break;
    case onnx::TensorProto::INT64:
      widen<std::int64_t>(data, floats);
      break;
    case onnx::TensorProto::UINT64:
      widen<std::uint64_t>(data, floats);
      break;
    default:
      throw std::invalid_argument("ModelArray: unsupported element type " + std::to_string(element_type));
  }
  return floats;
}

std::shared_ptr<const ModelArray> load_last_initializer(const std::string& model_path) {
  static base::Memo<std::string, std::shared_ptr<const ModelArray>> memo;
  return memo.get_or_compute(model_path, [&] { return read_last_initializer(model_path); });
}

}  // namespace pelora
