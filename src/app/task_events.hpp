#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "app/application.hpp"
#include "app/task_board.hpp"

namespace app {

// Followers of task records over Server-Sent Events: each gets its task's
// record at once, then again after each change (at most kEventsPerSecond a
// second, the latest record each time), and its stream ends after the final
// state. A follower costs a timer and a few hundred bytes; one whose client
// has gone costs nothing more.
class TaskEvents {
 public:
  static constexpr int kEventsPerSecond = 5;
  // Followers at once; one more is answered 503.
  static constexpr std::size_t kMostFollowers = 256;
  // A comment line goes out after this long without an event, so that a
  // connection whose client vanished without closing it is found out.
  static constexpr std::chrono::seconds kKeepAlive{15};

  // Listens to the board's changes for as long as it lives.
  explicit TaskEvents(TaskBoard& board);
  TaskEvents(const TaskEvents&) = delete;
  TaskEvents& operator=(const TaskEvents&) = delete;

  // GET /task/<task_id>/events: a text/event-stream of "data: <record>" events,
  // each with the record's version as its id. A task it does not know answers
  // 404; one that had ended when the client saw its last event answers 204, so
  // that an EventSource stops reconnecting.
  Reply follow(const Request& request);

 private:
  class Follower;

  void changed();
  void joined(const std::shared_ptr<Follower>& follower);

  TaskBoard& _board;
  std::atomic<std::size_t> _count = 0;
  std::mutex _mutex;
  std::vector<std::weak_ptr<Follower>> _followers;
};

}  // namespace app
