#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/json.hpp"
#include "async_tasks/async_task.hpp"

namespace app {

enum class TaskState { kQueued, kRunning, kDone, kFailed, kCancelled };

// "queued", "running", "done", "failed" or "cancelled".
const char* state_name(TaskState state);

// Which file a task wrote: a file at its path that differs in any of these is
// another file, or the same one changed since.
struct OutputStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  friend bool operator==(const OutputStamp&, const OutputStamp&) = default;
};

// One task as its clients see it.
struct TaskRecord {
  std::uint64_t number = 0;  // in arrival order, one per task
  async_tasks::TaskId id;
  TaskState state = TaskState::kQueued;
  std::uint64_t frames_done = 0;
  std::optional<std::uint64_t> frames_total;  // absent until the job knows it
  std::optional<std::string> result;          // the output's path once the task is done
  std::optional<OutputStamp> output;          // the output as the task wrote it
  std::string reason;                         // why it failed or was cancelled
  bool cancel_requested = false;
  std::uint64_t version = 0;  // grows at each change that a client can see
};

// {"id", "state", "progress", "framesDone", "framesTotal", "result", "reason"}.
Json task_json(const TaskRecord& record);

// The records of the tasks that wait, run or ended lately, by their number in
// arrival order. Every member is one atomic operation: the network thread reads
// them while the job thread and a job's progress write them.
class TaskBoard {
 public:
  using Number = std::uint64_t;

  // Records that may wait or run at once; more are refused.
  static constexpr std::size_t kMostActive = 1000;
  // Ended records that are kept: the latest ones.
  static constexpr std::size_t kKeptEnded = 100;

  // Records a new queued task; throws std::length_error when kMostActive wait or run already.
  Number add(const async_tasks::TaskId& id);

  // The task's turn has come: running, or false when it was cancelled first (it then stays cancelled).
  bool begin(Number number);
  // The job has done `frames_done` frames of `frames_total` (when known).
  void report(Number number, std::uint64_t frames_done, std::optional<std::uint64_t> frames_total);
  // The task has ended, or could not be started: done with its output, or
  // cancelled (when a cancellation came for it) or failed with the reason.
  void finish(Number number, const std::optional<std::string>& result, const std::string& reason,
              const std::optional<OutputStamp>& output = std::nullopt);

  // Cancels every waiting or running task under `id`: a waiting one is
  // cancelled at once and never runs; a running one is marked, its job to be
  // stopped by the caller. Whether one of them is running.
  bool cancel(const async_tasks::TaskId& id);

  // The latest task under `id`.
  std::optional<TaskRecord> find(const async_tasks::TaskId& id) const;
  // The task numbered `number`, while it is kept.
  std::optional<TaskRecord> get(Number number) const;
  // Every record, oldest first.
  std::vector<TaskRecord> list() const;

  // Called after each change that a client can see, outside the lock, on the
  // thread that made it; it must not wait. Set before the board is used.
  void on_change(std::function<void()> listener) { _listener = std::move(listener); }

 private:
  void end(TaskRecord& record, Number number, TaskState state);
  void changed() const {
    if (_listener) _listener();
  }

  std::function<void()> _listener;
  mutable std::mutex _mutex;
  std::map<Number, TaskRecord> _records;
  std::deque<Number> _ended;  // in the order they ended
  Number _next = 1;
  std::size_t _active = 0;
};

}  // namespace app
