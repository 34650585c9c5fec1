// Measures ONNX Runtime session options on the four face models: intra-op
// threads (1, 2, 4, 8, 15, the process's and the machine's CPUs, without
// spinning as the service runs them), one thread pool of the process's CPUs
// shared by all sessions, graph optimisation level, memory pattern, CPU arena
// and spinning, each against the runtime's defaults, and the options that
// create_inference_session uses. The variants take turns run by run, so that a
// change in the machine's load reaches all of them alike. Prints the median and
// lowest run time per model and option set, the sum of the medians, the CPUs the
// runs kept busy (processor time over wall time, which shows threads that leave
// a taskset mask) and the median time of the four run in turn, as a job runs
// them; run it once as it is and once under `taskset -c 0,1`.
//
// The runtime keeps one environment per process, made by whoever comes first: it
// is made here, with the shared pool, before any session.
//
// Usage: bench_session_options [--models DIR] [--runs N] [--threads-only] [--json FILE]
//   --models        folder with the four model files (default: the heavy test models)
//   --runs          timed runs per model and option set after three warm-up runs (default 15)
//   --threads-only  only the thread counts, the shared pool and create_inference_session

#include <onnxruntime_cxx_api.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "pelora/inference.hpp"

namespace {

namespace fs = std::filesystem;

struct ModelInput {
  std::string name;
  std::vector<std::int64_t> shape;
  float low, high;  // range of the values fed
};

struct Model {
  std::string file;
  std::vector<ModelInput> inputs;
};

const std::vector<Model> kModels = {
    {"scrfd_2.5g.onnx", {{"input", {1, 3, 640, 640}, -1.0f, 1.0f}}},
    {"arcface_w600k_r50.onnx", {{"input", {1, 3, 112, 112}, -1.0f, 1.0f}}},
    {"inswapper_128_fp16.onnx", {{"target", {1, 3, 128, 128}, 0.0f, 1.0f}, {"source", {1, 512}, -0.1f, 0.1f}}},
    {"gfpgan_1.4.onnx", {{"input", {1, 3, 512, 512}, -1.0f, 1.0f}}},
};

struct Variant {
  std::string name;
  std::function<void(Ort::SessionOptions&)> configure;  // empty: the session of create_inference_session
};

// The thread counts measured: 1, 2, 4, 8, 15, the process's CPUs and the machine's.
std::vector<int> thread_counts(int cpus, int machine_cpus) {
  std::vector<int> counts = {1, 2, 4, 8, 15, cpus, machine_cpus};
  std::sort(counts.begin(), counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

std::string threads_name(int count, int cpus, int machine_cpus) {
  std::string name = "threads " + std::to_string(count);
  if (count == cpus) return name + " (the process's CPUs)";
  if (count == machine_cpus) return name + " (the machine's CPUs)";
  return name;
}

std::vector<Variant> variants(int cpus, int machine_cpus, bool threads_only) {
  const auto threads = [](int count) {
    return [count](Ort::SessionOptions& options) {
      options.SetIntraOpNumThreads(count);
      options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    };
  };
  const auto with_cpus = [cpus](std::function<void(Ort::SessionOptions&)> more) {
    return [cpus, more](Ort::SessionOptions& options) {
      options.SetIntraOpNumThreads(cpus);
      more(options);
    };
  };
  // Threads that spin after their run would take the CPUs from the next variant's
  // run, so the spinning variants are left out of a thread-count comparison.
  std::vector<Variant> list;
  for (const int count : thread_counts(cpus, machine_cpus)) {
    list.push_back({threads_name(count, cpus, machine_cpus) + ", no spinning", threads(count)});
  }
  list.push_back({"create_inference_session", {}});
  if (threads_only) return list;
  list.push_back({"runtime defaults", [](Ort::SessionOptions&) {}});
  const std::string all = "threads " + std::to_string(cpus);
  list.push_back({all, [cpus](Ort::SessionOptions& options) { options.SetIntraOpNumThreads(cpus); }});
  const std::pair<const char*, GraphOptimizationLevel> levels[] = {
      {"no graph optimisation", ORT_DISABLE_ALL},
      {"basic graph optimisation", ORT_ENABLE_BASIC},
      {"extended graph optimisation", ORT_ENABLE_EXTENDED}};
  for (const auto& [name, level] : levels) {
    list.push_back({all + ", " + name,
                    with_cpus([level](Ort::SessionOptions& options) { options.SetGraphOptimizationLevel(level); })});
  }
  list.push_back({all + ", no memory pattern", with_cpus([](Ort::SessionOptions& o) { o.DisableMemPattern(); })});
  list.push_back({all + ", no CPU arena", with_cpus([](Ort::SessionOptions& o) { o.DisableCpuMemArena(); })});
  return list;
}

// Sessions without threads of their own, on the environment's shared pool.
Variant shared_pool_variant(int threads) {
  return {"shared pool of " + std::to_string(threads) + " threads, no spinning",
          [](Ort::SessionOptions& options) { options.DisablePerSessionThreads(); }};
}

// The process's runtime environment, with a shared pool of `shared_pool_threads`
// threads that do not spin; the first call makes it.
Ort::Env& environment(int shared_pool_threads) {
  static Ort::Env env = [&] {
    Ort::ThreadingOptions threading;
    threading.SetGlobalIntraOpNumThreads(shared_pool_threads);
    threading.SetGlobalInterOpNumThreads(1);
    threading.SetGlobalSpinControl(0);
    return Ort::Env(threading, ORT_LOGGING_LEVEL_ERROR, "bench_session_options");
  }();
  return env;
}

// The values of one input, the same for every option set.
std::vector<float> input_values(const ModelInput& input, std::uint32_t seed) {
  std::size_t count = 1;
  for (const auto dim : input.shape) count *= static_cast<std::size_t>(dim);
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> value(input.low, input.high);
  std::vector<float> values(count);
  for (auto& v : values) v = value(engine);
  return values;
}

// Processor time of the whole process (all threads), in ms.
double processor_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

nlohmann::json summary_json(const bench::Summary& summary) {
  return {{"median_ms", summary.median}, {"low_ms", summary.low}, {"high_ms", summary.high}};
}

// One model's session with its inputs, ready to run: through
// create_inference_session, or a bare runtime session with the variant's options.
class ModelRunner {
 public:
  ModelRunner(const Model& model, const fs::path& folder, const Variant& variant) {
    const std::string path = (folder / model.file).string();
    std::vector<std::vector<float>> values;
    for (std::size_t i = 0; i < model.inputs.size(); ++i) {
      values.push_back(input_values(model.inputs[i], 7 + static_cast<std::uint32_t>(i)));
    }
    if (!variant.configure) {
      session_ = pelora::create_inference_session(path);
      const auto& names = session_->input_names();
      for (std::size_t i = 0; i < model.inputs.size(); ++i) {
        const auto index =
            static_cast<std::size_t>(std::find(names.begin(), names.end(), model.inputs[i].name) - names.begin());
        feeds_.emplace_back(model.inputs[i].name,
                            pelora::make_tensor(values[i], model.inputs[i].shape, session_->input_element_type(index)));
      }
      return;
    }
    Ort::SessionOptions options;
    variant.configure(options);
    bare_ = std::make_unique<Ort::Session>(environment(0), path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < bare_->GetInputCount(); ++i) {
      input_names_.emplace_back(bare_->GetInputNameAllocated(i, allocator).get());
      const auto type = bare_->GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetElementType();
      for (std::size_t k = 0; k < model.inputs.size(); ++k) {
        if (model.inputs[k].name == input_names_.back()) {
          tensors_.push_back(pelora::make_tensor(values[k], model.inputs[k].shape, type));
        }
      }
    }
    for (std::size_t i = 0; i < bare_->GetOutputCount(); ++i) {
      output_names_.emplace_back(bare_->GetOutputNameAllocated(i, allocator).get());
    }
  }

  void run() {
    if (session_) {
      session_->run(feeds_);
      return;
    }
    std::vector<const char*> inputs, outputs;
    for (const auto& name : input_names_) inputs.push_back(name.c_str());
    for (const auto& name : output_names_) outputs.push_back(name.c_str());
    bare_->Run(Ort::RunOptions{nullptr}, inputs.data(), tensors_.data(), tensors_.size(), outputs.data(),
               outputs.size());
  }

 private:
  std::shared_ptr<pelora::InferenceSession> session_;
  pelora::Feeds feeds_;
  std::unique_ptr<Ort::Session> bare_;
  std::vector<std::string> input_names_, output_names_;
  std::vector<Ort::Value> tensors_;
};

// The samples of one variant: per model and for the four in turn.
struct VariantSamples {
  Variant variant;
  std::vector<std::unique_ptr<ModelRunner>> runners;
  std::vector<std::vector<double>> wall;  // ms per run, per model
  std::vector<double> processor;          // processor ms of the timed runs, per model
  std::vector<double> in_turn;            // ms per round of the four
};

// Times `run` once: wall ms, and adds its processor time to `processor`.
double timed(const std::function<void()>& run, double& processor) {
  const double processor_before = processor_ms();
  const auto start = bench::Clock::now();
  run();
  const double wall = bench::milliseconds_since(start);
  processor += processor_ms() - processor_before;
  return wall;
}

// Prints a variant's row and returns it for the report.
nlohmann::json report_row(const VariantSamples& samples) {
  std::printf("%-48s", samples.variant.name.c_str());
  double sum = 0, busy = 0;
  nlohmann::json row = {{"name", samples.variant.name}};
  for (std::size_t i = 0; i < kModels.size(); ++i) {
    const bench::Summary summary = bench::summarise(samples.wall[i]);
    double wall = 0;
    for (const double sample : samples.wall[i]) wall += sample;
    sum += summary.median;
    busy += samples.processor[i] / wall * summary.median;
    char cell[64];
    std::snprintf(cell, sizeof cell, "%.2f (%.2f-%.2f)", summary.median, summary.low, summary.high);
    std::printf(" %24s", cell);
    row[kModels[i].file] = summary_json(summary);
  }
  const bench::Summary in_turn = bench::summarise(samples.in_turn);
  std::printf(" %9.2f %9.1f %9.2f %9.2f\n", sum, busy / sum, in_turn.median, in_turn.low);
  row["sum_ms"] = sum;
  row["cpus_busy"] = busy / sum;
  row["in_turn_ms"] = summary_json(in_turn);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = LUMARIS_HEAVY_TEST_MODELS_DIR;
  int runs = 15;
  bool threads_only = false;
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--models" && i + 1 < argc) {
      folder = argv[++i];
    } else if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--threads-only") {
      threads_only = true;
    } else if (argument == "--json" && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      std::cerr << "usage: bench_session_options [--models DIR] [--runs N] [--threads-only] [--json FILE]\n";
      return 2;
    }
  }
  try {
    std::vector<std::string> files;
    for (const auto& model : kModels) files.push_back(model.file);
    bench::model_folder(folder, files,
                        folder == LUMARIS_HEAVY_TEST_MODELS_DIR
                            ? "build the target lumaris_heavy_test_models first, or give --models"
                            : "");
    const int cpus = bench::available_cpus();
    const int machine_cpus = static_cast<int>(std::thread::hardware_concurrency());
    environment(cpus);
    std::printf(
        "Session options on %s, ONNX Runtime %s, %d CPUs available, load average %s, median of %d runs in ms "
        "(lowest-highest), variants taking turns\n\n",
        folder.c_str(), Ort::GetVersionString().c_str(), cpus, bench::load_average().c_str(), runs);

    std::vector<VariantSamples> all;
    std::vector<Variant> list = variants(cpus, machine_cpus, threads_only);
    list.push_back(shared_pool_variant(cpus));
    for (auto& variant : list) {
      VariantSamples samples{
          variant, {}, std::vector<std::vector<double>>(kModels.size()), std::vector<double>(kModels.size()), {}};
      for (const auto& model : kModels)
        samples.runners.push_back(std::make_unique<ModelRunner>(model, folder, variant));
      for (auto& runner : samples.runners) {
        for (int warm_up = 0; warm_up < 3; ++warm_up) runner->run();
      }
      all.push_back(std::move(samples));
    }
    double ignored = 0;
    for (int round = 0; round < runs; ++round) {
      for (auto& samples : all) {
        for (std::size_t i = 0; i < kModels.size(); ++i) {
          samples.wall[i].push_back(timed([&] { samples.runners[i]->run(); }, samples.processor[i]));
        }
        // The four in turn, as a job runs them: what one session's threads leave to the next.
        samples.in_turn.push_back(timed(
            [&] {
              for (auto& runner : samples.runners) runner->run();
            },
            ignored));
      }
    }

    std::printf("%-48s", "options");
    for (const auto& model : kModels) std::printf(" %24s", model.file.c_str());
    std::printf(" %9s %9s %9s %9s\n", "sum", "CPUs busy", "in turn", "lowest");
    nlohmann::json report = {{"models", folder.string()},
                             {"cpus", cpus},
                             {"load_average", bench::load_average()},
                             {"runs", runs},
                             {"variants", nlohmann::json::array()}};
    for (const auto& samples : all) report["variants"].push_back(report_row(samples));
    std::printf("\nload average at the end %s\n", bench::load_average().c_str());
    if (!json_path.empty()) std::ofstream(json_path) << report.dump(2) << '\n';
  } catch (const std::exception& error) {
    std::cerr << "bench_session_options: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
