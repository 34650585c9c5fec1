// The service's entry: serves the HTTP application on FACE_SERVER_HOST (default
// 0.0.0.0), port FACE_SERVER_PORT (default 8023), until the process is ended.

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/command_line.hpp"
#include "app/routes.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "face/face.hpp"
#include "pelora/config.hpp"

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
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  bind_missing_std_streams_to_null();
#endif
  if (const auto exit_code = app::run_command_line(argc, argv)) return *exit_code;
  if (const std::string problem = base::start_service_log(); !problem.empty()) {
    std::fprintf(stderr, "lumaris-server: %s\n", problem.c_str());
  }
  face::reuse_freed_frames();
  const base::ServiceSettings& settings = base::service_settings();
  app::TaskRoutes tasks(face::service_jobs());
  app::Application application(app::routes(tasks), app::intake_settings(settings));
  if (const auto pause = memory_release_pause(settings.memory_release_seconds)) {
    application.when_jobs_pause(*pause, face::release_freed_frames);
  }
  try {
    application.bind(settings.server_host, settings.server_port);
  } catch (const std::exception& failure) {
    base::log().error("{}", failure.what());
    if (!base::log_shows_on_stderr(spdlog::level::err)) std::fprintf(stderr, "lumaris-server: %s\n", failure.what());
    return EXIT_FAILURE;
  }
  application.serve();
  return EXIT_SUCCESS;
}
