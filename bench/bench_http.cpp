// Drives the running service over HTTP on loopback: starts the real
// lumaris-server on a free port of 127.0.0.1 with a models folder, loads the
// models, swaps one generated pair once, then repeats the same pair (every
// answer after the first comes from the job memo) and asks for the status.
// Prints requests per second and the latency percentiles of each kind of
// request, as the client sees them (connection set-up included: the service
// closes every connection after its answer); a bad POST /task shows what the
// route costs without the task machinery. GET /status is measured again beside
// 100 idle connections and while swaps of new pairs run one after another.
// With --fresh-jobs, then swaps that many new 3840x2160 JPEG inputs one after
// another, as a user working through a folder of photos does, on a new service
// each time: with one face image for all, then with a new one each; prints the
// service's resident memory and the pages it touched anew every 10 jobs, and its
// resident memory again once it has had no job for 3 seconds.
//
// Usage: bench_http [--heavy | --models DIR] [--requests N] [--fresh-jobs N] [--json FILE]
//   --heavy     the heavy test models (build the target lumaris_heavy_test_models)
//   --models    a folder with the four model files (default: the light test models)
//   --requests  requests of each repeated kind, 1 ... 10000 (default 500)
//   --fresh-jobs  new 4K pairs to swap at the end, 0 ... 1000 (default 0)

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.hpp"
#include "bench_support.hpp"
#include "testing/server_process.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path models = LUMARIS_TEST_MODELS_DIR;
  int requests = 500;
  int fresh_jobs = 0;
  std::string json_path;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--heavy") {
      options.models = LUMARIS_HEAVY_TEST_MODELS_DIR;
    } else if (argument == "--models" && has_value) {
      options.models = argv[++i];
    } else if (argument == "--requests" && has_value) {
      options.requests = std::clamp(std::stoi(argv[++i]), 1, 10000);
    } else if (argument == "--fresh-jobs" && has_value) {
      options.fresh_jobs = std::clamp(std::stoi(argv[++i]), 0, 1000);
    } else if (argument == "--json" && has_value) {
      options.json_path = argv[++i];
    } else {
      throw std::invalid_argument(
          "usage: bench_http [--heavy | --models DIR] [--requests N] [--fresh-jobs N] [--json FILE]");
    }
  }
  return options;
}

// Latencies of one kind of request, in ms, and the wall time they took together.
struct Series {
  std::string name;
  std::vector<double> latencies;
  double wall_ms = 0;
};

// Sends `count` requests one after the other; each must answer with `expected` in its body.
Series measure(const std::string& name, int count, const std::function<httplib::Result(int)>& request,
               const std::string& expected) {
  Series series{name};
  const auto start = bench::Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto sent = bench::Clock::now();
    const httplib::Result answer = request(i);
    series.latencies.push_back(bench::milliseconds_since(sent));
    if (!answer || answer->body.find(expected) == std::string::npos) {
      throw std::runtime_error(
          name + ": request " + std::to_string(i) + " answered " +
          (answer ? std::to_string(answer->status) + " " + answer->body : httplib::to_string(answer.error())));
    }
  }
  series.wall_ms = bench::milliseconds_since(start);
  return series;
}

std::string task_body(int id, const fs::path& input, const fs::path& face) {
  return nlohmann::json{
      {"id", "bench-" + std::to_string(id)}, {"inputImage", input.string()}, {"targetFace", face.string()}}
      .dump();
}

// The page faults that process `pid` has taken so far without I/O: each is a page
// it touched for the first time, or again after giving it back.
long minor_page_faults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int number = 3; number < 10 && fields >> field;) ++number;
  long faults = 0;
  fields >> faults;
  return faults;
}

// Longer than the service's default FACE_MEMORY_RELEASE_SECONDS.
constexpr std::chrono::seconds kPauseAfterJobs{11};

