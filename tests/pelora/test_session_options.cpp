#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pelora/inference.hpp"
#include "test_models.hpp"

namespace {

namespace fs = std::filesystem;
using pelora::Feeds;

std::string model_path(const std::string& name) { return (fs::path(LUMARIS_TEST_MODELS_DIR) / name).string(); }

// Restricts the calling thread, and the threads it starts later, to its first `count` allowed CPUs.
void keep_first_cpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &fewer);
      ++kept;
    }
  }
  sched_setaffinity(0, sizeof fewer, &fewer);
}

int available_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  return CPU_COUNT(&cpus);
}

int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The thread count once threads that were joined have also left /proc, which
// they may do a moment after their join returned.
int settled_thread_count() {
  int count = thread_count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int now = thread_count();
    if (now == count) break;
    count = now;
  }
  return count;
}

// The threads that creating a session on the test embedder starts and keeps.
int threads_started_by_a_session(const pelora::InferenceThreads& threads) {
  const int before = settled_thread_count();
  const auto session =
      pelora::create_inference_session(model_path(test_models::kEmbedderFile), {"CPUExecutionProvider"}, threads);
  return thread_count() - before;
}

struct Input {
  std::string name;
  std::vector<std::int64_t> shape;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
};

struct ModelCase {
  std::string file;
  std::vector<Input> inputs;
};

std::vector<float> random_values(const std::vector<std::int64_t>& shape, std::uint32_t seed) {
  std::size_t count = 1;
  for (const auto dim : shape) count *= static_cast<std::size_t>(dim);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (auto& v : values) v = value(engine);
  return values;
}

// The bytes of every output of the model on fixed pseudo-random inputs.
std::vector<std::vector<std::byte>> output_bytes(const ModelCase& model,
                                                 const std::function<std::vector<Ort::Value>(Feeds&)>& run) {
  Feeds feeds;
  for (std::size_t i = 0; i < model.inputs.size(); ++i) {
    const auto& input = model.inputs[i];
    feeds.emplace_back(input.name, pelora::make_tensor(random_values(input.shape, 11 + static_cast<std::uint32_t>(i)),
                                                       input.shape, input.type));
  }
  std::vector<std::vector<std::byte>> outputs;
  for (const auto& output : run(feeds)) {
    const auto info = output.GetTensorTypeAndShapeInfo();
    const auto* data = static_cast<const std::byte*>(output.GetTensorRawData());
    const std::size_t size = info.GetElementCount() * sizeof(float);
    outputs.emplace_back(data, data + size);
  }
  return outputs;
}

// What a session with the runtime's default options computes.
std::vector<std::vector<std::byte>> default_session_outputs(const ModelCase& model) {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "test_session_options");
  Ort::Session session(env, model_path(model.file).c_str(), Ort::SessionOptions{});
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> output_names;
  for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
    output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  return output_bytes(model, [&](Feeds& feeds) {
    std::vector<const char*> inputs, outputs;
    std::vector<Ort::Value> tensors;
    for (auto& [name, value] : feeds) {
      inputs.push_back(name.c_str());
      tensors.push_back(std::move(value));
    }
    for (const auto& name : output_names) outputs.push_back(name.c_str());
    return session.Run(Ort::RunOptions{nullptr}, inputs.data(), tensors.data(), tensors.size(), outputs.data(),
                       outputs.size());
  });
}

// The file and the size of its image input.
std::string label(const ModelCase& model) {
  for (const auto& input : model.inputs) {
    if (input.shape.size() == 4) {
      return model.file + " at " + std::to_string(input.shape[3]) + "x" + std::to_string(input.shape[2]);
    }
  }
  return model.file;
}

