#include "async_tasks/async_task.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace async_tasks {

namespace {

// How long a watcher waits: until its deadline, or until its task has ended or
// was cancelled, whichever comes first.
class Watch {
 public:
  using Clock = std::chrono::steady_clock;

  // True when the deadline passed with the task still on; then only once its
  // worker runs, since a stop request reaches a worker only from then on.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(_mutex);
    if (_changed.wait_until(lock, deadline, [this] { return _over; })) return false;
    _changed.wait(lock, [this] { return _over || _running; });
    return !_over;
  }
  void worker_started() { set(_running); }
  void end() { set(_over); }

 private:
  void set(bool& flag) {
    {
      std::lock_guard lock(_mutex);
      flag = true;
    }
    _changed.notify_all();
  }

  std::mutex _mutex;
  std::condition_variable _changed;
  bool _running = false;
  bool _over = false;
};

// Identifiers are map keys compared by value, so they must be scalars with a
// total order (NaN compares unordered with everything).
void check_task_id(const TaskId& task_id) {
  const bool scalar = task_id.is_string() || task_id.is_number() || task_id.is_boolean() || task_id.is_null();
  if (!scalar) {
    throw std::invalid_argument(std::string("a task identifier must be a string, number, boolean or null, not ") +
                                task_id.type_name());
  }
  if (task_id.is_number_float() && std::isnan(task_id.get<double>())) {
    throw std::invalid_argument("a task identifier can't be NaN");
  }
}

std::string task_id_text(const TaskId& task_id) {
  return task_id.is_string() ? task_id.get<std::string>() : task_id.dump();
}

}  // namespace

// Identifier -> worker and its watch. Every member is one atomic operation;
// workers that leave the map are released outside the lock.
class AsyncTask::Registry {
 public:
  struct Entry {
    std::shared_ptr<TaskThread> worker;
    std::shared_ptr<Watch> watch;
  };

  // Registers the entry under task_id, replacing any earlier one.
  void insert(const TaskId& task_id, Entry entry) {
    std::lock_guard lock(_mutex);
    std::swap(_entries[task_id], entry);
  }

  std::shared_ptr<TaskThread> find(const TaskId& task_id) const {
    std::lock_guard lock(_mutex);
    auto found = _entries.find(task_id);
    return found == _entries.end() ? nullptr : found->second.worker;
  }

  // Removes the entry under task_id and returns it; empty when there is none.
  Entry take(const TaskId& task_id) {
    std::lock_guard lock(_mutex);
    auto found = _entries.find(task_id);
    if (found == _entries.end()) return {};
    Entry entry = std::move(found->second);
    _entries.erase(found);
    return entry;
  }

 private:
  mutable std::mutex _mutex;
  std::map<TaskId, Entry> _entries;
};

AsyncTask::AsyncTask() : _running_tasks(std::make_unique<Registry>()) {}

AsyncTask::~AsyncTask() = default;

TaskReturn AsyncTask::run(Task task, const TaskId& task_id, const std::string& task_name,
                          std::optional<double> timeout) {
  std::shared_ptr<TaskThread> worker = run_async(std::move(task), task_id, task_name, timeout);
  worker->join();
  _running_tasks->take(task_id);
  return worker->result();
}

std::shared_ptr<TaskThread> AsyncTask::run_async(Task task, const TaskId& task_id, const std::string& task_name,
                                                 std::optional<double> timeout, TaskResultHandler on_completion) {
  check_task_id(task_id);
  auto watch = std::make_shared<Watch>();
  // Runs on the worker after its result is set: its watcher has nothing left to watch.
  auto completion_wrapper = [watch, on_completion = std::move(on_completion)](const TaskResult& result,
                                                                              const TaskError& error) {
    watch->end();
    if (on_completion) on_completion(result, error);
  };
  const std::string worker_name = task_name + "_" + task_id_text(task_id);
  auto worker = std::make_shared<TaskThread>(std::move(task), worker_name, std::move(completion_wrapper));
  _running_tasks->insert(task_id, {worker, watch});

  if (timeout && *timeout != 0) {
    const auto deadline = Watch::Clock::now() + std::chrono::duration_cast<Watch::Clock::duration>(
                                                    std::chrono::duration<double>(std::max(*timeout, 0.0)));
    auto watcher = std::make_shared<TaskThread>(
        [watch, worker, deadline] {
          if (watch->wait_until(deadline)) worker->stop<AsyncTaskTimeoutException>();
          return TaskResult{};
        },
        worker_name + "_timeout");
    watcher->start();
  }
  worker->start();
  watch->worker_started();
  return worker;
}

void AsyncTask::cancel(const TaskId& task_id) {
  Registry::Entry entry = _running_tasks->take(task_id);
  if (!entry.worker) return;
  entry.watch->end();
  entry.worker->stop<AsyncTaskCanceledException>();
}

std::shared_ptr<TaskThread> AsyncTask::find(const TaskId& task_id) const { return _running_tasks->find(task_id); }

}  // namespace async_tasks
