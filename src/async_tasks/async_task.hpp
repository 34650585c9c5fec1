#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "async_tasks/thread.hpp"
#include "async_tasks/typing.hpp"

namespace async_tasks {

// A task's identifier, compared by value: the string "5" and the number 5 are
// different identifiers. Only scalars (string, number, boolean, null) are
// identifiers; a NaN, an array or an object is refused.
using TaskId = nlohmann::json;

// Runs tasks on worker threads of their own, keeps the registry of its running
// tasks by identifier so that any thread can cancel one, and stops a task that
// runs past its time-out. Time-outs are seconds on the steady clock; an absent
// or zero time-out starts no watcher. A watcher sleeps until the time-out or the
// end or cancellation of its task, whichever comes first.
//
// Each registry operation is atomic on its own and no lock is held across
// operations or while a task runs. Workers and watchers are daemons that keep
// what they use alive and never use the runner, which may go while they run.
class AsyncTask {
 public:
  AsyncTask();
  ~AsyncTask();
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  // Runs task under task_id and waits for its worker thread to end; then
  // removes the registry entry under task_id, whichever task it belongs to.
  // The task's failures, a cancellation and a time-out all come back in the
  // pair. Throws std::invalid_argument for an identifier that can't be a key,
  // before anything is started.
  TaskReturn run(Task task, const TaskId& task_id, const std::string& task_name = "AsyncTask",
                 std::optional<double> timeout = std::nullopt);

  // Registers and starts a worker thread named task_name + "_" + task_id and,
  // with a non-zero time-out, a watcher named like the worker + "_timeout";
  // returns the worker at once. on_completion runs on the worker after the
  // task has ended. The entry stays registered until run() or cancel()
  // removes it or a later task under the same identifier replaces it.
  std::shared_ptr<TaskThread> run_async(Task task, const TaskId& task_id, const std::string& task_name = "AsyncTask",
                                        std::optional<double> timeout = std::nullopt,
                                        TaskResultHandler on_completion = {});

  // Removes the entry under task_id and asks its worker to stop with
  // AsyncTaskCanceledException; its watcher ends. Does nothing for an unknown identifier.
  void cancel(const TaskId& task_id);

  // The worker registered under task_id, or null.
  std::shared_ptr<TaskThread> find(const TaskId& task_id) const;

 private:
  class Registry;
  std::unique_ptr<Registry> _running_tasks;
};

}  // namespace async_tasks
