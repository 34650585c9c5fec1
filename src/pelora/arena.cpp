#include <onnxruntime_run_options_config_keys.h>
#include <onnxruntime_session_options_config_keys.h>

#include <memory>
#include <mutex>

#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "pelora/inference.hpp"
#include "pelora/runtime.hpp"

namespace pelora {
namespace {

// A model of one Identity node on a float tensor of one element, "x" to "y"
// (opset 13), as ONNX's protobuf encoding writes it.
constexpr unsigned char kIdentityModel[] = {
    0x08, 0x08, 0x3a, 0x42, 0x0a, 0x10, 0x0a, 0x01, 0x78, 0x12, 0x01, 0x79, 0x22, 0x08, 0x49, 0x64, 0x65, 0x6e, 0x74,
    0x69, 0x74, 0x79, 0x12, 0x0c, 0x61, 0x72, 0x65, 0x6e, 0x61, 0x5f, 0x73, 0x68, 0x72, 0x69, 0x6e, 0x6b, 0x5a, 0x0f,
    0x0a, 0x01, 0x78, 0x12, 0x0a, 0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x62, 0x0f, 0x0a, 0x01,
    0x79, 0x12, 0x0a, 0x0a, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0a, 0x02, 0x08, 0x01, 0x42, 0x02, 0x10, 0x0d};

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
    // The environment exists: the arena to shrink was registered with it.
    return std::make_unique<Ort::Session>(runtime::environment({}), kIdentityModel, sizeof kIdentityModel, options);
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
  if (!runtime::shared_arena_registered()) return;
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

}  // namespace pelora
