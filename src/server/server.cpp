// The service's entry: serves the HTTP application on FACE_SERVER_HOST (default
// 0.0.0.0), port FACE_SERVER_PORT (default 8023), until the process is ended.

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "app/command_line.hpp"
#include "app/routes.hpp"
#include "app/service_info.hpp"
#include "app/settings.hpp"
#include "app/task_routes.hpp"
#include "app/uploads.hpp"
#include "async_tasks/async_task.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/settings.hpp"
#include "face/face.hpp"
#include "media/parallel_loops.hpp"
#include "pelora/config.hpp"
#include "pelora/inference.hpp"
#include "pelora/models.hpp"

namespace {

// Between jobs the allocator keeps the freed frames' memory for the next ones.
// A client working through a folder sends its next job as soon as one is
// answered and finds that memory still there; once jobs have paused for the
// setting's seconds, the service gives it back to the user's machine (a
// negative value, or one that is not a number: never). The next job then takes
// new pages from the system again.
std::optional<std::chrono::milliseconds> memory_release_pause(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  constexpr double kLongestMilliseconds = 1e12;
  return std::chrono::milliseconds(std::llround(std::min(seconds * 1000, kLongestMilliseconds)));
}

#ifndef _WIN32
// A background process may be started without standard streams; binding the
// missing ones to the null device keeps sockets and files off descriptors 0-2,
// where a stray write would land in them.
void bind_missing_std_streams_to_null() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// The signals that end the service, each with its name for the log.
constexpr std::pair<int, const char*> kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const auto& [number, name] : kStopSignals) sigaddset(&signals, number);
  return signals;
}

#endif

// Which of the four model files the models folder holds, as the start line says it.
std::string models_folder_state(const std::string& models_folder) {
  std::vector<std::string> missing;
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(base::path_from_utf8(face::model_path(models_folder, model.file_name)),
                                          error)) {
      missing.push_back(model.file_name);
    }
  }
  if (missing.empty()) return "all four model files there";
  std::string text = "missing";
  for (const auto& name : missing) text += (&name == &missing.front() ? " " : ", ") + name;
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

#ifndef _WIN32
// Waits on its own thread for a stop signal, logs the stop and then ends the
// process as the signal would have: every output is written whole or not at
// all, so nothing needs finishing first.
void log_stop_on_signal(const app::Application& application) {
  const auto started = std::chrono::steady_clock::now();
  std::thread([&application, started] {
    const sigset_t signals = stop_signals();
    int number = 0;
    if (sigwait(&signals, &number) != 0) return;
    const char* name = "a signal";
    for (const auto& [known, known_name] : kStopSignals) {
      if (known == number) name = known_name;
    }
    const double uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    base::log().info("lumaris-server stopping on {} after {:.1f} s, {} jobs run", name, uptime, application.jobs_run());
    base::log().flush();
    ::signal(number, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::raise(number);
  }).detach();
}
#endif

}  // namespace

// The one place the service is put together: the environment is read once into
// the settings records, and each object gets what it needs by constructor.
int main(int argc, char** argv) {
#ifndef _WIN32
  bind_missing_std_streams_to_null();
#endif
  app::ServiceSettings settings = app::read_service_settings(base::process_environment);
  if (const auto exit_code = app::run_command_line(argc, argv, settings)) return *exit_code;
  if (const std::string problem = base::start_service_log(settings.log); !problem.empty()) {
    std::fprintf(stderr, "lumaris-server: %s\n", problem.c_str());
  }
#ifndef _WIN32
  // Blocked before any thread starts, so that every thread leaves the stop signals to the one that logs them.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#endif
  media::run_opencv_loops_on_all_cores();
  face::reuse_freed_frames();
  face::Jobs jobs(settings.engine, settings.jobs);
  async_tasks::AsyncTask tasks;
  app::TaskRoutes task_routes(jobs, tasks);
  app::Uploads uploads(app::upload_settings(settings.server, settings.log.folders));
  app::ServiceInfo info(jobs, settings, uploads);
  app::Application application(app::routes(task_routes, uploads, info), app::intake_settings(settings.server));
  if (const auto pause = memory_release_pause(settings.server.memory_release_seconds)) {
    application.when_jobs_pause(*pause, face::release_freed_frames);
  }
  try {
    application.bind(settings.server.host, settings.server.port);
  } catch (const std::exception& failure) {
    base::log().error("{}", failure.what());
    if (!base::log_shows_on_stderr(spdlog::level::err)) std::fprintf(stderr, "lumaris-server: %s\n", failure.what());
    return EXIT_FAILURE;
  }
  base::log().info(
      "lumaris-server {} listening on {}:{}; models folder {} ({}); log {}; providers {}; {} inference threads",
      app::version_text(), settings.server.host, settings.server.port, jobs.models_folder(),
      models_folder_state(jobs.models_folder()),
      base::utf8_of(base::log_folder(settings.log.folders) / base::kLogFileName),
      joined(settings.engine.face_inference_providers),
      pelora::inference_threads({settings.engine.inference_threads, settings.engine.inference_spinning}));
#ifndef _WIN32
  log_stop_on_signal(application);
#endif
  application.serve();
  return EXIT_SUCCESS;
}
