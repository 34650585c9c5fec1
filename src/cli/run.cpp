#include "cli/run.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <any>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "async_tasks/async_task.hpp"
#include "async_tasks/failure.hpp"
#include "async_tasks/typing.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// SIGUSR1 only ends the waiting thread when the run is over.
sigset_t stop_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  return signals;
}
#endif

// The running inputs' task identifiers, and whether the run is stopping; one
// lock for both, so that an input that starts either sees the stop or is cancelled by it.
class RunningTasks {
 public:
  explicit RunningTasks(async_tasks::AsyncTask& tasks) : _tasks(tasks) {}

  // False when the run is stopping: the input is not to start.
  bool begin(const std::string& task_id) {
    std::lock_guard lock(_mutex);
    if (_stopping) return false;
    _running.insert(task_id);
    return true;
  }
  void end(const std::string& task_id) {
    std::lock_guard lock(_mutex);
    _running.erase(task_id);
  }
  void stop() {
    std::lock_guard lock(_mutex);
    _stopping = true;
    for (const std::string& task_id : _running) _tasks.cancel(task_id);
  }
  bool stopping() {
    std::lock_guard lock(_mutex);
    return _stopping;
  }
  async_tasks::AsyncTask& tasks() { return _tasks; }

 private:
  async_tasks::AsyncTask& _tasks;
  std::mutex _mutex;
  std::set<std::string> _running;
  bool _stopping = false;
};

InputOutcome swap_one(face::Jobs& jobs, const SwapOptions& options, const Input& input, RunningTasks& running,
                      const std::string& task_id, const face::ProgressReport& progress) {
  using Kind = InputOutcome::Kind;
  if (!input.problem.empty()) return {Kind::kFailed, std::nullopt, input.problem};
  std::error_code error;
  if (!options.overwrite && fs::exists(fs::symlink_status(input.output_path, error))) {
    return {Kind::kSkipped, std::nullopt, "its output '" + input.output_path + "' exists (--overwrite replaces it)"};
  }
  if (options.output_dir) {
    fs::create_directories(fs::path(input.output_path).parent_path(), error);
    if (error) {
      return {Kind::kFailed, std::nullopt,
              "the folder of '" + input.output_path + "' can't be made: " + error.message()};
    }
  }
  if (!running.begin(task_id)) return {Kind::kStopped, std::nullopt, "the run was stopped before it started"};
  const async_tasks::TaskReturn task_return = running.tasks().run(
      [&]() -> async_tasks::TaskResult {
        // A stop that came before the task was registered found nothing to cancel.
        if (running.stopping()) throw async_tasks::AsyncTaskCanceledException{};
        return std::any(jobs.swap_faces(input.path, options.swaps, progress, input.output_path));
      },
      task_id);
  running.end(task_id);
  const auto* outcome = std::any_cast<face::JobOutcome>(&task_return.first);
  if (outcome == nullptr || !outcome->output_path) {
    const std::string reason =
        outcome != nullptr ? outcome->failure_reason : async_tasks::reason_of(task_return.second);
    return {running.stopping() ? Kind::kStopped : Kind::kFailed, std::nullopt, reason};
  }
  if (outcome->faces_swapped == 0) return {Kind::kNoFace, outcome->output_path, "no face to replace", 0, 0};
  return {Kind::kSwapped, outcome->output_path, "", 0, outcome->faces_swapped};
}

}  // namespace

#ifdef _WIN32
namespace {

// Windows calls a console's control handlers on a thread of their own: Ctrl-C,
// Ctrl-Break, the console window closed, the user logging off or the machine
// shutting down.
std::atomic<StopSignals*> current_stop_signals{nullptr};

BOOL WINAPI take_console_event(DWORD) {
  if (StopSignals* signals = current_stop_signals.load()) signals->stop_now();
  return TRUE;
}

}  // namespace

StopSignals::StopSignals() {
  current_stop_signals = this;
  SetConsoleCtrlHandler(take_console_event, TRUE);
}

void StopSignals::stop_now() {
  std::lock_guard lock(_mutex);
  if (_stopped.exchange(true)) return;
  if (_on_stop) _on_stop();
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(take_console_event, FALSE);
  current_stop_signals = nullptr;
}
#else
StopSignals::StopSignals() {
  const sigset_t signals = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  _waiter = std::thread([this, signals] {
    for (;;) {
      int taken = 0;
      if (sigwait(&signals, &taken) != 0) continue;
      if (taken == SIGUSR1) return;
      std::lock_guard lock(_mutex);
      if (_stopped.exchange(true)) continue;
      if (_on_stop) _on_stop();
    }
  });
}

StopSignals::~StopSignals() {
  pthread_kill(_waiter.native_handle(), SIGUSR1);
  _waiter.join();
}
#endif

void StopSignals::on_stop(std::function<void()> stop) {
  std::lock_guard lock(_mutex);
  _on_stop = std::move(stop);
  if (_stopped && _on_stop) _on_stop();
}

bool run_swaps(face::Jobs& jobs, const SwapOptions& options, const std::vector<Input>& inputs, Report& report,
               StopSignals& signals, unsigned workers) {
  async_tasks::AsyncTask tasks;
  RunningTasks running(tasks);
  signals.on_stop([&running] { running.stop(); });
  // Videos go one at a time on the first worker, since a video job keeps every
  // core busy with several frames at once; images go on every worker.
  std::vector<std::size_t> videos, images;
  for (std::size_t at = 0; at < inputs.size(); ++at) (inputs[at].video ? videos : images).push_back(at);
  std::atomic<std::size_t> next_video{0}, next_image{0};
  const auto work_through = [&](const std::vector<std::size_t>& queue, std::atomic<std::size_t>& next) {
    for (std::size_t taken; (taken = next++) < queue.size();) {
      if (running.stopping()) return;
      const std::size_t at = queue[taken];
      const Input& input = inputs[at];
      report.started();
      face::ProgressReport progress;
      if (input.video) {
        report.video_started(input);
        progress = [&report](std::uint64_t done, std::optional<std::uint64_t> total) {
          report.video_progress(done, total);
        };
      }
      const auto start = std::chrono::steady_clock::now();
      InputOutcome outcome =
          swap_one(jobs, options, input, running, "lumaris-swap input " + std::to_string(at), progress);
      outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      report.finished(input, outcome);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned k = 1; k < workers; ++k) threads.emplace_back([&] { work_through(images, next_image); });
  work_through(videos, next_video);
  work_through(images, next_image);
  for (std::thread& thread : threads) thread.join();
  const bool stopped = running.stopping();
  signals.on_stop({});
  return stopped;
}

}  // namespace cli
