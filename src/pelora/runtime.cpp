#include "pelora/runtime.hpp"

#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"
#include "base/platform.hpp"

namespace pelora::runtime {
namespace {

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
std::atomic<bool> arena_registered{false};

// The runtime keeps one environment per process: one made elsewhere before ours
// has no shared pool, and a session that relies on it cannot be created. The
// first session that finds this out sets the flag, and from then on each session
// gets threads of its own, with the same settings.
std::atomic<bool> sessions_have_own_threads{
    false};  // Appends one execution provider by its runtime name; the CPU provider is always there.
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

}  // namespace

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
      arena_registered.store(true, std::memory_order_release);
    } catch (const Ort::Exception& error) {
      // An environment made elsewhere first may hold one already; sessions then use it or their own.
      base::log().debug("the shared CPU memory arena was not registered: {}", error.what());
    }
    return made;
  }();
  return *env;
}

bool shared_arena_registered() { return arena_registered.load(std::memory_order_acquire); }

bool is_cpu_only(const std::vector<std::string>& providers) {
  return std::all_of(providers.begin(), providers.end(), [](const auto& name) { return name == kCpuProvider; });
}

void check_model_file(const std::string& model_path) {
  std::error_code error;
  const auto status = std::filesystem::status(base::path_from_utf8(model_path), error);
  if (!std::filesystem::exists(status)) throw std::runtime_error("model file '" + model_path + "' does not exist");
  if (!std::filesystem::is_regular_file(status)) {
    throw std::runtime_error("model file '" + model_path + "' is not a regular file");
  }
}

OpenedSession open_session(const std::string& model_path, const std::vector<std::string>& providers,
                           const InferenceThreads& threads) {
  check_model_file(model_path);
  // Appending a provider already logs through the environment, so it must exist first.
  Ort::Env& env = environment(threads);
  const auto available = Ort::GetAvailableProviders();
  for (const auto& provider : providers) {
    if (!is_shared_library_provider(provider) &&
        std::find(available.begin(), available.end(), provider) == available.end()) {
      throw Ort::Exception("execution provider " + provider +
                               " is not available in this runtime (available: " + provider_list(available) + ")",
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
    opened.placed_on = take_placement(log_id);
    return opened;
  };
  const RuntimeErrorCollector collector;
  try {
    if (sessions_have_own_threads.load()) return open(true);
    try {
      return open(false);
    } catch (const Ort::Exception&) {
      // Whatever else made it fail fails again here, with its own error.
      take_placement(log_id);
      OpenedSession opened = open(true);
      sessions_have_own_threads.store(true);
      return opened;
    }
  } catch (const Ort::Exception& error) {
    take_placement(log_id);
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
}  // namespace pelora::runtime

namespace pelora {

int inference_threads(const InferenceThreads& threads) { return runtime::intra_op_threads(threads); }

}  // namespace pelora
