// The task routes of the running service, over HTTP on loopback: starts the
// real lumaris-server with a models folder and keeps 3840x2160 swaps running
// one after another (submitted with "wait": false) while it measures, as the
// client sees them:
// - GET /task/<id> of the running task: latency p50/p99;
// - GET /task/<id>/events of the running task: the time until its first event
//   arrives (connection set-up included), p50/p99;
// - the resident memory of the service with 50 clients following events: of
//   the task waiting behind the 4K swaps, and, quietly, of a small video job
//   whose frames barely move the memory while it runs;
// - POST /uploads of a 500 MB body (--upload-mb) from memory: MB/s, and the
//   latency of GET /status while it streams (p50/p99), which shows whether
//   storing the upload holds up the network thread.
//
// Usage: bench_tasks_api [--heavy | --models DIR] [--requests N] [--upload-mb N] [--upload-only]

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_images.hpp"
#include "bench_support.hpp"
#include "testing/server_process.hpp"
#include "testing/video_clips.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Socket;

struct Options {
  fs::path models = LUMARIS_TEST_MODELS_DIR;
  int requests = 300;
  int upload_mb = 500;
  bool upload_only = false;  // no swaps: the upload alone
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
      options.requests = std::clamp(std::stoi(argv[++i]), 10, 10000);
    } else if (argument == "--upload-mb" && has_value) {
      options.upload_mb = std::clamp(std::stoi(argv[++i]), 1, 2000);
    } else if (argument == "--upload-only") {
      options.upload_only = true;
    } else {
      throw std::invalid_argument(
          "usage: bench_tasks_api [--heavy | --models DIR] [--requests N] [--upload-mb N] [--upload-only]");
    }
  }
  return options;
}

void print(const char* name, const std::vector<double>& milliseconds) {
  std::printf("%-52s p50 %8.2f ms   p99 %8.2f ms   (%zu samples)\n", name, bench::percentile(milliseconds, 50),
              bench::percentile(milliseconds, 99), milliseconds.size());
}

// Keeps 4K swaps of new inputs queued while `running` holds; the id of the latest.
class BusyService {
 public:
  BusyService(const test_support::ServerProcess& server, const fs::path& folder) : _server(server), _folder(folder) {
    bench::write_image(folder / "input.jpg", bench::input_image({3840, 2160}, 1, 3));
    bench::write_image(folder / "face.jpg", bench::face_image());
    _feeder = std::thread([this] { feed(); });
  }
  ~BusyService() {
    _running = false;
    _feeder.join();
  }

  // Queues `count` more swaps at once; the id of the last, which waits behind the others.
  std::string queue(int count) {
    std::string id;
    for (int n = 0; n < count; ++n) {
      httplib::Client client = _server.client();
      id = submit(client);
    }
    return id;
  }

