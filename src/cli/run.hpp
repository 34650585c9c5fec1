#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/inputs.hpp"
#include "cli/options.hpp"
#include "cli/report.hpp"
#include "face/face.hpp"

namespace cli {

// Takes SIGINT and SIGTERM for the process: made in main before any other
// thread starts, it blocks them in every thread made after it and waits for
// them on a thread of its own, which calls on_stop at the first one. Later ones
// are taken and ignored: the run is stopping already. On Windows it takes the
// console's Ctrl-C, Ctrl-Break, close, logoff and shutdown events instead.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Called on the signals' thread at the first signal, or at once when one has come already.
  void on_stop(std::function<void()> stop);
  bool stopped() const { return _stopped; }
#ifdef _WIN32
  // The first console event; on the thread Windows calls the handler on.
  void stop_now();
#endif

 private:
  std::mutex _mutex;
  std::function<void()> _on_stop;
  std::atomic<bool> _stopped{false};
#ifndef _WIN32
  std::thread _waiter;
#endif
};

// Swaps every input on `workers` threads, videos one at a time with their frames
// told to the report, each job through the task runner so
// that a stop reaches it at its next step; an input whose output exists is
// skipped unless options.overwrite. Once `signals` stops the run, no input
// starts and the running ones end without writing. Returns whether it was stopped.
bool run_swaps(face::Jobs& jobs, const SwapOptions& options, const std::vector<Input>& inputs, Report& report,
               StopSignals& signals, unsigned workers);

}  // namespace cli
