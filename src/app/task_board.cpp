#include "app/task_board.hpp"

#include <algorithm>
#include <stdexcept>

namespace app {

const char* state_name(TaskState state) {
  switch (state) {
    case TaskState::kQueued:
      return "queued";
    case TaskState::kRunning:
      return "running";
    case TaskState::kDone:
      return "done";
    case TaskState::kFailed:
      return "failed";
    case TaskState::kCancelled:
      return "cancelled";
  }
  return "failed";
}

Json task_json(const TaskRecord& record) {
  double progress = 0;
  if (record.state == TaskState::kDone) {
    progress = 1;
  } else if (record.frames_total && *record.frames_total > 0) {
    progress = std::min(1.0, static_cast<double>(record.frames_done) / static_cast<double>(*record.frames_total));
  }
  return Json{{"id", record.id},
              {"state", state_name(record.state)},
              {"progress", progress},
              {"framesDone", record.frames_done},
              {"framesTotal", record.frames_total ? Json(*record.frames_total) : Json(nullptr)},
              {"result", record.result ? Json(*record.result) : Json(nullptr)},
              {"reason", record.reason.empty() ? Json(nullptr) : Json(record.reason)}};
}

TaskBoard::Number TaskBoard::add(const async_tasks::TaskId& id) {
  std::lock_guard lock(_mutex);
  if (_active >= kMostActive) {
    throw std::length_error(std::to_string(kMostActive) + " tasks are waiting or running already");
  }
  const Number number = _next++;
  _records.emplace(number, TaskRecord{.number = number, .id = id});
  ++_active;
  return number;
}

bool TaskBoard::begin(Number number) {
  {
    std::lock_guard lock(_mutex);
    const auto found = _records.find(number);
    if (found == _records.end() || found->second.state != TaskState::kQueued) return false;
    found->second.state = TaskState::kRunning;
    ++found->second.version;
  }
  changed();
  return true;
}

void TaskBoard::report(Number number, std::uint64_t frames_done, std::optional<std::uint64_t> frames_total) {
  {
    std::lock_guard lock(_mutex);
    const auto found = _records.find(number);
    if (found == _records.end() || found->second.state != TaskState::kRunning) return;
    TaskRecord& record = found->second;
    if (record.frames_done == frames_done && record.frames_total == frames_total) return;
    record.frames_done = frames_done;
    record.frames_total = frames_total;
    ++record.version;
  }
  changed();
}

void TaskBoard::finish(Number number, const std::optional<std::string>& result, const std::string& reason,
                       const std::optional<OutputStamp>& output) {
  {
    std::lock_guard lock(_mutex);
    const auto found = _records.find(number);
    if (found == _records.end()) return;
    if (found->second.state != TaskState::kRunning && found->second.state != TaskState::kQueued) return;
    TaskRecord& record = found->second;
    record.result = result;
    record.output = result ? output : std::nullopt;
    record.reason = result ? std::string() : reason;
    end(record, number,
        result                    ? TaskState::kDone
        : record.cancel_requested ? TaskState::kCancelled
                                  : TaskState::kFailed);
  }
  changed();
}

bool TaskBoard::cancel(const async_tasks::TaskId& id) {
  bool running = false, ended = false;
  {
    std::lock_guard lock(_mutex);
    for (auto& [number, record] : _records) {
      if (record.id != id) continue;
      if (record.state == TaskState::kQueued) {
        record.reason = "the task was cancelled";
        end(record, number, TaskState::kCancelled);
        ended = true;
      } else if (record.state == TaskState::kRunning) {
        record.cancel_requested = true;
        running = true;
      }
    }
  }
  if (ended) changed();
  return running;
}

std::optional<TaskRecord> TaskBoard::find(const async_tasks::TaskId& id) const {
  std::lock_guard lock(_mutex);
  const auto found =
      std::find_if(_records.rbegin(), _records.rend(), [&](const auto& entry) { return entry.second.id == id; });
  if (found == _records.rend()) return std::nullopt;
  return found->second;
}

std::optional<TaskRecord> TaskBoard::get(Number number) const {
  std::lock_guard lock(_mutex);
  const auto found = _records.find(number);
  if (found == _records.end()) return std::nullopt;
  return found->second;
}

std::vector<TaskRecord> TaskBoard::list() const {
  std::lock_guard lock(_mutex);
  std::vector<TaskRecord> records;
  records.reserve(_records.size());
  for (const auto& entry : _records) records.push_back(entry.second);
  return records;
}

// Under the lock: the record ends, and the oldest ended record goes once more than kKeptEnded have ended.
void TaskBoard::end(TaskRecord& record, Number number, TaskState state) {
  record.state = state;
  ++record.version;
  --_active;
  _ended.push_back(number);
  if (_ended.size() > kKeptEnded) {
    _records.erase(_ended.front());
    _ended.pop_front();
  }
}

}  // namespace app