  // The id of a task that runs now; waits for one.
  std::string running_task() const {
    for (;;) {
      for (int n = _submitted - 1; n >= 0 && n >= _submitted - 3; --n) {
        const std::string id = "busy-" + std::to_string(n);
        const auto answer = _server.client().Get(("/task/" + id).c_str());
        if (answer && answer->body.find("\"running\"") != std::string::npos) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void feed() {
    httplib::Client client = _server.client();
    while (_running) {
      const auto tasks = client.Get("/tasks");
      int waiting = 0;
      for (const auto& task : tasks ? nlohmann::json::parse(tasks->body)["tasks"] : nlohmann::json::array()) {
        waiting += task["state"] == "queued" || task["state"] == "running";
      }
      if (waiting < 3) submit(client);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string submit(httplib::Client& client) {
    const int n = _submitted++;
    const fs::path input = _folder / ("input_" + std::to_string(n) + ".jpg");
    fs::copy_file(_folder / "input.jpg", input, fs::copy_options::overwrite_existing);
    const std::string id = "busy-" + std::to_string(n);
    const nlohmann::json body = {
        {"id", id}, {"inputImage", input.string()}, {"targetFace", (_folder / "face.jpg").string()}, {"wait", false}};
    client.Post("/task", body.dump(), "application/json");
    return id;
  }

  const test_support::ServerProcess& _server;
  const fs::path _folder;
  std::atomic<bool> _running = true;
  std::atomic<int> _submitted = 0;
  std::thread _feeder;
};

// Opens /task/<id>/events on a new connection; the socket once its first event has arrived.
Socket first_event(int port, const std::string& id) {
  auto socket = test_support::connect_to_loopback(port);
  if (!socket) throw std::runtime_error("no connection");
  test_support::send_all(*socket, "GET /task/" + id + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string seen;
  char buffer[4096];
  while (seen.find("data: ") == std::string::npos || seen.find("\n\n", seen.find("data: ")) == std::string::npos) {
    if (!test_support::readable_within(socket->fd(), test_support::kAnswerLimit)) throw std::runtime_error("no event");
    const ssize_t n = ::read(socket->fd(), buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("the stream ended before its first event");
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return std::move(*socket);
}

// The upload's rate in MB/s; `status` gets the latency of each GET /status sent while it streamed.
double upload_mb_per_second(const test_support::ServerProcess& server, int megabytes, std::vector<double>& status) {
  // A JPEG's first bytes, then bytes that no two runs of the service have stored.
  std::string piece(1 << 20, '\0');
  for (std::size_t n = 0; n < piece.size(); ++n) piece[n] = static_cast<char>((n * 2654435761u) >> 13);
  piece.replace(0, 3, "\xFF\xD8\xFF");
  const std::uint64_t total = static_cast<std::uint64_t>(megabytes) * 1000 * 1000;
  auto socket = test_support::connect_to_loopback(server.port());
  if (!socket) throw std::runtime_error("no connection");
  std::atomic<bool> streaming = true;
  std::thread poller([&] {
    while (streaming) {
      const auto sent = bench::Clock::now();
      const auto answer = server.client().Get("/status");
      if (streaming && answer && answer->status == 200) status.push_back(bench::milliseconds_since(sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = bench::Clock::now();
  test_support::send_all(*socket,
                         "POST /uploads HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\n"
                         "Content-Length: " +
                             std::to_string(total) + "\r\n\r\n");
  std::uint64_t sent = 0;
  for (std::uint64_t round = bench::Clock::now().time_since_epoch().count(); sent < total; ++round) {
    piece[8] = static_cast<char>(round);  // each megabyte differs
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
    test_support::send_all(*socket, piece.substr(0, size));
    sent += size;
  }
  const auto answer = test_support::parse_response(test_support::read_to_end(socket->fd()));
  const double seconds = bench::milliseconds_since(start) / 1000;
  streaming = false;
  poller.join();
  if (answer.status_line.find("201") == std::string::npos) {
    throw std::runtime_error("the upload answered " + answer.status_line + " " + answer.body);
  }
  return static_cast<double>(total) / 1e6 / seconds;
}

// The median of 40 samples of the service's resident memory over two seconds, in MiB.
double resident_median(const test_support::ServerProcess& server) {
  std::vector<double> samples;
  for (int n = 0; n < 40; ++n) {
    samples.push_back(static_cast<double>(server.resident_bytes()) / (1 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return bench::percentile(samples, 50);
}

// 50 followers of a running 320x180 video job, whose frames are few and small,
// so that the followers' own memory shows.
void quiet_followers(const test_support::ServerProcess& server, const fs::path& folder) {
  const cv::Mat frame = bench::input_image({320, 180}, 1, 5);
  const std::string clip = (folder / "followed.mp4").string();
  video_clips::write_clip(
      clip, {.width = 320, .height = 180, .frames = 4800, .sound = false, .draw = [&](int) { return frame.clone(); }});
  bench::write_image(folder / "face.jpg", bench::face_image());
  const nlohmann::json body = {
      {"id", "followed"}, {"inputImage", clip}, {"targetFace", (folder / "face.jpg").string()}, {"wait", false}};
  httplib::Client client = server.client();
  client.Post("/task", body.dump(), "application/json");
  const auto running = [&] {
    const auto record = client.Get("/task/followed");
    if (!record) return false;
    const auto task = nlohmann::json::parse(record->body);
    return task["state"] == "running" && task["framesDone"].get<int>() > 100;
  };
  while (!running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = resident_median(server);
  std::vector<Socket> followers;
  for (int n = 0; n < 50; ++n) followers.push_back(first_event(server.port(), "followed"));
  const double with_followers = resident_median(server);
  if (!running()) throw std::runtime_error("the followed video ended before the samples did");
  std::printf("resident memory during a 320x180 video job: %.1f MiB before, %.1f MiB with 50 followers (%+.1f MiB)\n",
              before, with_followers, with_followers - before);
  client.Delete("/task/followed");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    const fs::path folder = fs::temp_directory_path() / ("bench_tasks_api_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const test_support::ServerProcess server(
        {.environment = {{"FACE_MODELS_DIR", fs::absolute(options.models).string()},
                         {"FACE_UPLOADS_DIR", (folder / "uploads").string()}}});
    std::printf("bench_tasks_api: %d CPUs, load %s, models %s\n", bench::available_cpus(),
                bench::load_average().c_str(), options.models.c_str());
    if (!options.upload_only) quiet_followers(server, folder);
    if (!options.upload_only) {
      BusyService busy(server, folder);
      std::vector<double> status, event;
      for (int n = 0; n < options.requests; ++n) {
        const std::string path = "/task/" + busy.running_task();
        const auto sent = bench::Clock::now();
        const auto answer = server.client().Get(path.c_str());
        status.push_back(bench::milliseconds_since(sent));
        if (!answer || answer->status != 200) throw std::runtime_error("GET /task/<id> failed");
      }
      print("GET /task/<id> while 4K swaps run", status);
      for (int n = 0; n < options.requests; ++n) {
        const std::string running = busy.running_task();
        const auto sent = bench::Clock::now();
        first_event(server.port(), running);
        event.push_back(bench::milliseconds_since(sent));
      }
      print("first SSE event of /task/<id>/events while 4K swaps run", event);

      // The swaps' frames come and go: the median of samples over a few jobs, without and with the followers.
      const double before = resident_median(server);
      // Followed while it waits behind 80 swaps, so that every stream stays open while the samples are taken.
      const std::string waiting = busy.queue(80);
      std::vector<Socket> followers;
      for (int n = 0; n < 50; ++n) followers.push_back(first_event(server.port(), waiting));
      const double with_followers = resident_median(server);
      const auto record = server.client().Get(("/task/" + waiting).c_str());
      if (!record || record->body.find("\"queued\"") == std::string::npos) {
        throw std::runtime_error("the followed task did not wait through the samples; run on a quieter machine");
      }
      std::printf("resident memory: %.1f MiB before, %.1f MiB with 50 clients following events (%+.1f MiB)\n", before,
                  with_followers, with_followers - before);
    }
    std::vector<double> status;
    const double rate = upload_mb_per_second(server, options.upload_mb, status);
    std::printf("POST /uploads of %d MB over loopback: %.0f MB/s\n", options.upload_mb, rate);
    print("GET /status while the upload streams", status);
    std::error_code ignored;  // the service may still be writing the outputs of queued swaps
    fs::remove_all(folder, ignored);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_tasks_api: %s\n", failure.what());
    return 1;
  }
}
