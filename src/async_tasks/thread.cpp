#include "async_tasks/thread.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "async_tasks/interruption.hpp"

namespace async_tasks {

// One thread's slot for the stop request that has not been delivered yet.
class PendingStop {
 public:
  void request(StopReason reason) noexcept { _thrower.store(reason._thrower, std::memory_order_release); }

  // Clears the request, if there is one, and throws the exception it names.
  void deliver() {
    if (_thrower.load(std::memory_order_relaxed) == nullptr) return;
    if (StopReason::Thrower thrower = _thrower.exchange(nullptr, std::memory_order_acquire)) thrower();
  }

 private:
  std::atomic<StopReason::Thrower> _thrower{nullptr};
};

namespace {

enum class Phase { created, running, ended };

// The pending-stop slot of the task running on this thread; null outside a task.
thread_local PendingStop* current_pending_stop = nullptr;
// The state of the task thread whose body runs on this thread, if any.
thread_local const void* current_thread_state = nullptr;

class AliveNames {
 public:
  void insert(const std::string& name) {
    std::lock_guard lock(_mutex);
    _names.insert(name);
  }
  void erase(const std::string& name) {
    std::lock_guard lock(_mutex);
    _names.erase(_names.find(name));
  }
  std::vector<std::string> list() const {
    std::lock_guard lock(_mutex);
    return {_names.begin(), _names.end()};
  }

 private:
  mutable std::mutex _mutex;
  std::multiset<std::string> _names;
};

// Never destroyed: daemon threads may still end while the process exits.
AliveNames& alive_threads() {
  static auto* names = new AliveNames;
  return *names;
}

}  // namespace

struct TaskThread::State {
  State(Task task_to_run, std::string thread_name, TaskResultHandler completion_handler)
      : task(std::move(task_to_run)), on_completion(std::move(completion_handler)), name(std::move(thread_name)) {}

  Task task;
  TaskResultHandler on_completion;
  const std::string name;
  TaskReturn result;
  PendingStop pending_stop;
  std::atomic<Phase> phase{Phase::created};
  std::atomic<std::thread::id> ident{};
};

void check_stop() {
  if (PendingStop* pending = current_pending_stop) pending->deliver();
}

TaskThread::TaskThread(Task task, std::string name, TaskResultHandler on_completion)
    : _state(std::make_shared<State>(std::move(task), std::move(name), std::move(on_completion))) {}

TaskThread::~TaskThread() = default;

void TaskThread::start() {
  Phase expected = Phase::created;
  if (!_state->phase.compare_exchange_strong(expected, Phase::running)) {
    throw std::logic_error("TaskThread \"" + _state->name + "\" can be started only once");
  }
  alive_threads().insert(_state->name);
  try {
    std::thread thread(&TaskThread::_run, _state);
    _state->ident.store(thread.get_id());
    thread.detach();
  } catch (...) {
    alive_threads().erase(_state->name);
    _state->phase.store(Phase::ended);
    _state->phase.notify_all();
    throw;
  }
}

void TaskThread::join() const {
  if (_state->phase.load() == Phase::created) {
    throw std::logic_error("TaskThread \"" + _state->name + "\" can't be joined before it is started");
  }
  if (current_thread_state == _state.get()) {
    throw std::logic_error("TaskThread \"" + _state->name + "\" can't join itself");
  }
  _state->phase.wait(Phase::running);
}

bool TaskThread::is_alive() const { return _state->phase.load() == Phase::running; }

std::thread::id TaskThread::ident() const { return _state->ident.load(); }

const std::string& TaskThread::name() const { return _state->name; }

bool TaskThread::stop(StopReason reason) {
  if (!is_alive()) return true;
  _state->pending_stop.request(reason);
  return !is_alive();
}

const TaskReturn& TaskThread::result() const { return _state->result; }

std::vector<std::string> TaskThread::alive_names() { return alive_threads().list(); }

void TaskThread::_run(const std::shared_ptr<State>& state) {
  current_thread_state = state.get();
  state->ident.store(std::this_thread::get_id());

  current_pending_stop = &state->pending_stop;
  try {
    state->result.first = state->task();
  } catch (...) {
    state->result = {TaskResult{}, std::current_exception()};
  }
  current_pending_stop = nullptr;
  // Drop what the task captured now rather than when the last owner lets go.
  state->task = nullptr;

  if (state->on_completion) {
    try {
      state->on_completion(state->result.first, state->result.second);
    } catch (...) {
      // A failing completion handler only ends the thread.
    }
    state->on_completion = nullptr;
  }

  alive_threads().erase(state->name);
  current_thread_state = nullptr;
  state->phase.store(Phase::ended);
  state->phase.notify_all();
}

}  // namespace async_tasks