const std::vector<ModelCase>& light_models() {
  static const std::vector<ModelCase> models = {
      {test_models::kDetectorFile, {{"input", {1, 3, 640, 640}}}},
      {test_models::kDetectorFile, {{"input", {1, 3, 96, 160}}}},
      {test_models::kEmbedderFile, {{"input", {1, 3, 112, 112}}}},
      {test_models::kSwapperFile, {{"target", {1, 3, 128, 128}}, {"source", {1, 512}}}},
      {test_models::kSwapperSourceFirstFile, {{"source", {1, 512}}, {"target", {1, 3, 128, 128}}}},
      {test_models::kEnhancerFile, {{"input", {1, 3, 512, 512}}}},
      {test_models::kEnhancerWeightFile,
       {{"input", {1, 3, 512, 512}}, {"weight", {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE}}},
  };
  return models;
}

TEST(SessionOptions, GiveTheOutputsOfTheRuntimeDefaultsBitForBit) {
  // The thread count is what the options change most; any count must compute the same.
  for (const long long threads : {0LL, 1LL}) {
    for (const auto& model : light_models()) {
      SCOPED_TRACE(label(model) + ", threads " + std::to_string(threads));
      const auto session =
          pelora::create_inference_session(model_path(model.file), {"CPUExecutionProvider"}, {.count = threads});
      const auto actual = output_bytes(model, [&](Feeds& feeds) { return session->run(feeds); });
      const auto expected = default_session_outputs(model);
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_TRUE(actual[i] == expected[i]) << "output " << i;
    }
  }
}

// The threads that the first session of a new process, made with `threads`,
// starts, or -1 when the second session there starts other than `second_starts`.
// The process reports the count as its exit code and says on its error stream
// what it saw. Each case needs a new process: the runtime's environment, and with
// it the shared pool, is made once.
int threads_of_the_first_session_in_a_new_process(const std::string& name, const pelora::InferenceThreads& threads,
                                                  const std::function<void()>& set_up, int second_starts = 0) {
  int started = -1;
  EXPECT_EXIT(
      {
        set_up();
        const int started_first = threads_started_by_a_session(threads);
        const int started_second = threads_started_by_a_session(threads);
        std::fprintf(stderr, "%s: the first session started %d threads, the second %d\n", name.c_str(), started_first,
                     started_second);
        std::exit(started_second == second_starts ? std::clamp(started_first, 0, 254) : 255);
      },
      [&started](int status) {
        if (WIFEXITED(status)) started = WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
        return WIFEXITED(status);
      },
      "")
      << name;
  return started;
}

TEST(SessionOptions, IntraOpThreadsFollowTheSettingOrTheCpusOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int cpus = available_cpus();
  const auto nothing_else = [] {};
  // With one intra-op thread the pool starts none, since the calling thread is that
  // one; what the first session starts then is the runtime's own helpers, whose
  // number differs between machines. Every other count adds its threads but the
  // calling one to those, and later sessions start none.
  const int helpers = threads_of_the_first_session_in_a_new_process("one thread", {.count = 1}, nothing_else);
  EXPECT_GE(helpers, 0) << "a second session started threads";
  struct Case {
    long long setting;
    int expected_threads;  // intra-op threads; the calling thread is one of them
  };
  const std::vector<Case> cases = {{0, cpus}, {3, 3}, {2, 2}, {-4, cpus}};
  for (const auto& [setting, expected_threads] : cases) {
    const std::string name = "threads " + std::to_string(setting);
    EXPECT_EQ(threads_of_the_first_session_in_a_new_process(name, {.count = setting}, nothing_else),
              helpers + expected_threads - 1)
        << name;
  }
  if (cpus >= 2) {
    const auto one_cpu = [] { keep_first_cpus(1); };
    EXPECT_EQ(threads_of_the_first_session_in_a_new_process("a process limited to one CPU", {}, one_cpu), helpers);
  }
}

TEST(SessionOptions, SessionsGetThreadsOfTheirOwnWhereAnotherEnvironmentCameFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Made before any session of ours, this environment has no shared pool; it lives on in the process.
  const auto other_environment_first = [] { static Ort::Env other(ORT_LOGGING_LEVEL_ERROR, "made first"); };
  // Each session starts its own intra-op threads but the calling one.
  EXPECT_EQ(threads_of_the_first_session_in_a_new_process("3 threads", {.count = 3}, other_environment_first, 2), 2);
  EXPECT_EQ(threads_of_the_first_session_in_a_new_process("1 thread", {.count = 1}, other_environment_first, 0), 0);
}

TEST(SessionOptions, RunTimingCountsOnlyWhileEnabled) {
  const auto session = pelora::create_inference_session(model_path(test_models::kEnhancerFile));
  const ModelCase model = light_models()[5];
  const auto run = [&] { output_bytes(model, [&](Feeds& feeds) { return session->run(feeds); }); };

  pelora::enable_run_timing(false);
  const auto before = pelora::counted_run_time();
  run();
  EXPECT_EQ(pelora::counted_run_time(), before) << "nothing is counted while timing is off";

  pelora::enable_run_timing(true);
  const auto start = std::chrono::steady_clock::now();
  run();
  const auto wall = std::chrono::steady_clock::now() - start;
  pelora::enable_run_timing(false);
  const auto counted = pelora::counted_run_time() - before;
  EXPECT_GT(counted.count(), 0) << "a timed run is counted";
  EXPECT_LE(counted, wall) << "only the time inside the run is counted";
}

}  // namespace
