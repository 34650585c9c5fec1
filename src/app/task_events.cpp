#include "app/task_events.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <string>
#include <utility>

#include "app/task_routes.hpp"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLeastGap = std::chrono::milliseconds(1000 / TaskEvents::kEventsPerSecond);

bool is_final(TaskState state) {
  return state == TaskState::kDone || state == TaskState::kFailed || state == TaskState::kCancelled;
}

std::string event_of(const TaskRecord& record) {
  return "id: " + std::to_string(record.version) + "\ndata: " + to_json_text(task_json(record)) + "\n\n";
}

}  // namespace

// One client's stream. Everything but `wake` runs on the network thread.
class TaskEvents::Follower : public BodyStream, public std::enable_shared_from_this<Follower> {
 public:
  Follower(TaskEvents& events, TaskBoard::Number number) : _events(events), _number(number) {}
  ~Follower() override { --_events._count; }

  void next(const boost::asio::any_io_executor& network, Give give) override {
    _give = std::move(give);
    if (!_timer) {
      _network = network;
      _timer.emplace(network);
      _events.joined(shared_from_this());
    }
    send_when_due();
  }

  void close() override {
    _give = nullptr;
    if (_timer) _timer->cancel();
  }

  // From any thread: the board changed, so the record may have.
  void wake() {
    if (_wake_posted.exchange(true)) return;
    boost::asio::post(_network, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) {
        self->_wake_posted = false;
        self->send_when_due();
      }
    });
  }

 private:
  void send_when_due() {
    if (!_give) return;
    const std::optional<TaskRecord> record = _events._board.get(_number);
    if (!record) return give("", true);  // forgotten while followed: nothing more will come
    const Clock::time_point now = Clock::now();
    if (record->version != _sent_version) {
      if (now - _last_sent >= kLeastGap) {
        _sent_version = record->version;
        _last_sent = now;
        return give(event_of(*record), is_final(record->state));
      }
      return wait_until(_last_sent + kLeastGap);
    }
    if (now - _last_sent >= kKeepAlive) {
      _last_sent = now;
      return give(": still there\n\n", false);
    }
    wait_until(_last_sent + kKeepAlive);
  }

  void give(std::string piece, bool last) {
    _timer->cancel();
    std::exchange(_give, nullptr)(std::move(piece), last);
  }

  void wait_until(Clock::time_point at) {
    _timer->expires_at(at);
    _timer->async_wait([weak = weak_from_this()](boost::system::error_code error) {
      if (const auto self = weak.lock(); self && !error) self->send_when_due();
    });
  }

  TaskEvents& _events;
  const TaskBoard::Number _number;
  boost::asio::any_io_executor _network;
  std::optional<boost::asio::steady_timer> _timer;
  Give _give;
  std::optional<std::uint64_t> _sent_version;
  Clock::time_point _last_sent{};
  std::atomic<bool> _wake_posted = false;
};

TaskEvents::TaskEvents(TaskBoard& board) : _board(board) {
  _board.on_change([this] { changed(); });
}

Reply TaskEvents::follow(const Request& request) {
  const async_tasks::TaskId task_id = path_task_id(request);
  const std::string id_text = task_id.get<std::string>();
  const std::optional<TaskRecord> record = _board.find(task_id);
  if (!record) return {404, Json{{"error", "no such task"}}, "no task \"" + id_text + "\" is known", id_text};
  if (is_final(record->state) && request.header("last-event-id") == std::to_string(record->version)) {
    return {204, std::string(), "", id_text};
  }
  if (++_count > kMostFollowers) {
    --_count;
    return {503, Json{{"error", "too many followers"}},
            std::to_string(kMostFollowers) + " clients follow tasks already", id_text};
  }
  Reply reply{200, std::string(), "", id_text};
  reply.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}};
  reply.stream = std::make_shared<Follower>(*this, record->number);
  return reply;
}

void TaskEvents::joined(const std::shared_ptr<Follower>& follower) {
  std::lock_guard lock(_mutex);
  std::erase_if(_followers, [](const std::weak_ptr<Follower>& each) { return each.expired(); });
  _followers.push_back(follower);
}

void TaskEvents::changed() {
  std::lock_guard lock(_mutex);
  for (const auto& each : _followers) {
    if (const auto follower = each.lock()) follower->wake();
  }
}

}  // namespace app