// Swaps `count` new 3840x2160 JPEG inputs one after another on a new service,
// with one face image for all of them (a face put onto a folder of photos) or a
// new face image each time, and prints the service's resident memory and the
// jobs' median time every 10 jobs; then, after a pause without jobs, the resident
// memory once more and the time of one more new job.
nlohmann::json fresh_jobs(const fs::path& models, const fs::path& folder, int count, bool new_face_each_job) {
  const fs::path input = folder / "fresh_input.jpg";
  const fs::path face = folder / "fresh_face.jpg";
  bench::write_image(input, bench::input_image({3840, 2160}, 1, 3));
  // A phone photo of the other person, as large as the input.
  bench::write_image(face, bench::draw_scene({3840, 2160}, {{320, 192, 96, bench::kSourceSkin, bench::kSourceFeatures}},
                                             3840 / 640.0, 7));
  const test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", fs::absolute(models).string()}}});
  httplib::Client client = server.client();
  client.set_read_timeout(std::chrono::minutes(2));
  if (!client.Post("/prepare")) throw std::runtime_error("POST /prepare had no answer");
  std::printf("\nnew 3840x2160 JPEG inputs one after another, %s\n%6s %14s %16s %14s %20s %12s\n",
              new_face_each_job ? "a new 3840x2160 face image each" : "one 3840x2160 face image for all", "jobs",
              "resident MiB", "of it anonymous", "peak MiB", "new pages per job", "job ms");
  // One new job; its time in milliseconds at the client.
  const auto new_job = [&](int number) {
    const std::string name = (new_face_each_job ? "pair_" : "input_") + std::to_string(number);
    const fs::path job_input = folder / (name + ".jpg");
    const fs::path job_face = new_face_each_job ? folder / (name + "_face.jpg") : face;
    fs::copy_file(input, job_input, fs::copy_options::overwrite_existing);
    if (new_face_each_job) fs::copy_file(face, job_face, fs::copy_options::overwrite_existing);
    const auto start = bench::Clock::now();
    const httplib::Result answer =
        client.Post("/task", task_body(5000 + number, job_input, job_face), "application/json");
    const double milliseconds = bench::milliseconds_since(start);
    if (!answer || answer->body.find(name + "_output.jpg") == std::string::npos) {
      throw std::runtime_error("fresh job " + std::to_string(number) + " answered " +
                               (answer ? answer->body : httplib::to_string(answer.error())));
    }
    return milliseconds;
  };
  const auto mebibytes = [&](const std::string& field) {
    return static_cast<double>(server.status_bytes(field)) / (1 << 20);
  };
  long faults_before = minor_page_faults(server.pid());
  nlohmann::json figures = nlohmann::json::array();
  std::vector<double> job_times;
  for (int number = 1; number <= count; ++number) {
    job_times.push_back(new_job(number));
    if (number % 10 != 0 && number != count) continue;
    const long faults = minor_page_faults(server.pid());
    const double new_pages = static_cast<double>(faults - faults_before) / static_cast<double>(job_times.size());
    faults_before = faults;
    const double job_ms = bench::summarise(job_times).median;
    job_times.clear();
    figures.push_back({{"jobs", number},
                       {"resident_mib", mebibytes("VmRSS")},
                       {"anonymous_mib", mebibytes("RssAnon")},
                       {"peak_mib", mebibytes("VmHWM")},
                       {"new_pages_per_job", new_pages},
                       {"median_job_ms", job_ms}});
    std::printf("%6d %14.0f %16.0f %14.0f %20.0f %12.1f\n", number, mebibytes("VmRSS"), mebibytes("RssAnon"),
                mebibytes("VmHWM"), new_pages, job_ms);
  }
  // The service gives the freed frames' memory back once its jobs pause; the next
  // job takes new pages for it again.
  std::this_thread::sleep_for(kPauseAfterJobs);
  const double paused_resident = mebibytes("VmRSS"), paused_anonymous = mebibytes("RssAnon");
  faults_before = minor_page_faults(server.pid());
  const double next_job_ms = new_job(count + 1);
  const double next_job_pages = static_cast<double>(minor_page_faults(server.pid()) - faults_before);
  std::printf("%6s %14.0f %16.0f %14s %20.0f %12.1f   (after %lld s without jobs, then one more job)\n", "",
              paused_resident, paused_anonymous, "", next_job_pages, next_job_ms,
              static_cast<long long>(kPauseAfterJobs.count()));
  return {{"jobs", figures},
          {"after_a_pause",
           {{"resident_mib", paused_resident},
            {"anonymous_mib", paused_anonymous},
            {"next_job_new_pages", next_job_pages},
            {"next_job_ms", next_job_ms}}}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    bench::model_folder(
        options.models, {"scrfd_2.5g.onnx", "arcface_w600k_r50.onnx", "inswapper_128_fp16.onnx", "gfpgan_1.4.onnx"},
        options.models == LUMARIS_HEAVY_TEST_MODELS_DIR ? "build the target lumaris_heavy_test_models first" : "");
    const bench::ScratchFolder scratch("lumaris_bench_http");
    const fs::path input = scratch.path() / "input.jpg";
    const fs::path face = scratch.path() / "face.jpg";
    bench::write_image(input, bench::input_image({1920, 1080}, 1, 1));
    bench::write_image(face, bench::face_image());
    const std::string output = (scratch.path() / "input_output.jpg").string();

    test_support::ServerProcess server({.environment = {{"FACE_MODELS_DIR", fs::absolute(options.models).string()}}});
    httplib::Client client = server.client();
    const auto post_task = [&](int id) { return client.Post("/task", task_body(id, input, face), "application/json"); };

    std::vector<Series> results;
    results.push_back(measure(
        "POST /prepare", 1, [&](int) { return client.Post("/prepare"); }, "true"));
    results.push_back(measure("POST /task, new pair", 1, post_task, output));
    results.push_back(measure(
        "POST /task, remembered pair", options.requests, [&](int i) { return post_task(i + 1); }, output));
    results.push_back(measure(
        "GET /status", options.requests, [&](int) { return client.Get("/status"); }, "running"));
    // A body without the paths: the route's parsing and answer without the task machinery.
    results.push_back(measure(
        "POST /task, bad request", options.requests,
        [&](int) { return client.Post("/task", R"({"id": "bench"})", "application/json"); }, "Something went wrong"));

    {
      std::vector<test_support::Socket> idle;
      for (int i = 0; i < 100; ++i) idle.push_back(*test_support::connect_to_loopback(server.port()));
      results.push_back(measure(
          "GET /status, 100 idle beside", options.requests, [&](int) { return client.Get("/status"); }, "running"));
    }
    {
      // Swaps of pairs the memo has not seen, one after another, while the status is asked.
      constexpr int kBusyInputs = 8;
      for (int i = 0; i < kBusyInputs; ++i) {
        fs::copy_file(input, scratch.path() / ("busy_" + std::to_string(i) + ".jpg"));
      }
      std::atomic<bool> done = false;
      std::atomic<int> swaps = 0;
      std::thread swapper([&] {
        httplib::Client swap_client = server.client();
        for (int i = 0; i < kBusyInputs && !done; ++i, ++swaps) {
          swap_client.Post("/task", task_body(1000 + i, scratch.path() / ("busy_" + std::to_string(i) + ".jpg"), face),
                           "application/json");
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      results.push_back(measure(
          "GET /status, during swaps", options.requests, [&](int) { return client.Get("/status"); }, "running"));
      done = true;
      swapper.join();
      std::printf("(%d swaps of new pairs ran during \"GET /status, during swaps\")\n", swaps.load());
    }

    std::printf("bench_http: models of %s, %d CPUs available, load average %s, %d requests of each repeated kind\n\n",
                options.models.c_str(), bench::available_cpus(), bench::load_average().c_str(), options.requests);
    std::printf("%-30s %8s %10s %9s %9s %9s %9s\n", "request", "count", "per second", "p50 ms", "p90 ms", "p99 ms",
                "max ms");
    nlohmann::json report = {{"models", options.models.string()},
                             {"cpus", bench::available_cpus()},
                             {"load_average", bench::load_average()}};
    for (const Series& series : results) {
      const double rate = 1000.0 * static_cast<double>(series.latencies.size()) / series.wall_ms;
      const double p50 = bench::percentile(series.latencies, 50);
      const double p90 = bench::percentile(series.latencies, 90);
      const double p99 = bench::percentile(series.latencies, 99);
      const double most = bench::percentile(series.latencies, 100);
      std::printf("%-30s %8zu %10.1f %9.3f %9.3f %9.3f %9.3f\n", series.name.c_str(), series.latencies.size(), rate,
                  p50, p90, p99, most);
      report["requests"].push_back({{"name", series.name},
                                    {"count", series.latencies.size()},
                                    {"per_second", rate},
                                    {"p50_ms", p50},
                                    {"p90_ms", p90},
                                    {"p99_ms", p99},
                                    {"max_ms", most}});
    }
    if (options.fresh_jobs > 0) {
      for (const bool new_face_each_job : {false, true}) {
        report[new_face_each_job ? "fresh_pairs" : "fresh_inputs"] =
            fresh_jobs(options.models, scratch.path(), options.fresh_jobs, new_face_each_job);
      }
    }
    if (!options.json_path.empty()) std::ofstream(options.json_path) << report.dump(2) << '\n';
  } catch (const std::exception& error) {
    std::cerr << "bench_http: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
