#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "app/application.hpp"
#include "app/route_table.hpp"
#include "base/text.hpp"

// What the connections share (the routing, the settings, the job thread and
// its pause) and how they make their answers.
namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The longest header or trailer field name or value that Beast's fields hold
// (16-bit offsets, two of them for ": "); it throws std::length_error for more.
constexpr std::size_t kFieldBytes = 65533;

inline std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

// A request parser that refuses, with http::error::header_limit, a header or
// trailer field too long for the fields to hold, instead of letting them throw
// from inside the read. A streamed body's parser is made from the head's.
template <class Body>
class RequestParser : public http::request_parser<Body> {
 public:
  RequestParser() = default;
  template <class OtherBody>
  explicit RequestParser(RequestParser<OtherBody>&& head)
      : http::request_parser<Body>(std::move(static_cast<http::request_parser<OtherBody>&>(head))),
        _overlong_field(head.overlong_field()) {}

  // Why a field was refused; empty while none was.
  const std::string& overlong_field() const { return _overlong_field; }

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& error) override {
    if (name_string.size() > kFieldBytes || value.size() > kFieldBytes) {
      const char* kind = this->is_header_done() ? "a trailer field" : "a header field";
      _overlong_field = name_string.size() > kFieldBytes
                            ? std::string(kind) + "'s name is " + with_thousands(name_string.size()) + " bytes"
                            : std::string(kind) + " (" + base::excerpt(text(name_string)) + ") is " +
                                  with_thousands(value.size()) + " bytes";
      _overlong_field += ", over the " + with_thousands(kFieldBytes) + " a field may hold";
      error = http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }

  std::string _overlong_field;
};

// A response under construction, with what the request log says about it.
struct Answer {
  http::response<http::string_body> response;
  std::string reason;
  std::string task_id;
  std::shared_ptr<BodyStream> stream;  // set: the body comes from it
};

// An HTML page of the status with the message.
Answer error_page(int status, const std::string& message);
// The route's reply as an answer; its body is complete before the answer is.
Answer answer_of(const Reply& reply);
std::string comma_joined(const std::set<std::string>& names);
// Chunked transfer coding of one piece; the empty piece is the last chunk.
std::string chunk_of(const std::string& piece);

// Runs a piece of work on the job thread once the job routes pause: when the last
// job in flight has been answered and no other has been queued for a while.
// Counted on the network thread alone, where jobs are queued and answered.
class JobPause {
 public:
  JobPause(asio::io_context& network, asio::thread_pool::executor_type jobs) : _timer(network), _jobs(jobs) {}

  void set(std::chrono::milliseconds delay, std::function<void()> work) {
    _delay = delay;
    _work = std::move(work);
  }

  void job_queued() {
    ++_jobs_in_flight;
    ++_waiting;
    _timer.cancel();
  }

  // On the job thread: a queued job's turn has come.
  void job_started() { --_waiting; }

  // Jobs queued whose turn has not come, from any thread.
  std::size_t waiting() const { return _waiting.load(); }

  std::uint64_t jobs_run() const { return _jobs_run.load(); }

  void job_answered() {
    ++_jobs_run;
    job_left();
  }

  // A queued job whose client left before its turn: it never runs.
  void job_dropped() {
    --_waiting;
    job_left();
  }

 private:
  void job_left() {
    if (--_jobs_in_flight > 0 || !_work) return;
    _timer.expires_after(_delay);
    _timer.async_wait([this](beast::error_code error) {
      if (!error && _jobs_in_flight == 0) asio::post(_jobs, _work);
    });
  }

  asio::steady_timer _timer;
  asio::thread_pool::executor_type _jobs;
  std::chrono::milliseconds _delay{};
  std::function<void()> _work;
  int _jobs_in_flight = 0;
  std::atomic<std::uint64_t> _jobs_run{0};  // also read from other threads
  std::atomic<std::size_t> _waiting{0};     // counted down on the job thread
};

// A job in the queue, with what its client's departure drops: taken on the job
// thread when its turn comes, or dropped on the network thread before that,
// whichever comes first; the other then finds nothing.
class QueuedJob {
 public:
  QueuedJob(std::function<Reply()> job, std::function<void()> dropped)
      : _job(std::move(job)), _dropped(std::move(dropped)) {}

  std::function<Reply()> take() {
    std::lock_guard lock(_mutex);
    return std::exchange(_job, nullptr);
  }

  // Whether the job was still waiting; its closure (the request) is freed here.
  bool drop() {
    std::function<Reply()> job = take();
    if (!job) return false;
    job = nullptr;
    tell_dropped();
    return true;
  }

  void tell_dropped() const {
    if (_dropped) _dropped();
  }

 private:
  std::mutex _mutex;
  std::function<Reply()> _job;
  std::function<void()> _dropped;
};

// What the connections share: the routing, the settings and the job thread.
struct Intake {
  RouteTable table;
  IntakeSettings settings;
  asio::thread_pool::executor_type jobs;
  asio::thread_pool::executor_type aside;
  asio::thread_pool::executor_type storage;  // where streamed bodies are written
  JobPause& job_pause;
  bool check_host = false;
  mutable std::atomic<std::size_t> connections{0};  // open now; counted down on whichever thread frees one
  mutable std::atomic<std::size_t> head_bytes{0};   // held by unfinished heads, against the heads' budget

  bool allows_origin(std::string_view origin) const {
    return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), origin) !=
           settings.allowed_origins.end();
  }

  // Why a page of `origin` may not call `route` (empty: it may). The origin
  // rule of a local route stands in for the allowed-origins setting's.
  std::string origin_refusal(const Route* route, std::string_view origin) const {
    if (route != nullptr && route->origins == Origins::kLocal) {
      if (is_local_origin(origin) || allows_origin(origin)) return {};
      return "the origin \"" + base::excerpt(origin) + "\" is neither a page of this machine nor one of " +
             "FACE_SERVER_ALLOWED_ORIGINS, and this route hands out the content of files";
    }
    if (settings.allowed_origins.empty() || allows_origin(origin)) return {};
    return "the origin \"" + base::excerpt(origin) + "\" is not one of FACE_SERVER_ALLOWED_ORIGINS";
  }

  // Lets a page of any origin, or of the allowed ones, call the service and read
  // the reason; a local route names the page's origin whatever the setting.
  void add_cors(Answer& answer, std::string_view origin, const Route* route, std::string_view method) const {
    auto& response = answer.response;
    if (route != nullptr && route->origins == Origins::kLocal) {
      if (!origin.empty()) response.set(http::field::access_control_allow_origin, std::string(origin));
      response.set(http::field::vary, "Origin");
      // Browsers that ask before a page reaches this machine's network get a truthful answer.
      if (method == "OPTIONS") response.set("Access-Control-Allow-Private-Network", "true");
    } else if (settings.allowed_origins.empty()) {
      response.set(http::field::access_control_allow_origin, "*");
    } else {
      if (!origin.empty()) response.set(http::field::access_control_allow_origin, std::string(origin));
      response.set(http::field::vary, "Origin");
    }
    response.set(http::field::access_control_allow_methods, "*");
    response.set(http::field::access_control_allow_headers, "*");
    const bool local = route != nullptr && route->origins == Origins::kLocal;
    // A page reads a range answer's headers, and whether its copy is still the file's.
    response.set(http::field::access_control_expose_headers,
                 local ? std::string(kExposedHeaders) + ", ETag, Content-Range, Accept-Ranges" : kExposedHeaders);
  }
};

}  // namespace app
