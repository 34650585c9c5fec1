#include "app/application.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "app/route_table.hpp"
#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "pelora/config.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char kTextType[] = "text/html; charset=UTF-8";
constexpr char kJsonType[] = "application/json";
// The request line and headers together; a longer head is answered 431.
constexpr std::uint32_t kHeadLimitBytes = 128 * 1024;
// After its answer, a connection is read and the bytes dropped until the client
// closes it or this time has passed, so that a client still sending a refused
// body reads the answer instead of a reset connection.
constexpr std::chrono::seconds kLingerTime{1};
// How long accepting pauses when the system refuses a connection (out of descriptors).
constexpr std::chrono::milliseconds kAcceptPause{100};
// How much of a streamed body is read at a time.
constexpr std::size_t kUploadPieceBytes = 256 * 1024;
// Threads of the aside routes' pool.
constexpr std::size_t kAsideThreads = 2;
// How much of a request target the log shows.
constexpr std::size_t kLoggedTargetChars = 200;
// The longest header or trailer field name or value that Beast's fields hold
// (16-bit offsets, two of them for ": "); it throws std::length_error for more.
constexpr std::size_t kFieldBytes = 65533;

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

using base::equal_ignoring_case;
using base::excerpt;
using base::trimmed;

std::string seconds_text(std::chrono::milliseconds duration) {
  std::ostringstream out;
  out << static_cast<double>(duration.count()) / 1000.0 << " s";
  return out.str();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// text percent-decoded; a '%' that starts no escape stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2]));
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

// ":8023": a colon and one to five digits.
bool is_port_suffix(std::string_view suffix) {
  return suffix.size() >= 2 && suffix.size() <= 6 && suffix[0] == ':' &&
         std::all_of(suffix.begin() + 1, suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// localhost, 127.x.x.x or [::1], each with or without a port. A request without
// Host (HTTP/1.0) passes: browsers always send one.
bool is_loopback_host(std::string_view host) {
  if (host.empty()) return true;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    return host.substr(1, close - 1) == "::1" && (after.empty() || is_port_suffix(after));
  }
  std::string_view name = host;
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!is_port_suffix(name.substr(colon))) return false;
    name = name.substr(0, colon);
  }
  if (equal_ignoring_case(name, "localhost")) return true;
  boost::system::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(name), error);
  return !error && address.is_loopback();
}

// The path of a request target, percent-decoded.
std::string decoded_path(std::string_view target) { return percent_decoded(target.substr(0, target.find('?'))); }

}  // namespace

std::string with_thousands(std::size_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

bool is_local_origin(std::string_view origin) {
  if (origin == "null") return true;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() <= scheme.size() || !equal_ignoring_case(origin.substr(0, scheme.size()), scheme)) continue;
    const std::string_view host = origin.substr(scheme.size());
    return host.find('/') == std::string_view::npos && is_loopback_host(host);
  }
  return false;
}

namespace {

// `text` on one line of the log: control characters read '?'.
std::string one_line(std::string_view text) {
  std::string line(text);
  std::replace_if(
      line.begin(), line.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F; }, '?');
  return line;
}

// The request target as the log shows it: at most kLoggedTargetChars of it,
// "-" before the target is known.
std::string logged_target(std::string_view target) {
  if (target.empty()) return "-";
  if (target.size() <= kLoggedTargetChars) return one_line(target);
  return one_line(target.substr(0, kLoggedTargetChars)) + "... (" + std::to_string(target.size()) + " characters)";
}

// A request parser that refuses, with http::error::header_limit, a header or
// trailer field too long for the fields to hold, instead of letting them throw
// from inside the read.
class RequestParser : public http::request_parser<http::string_body> {
 public:
  // Why a field was refused; empty while none was.
  const std::string& overlong_field() const { return _overlong_field; }

 private:
  void on_field_impl(http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& error) override {
    if (name_string.size() > kFieldBytes || value.size() > kFieldBytes) {
      const char* kind = is_header_done() ? "a trailer field" : "a header field";
      _overlong_field = name_string.size() > kFieldBytes
                            ? std::string(kind) + "'s name is " + with_thousands(name_string.size()) + " bytes"
                            : std::string(kind) + " (" + excerpt(text(name_string)) + ") is " +
                                  with_thousands(value.size()) + " bytes";
      _overlong_field += ", over the " + with_thousands(kFieldBytes) + " a field may hold";
      error = http::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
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

Answer error_page(int status, const std::string& message) {
  Answer answer;
  answer.response.version(11);
  answer.response.result(static_cast<unsigned>(status));
  const std::string title = std::to_string(status) + " " + text(answer.response.reason());
  answer.response.set(http::field::content_type, "text/html; charset=utf-8");
  answer.response.body() = "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + text(answer.response.reason()) + "</h1><p>" + message +
                           "</p></body>\n</html>\n";
  return answer;
}

Answer answer_of(const Reply& reply) {
  // The body is complete before the answer is, so a serialisation failure
  // leaves nothing behind for the 500 answer.
  const auto* json = std::get_if<Json>(&reply.body);
  std::string content = json ? to_json_text(*json) : std::get<std::string>(reply.body);
  Answer answer;
  answer.response.version(11);
  answer.response.result(static_cast<unsigned>(reply.status));
  if (!reply.stream) answer.response.set(http::field::content_type, json ? kJsonType : kTextType);
  answer.response.body() = std::move(content);
  for (const auto& [name, value] : reply.headers) answer.response.set(name, value);
  if (!reply.reason.empty()) answer.response.set(kReasonHeader, reason_header_value(reply.reason));
  answer.reason = reply.reason;
  answer.task_id = reply.task_id;
  answer.stream = reply.stream;
  return answer;
}

std::string comma_joined(const std::set<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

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
    _timer.cancel();
  }

  std::uint64_t jobs_run() const { return _jobs_run.load(); }

  void job_answered() {
    ++_jobs_run;
    if (--_jobs_in_flight > 0 || !_work) return;
    _timer.expires_after(_delay);
    _timer.async_wait([this](beast::error_code error) {
      if (!error && _jobs_in_flight == 0) asio::post(_jobs, _work);
    });
  }

 private:
  asio::steady_timer _timer;
  asio::thread_pool::executor_type _jobs;
  std::chrono::milliseconds _delay{};
  std::function<void()> _work;
  int _jobs_in_flight = 0;
  std::atomic<std::uint64_t> _jobs_run{0};  // also read from other threads
};

// Chunked transfer coding of one piece; the empty piece is the last chunk.
std::string chunk_of(const std::string& piece) {
  std::ostringstream chunk;
  chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
  if (!piece.empty()) return chunk.str();
  return "0\r\n\r\n";
}

// What the connections share: the routing, the settings and the job thread.
struct Intake {
  RouteTable table;
  IntakeSettings settings;
  asio::thread_pool::executor_type jobs;
  asio::thread_pool::executor_type aside;
  JobPause& job_pause;
  bool check_host = false;

  bool allows_origin(std::string_view origin) const {
    return std::find(settings.allowed_origins.begin(), settings.allowed_origins.end(), origin) !=
           settings.allowed_origins.end();
  }

  // Why a page of `origin` may not call `route` (empty: it may). The origin
  // rule of a local route stands in for the allowed-origins setting's.
  std::string origin_refusal(const Route* route, std::string_view origin) const {
    if (route != nullptr && route->origins == Origins::kLocal) {
      if (is_local_origin(origin) || allows_origin(origin)) return {};
      return "the origin \"" + excerpt(origin) + "\" is neither a page of this machine nor one of " +
             "FACE_SERVER_ALLOWED_ORIGINS, and this route hands out the content of files";
    }
    if (settings.allowed_origins.empty() || allows_origin(origin)) return {};
    return "the origin \"" + excerpt(origin) + "\" is not one of FACE_SERVER_ALLOWED_ORIGINS";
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

// One accepted connection: reads one request within the request time-out,
// answers it (on the job thread for a job route) and closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Intake& intake) : _stream(std::move(socket)), _intake(intake) {}

  void start() {
    _parser.header_limit(kHeadLimitBytes);
    // No route takes more; each route's own limit is applied once its head is read.
    _parser.body_limit(_intake.table.largest_body_limit());
    _stream.expires_after(_intake.settings.request_timeout);
    http::async_read_header(_stream, _buffer, _parser,
                            [self = shared_from_this()](beast::error_code error, std::size_t) {
                              self->guarded([&] { self->on_head(error); });
                            });
  }

 private:
  // Runs one step of the connection on the network thread: a failure that it
  // lets out closes this connection, with its cause in the log, and ends nothing else.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (...) {
      base::log().error("{} {} failed, the connection is closed: {}", method_for_log(), logged_target(_target),
                        async_tasks::describe_failure(std::current_exception()));
      beast::error_code ignored;
      _stream.socket().close(ignored);
    }
  }

  void on_head(beast::error_code error) {
    if (error == http::error::header_limit) {
      if (!_parser.overlong_field().empty())
        return refuse(431, _parser.overlong_field(), "A header field is too long.");
      return refuse(431, "the request's head is over " + with_thousands(kHeadLimitBytes) + " bytes",
                    "The request's head is too long.");
    }
    // A declared length over every route's limit ends the head early; the
    // request line and headers are read, and the refusal is the route's.
    if (error && error != http::error::body_limit) return on_read_failure(error);
    take_head(error == http::error::body_limit);
  }

  void take_head(bool over_largest_limit) {
    const auto& head = _parser.get();
    _method = text(head.method_string());
    _target = text(head.target());
    _origin = text(head[http::field::origin]);
    _path = decoded_path(_target);

    if (_intake.check_host && !is_loopback_host(text(head[http::field::host]))) {
      return refuse(403,
                    "the Host \"" + excerpt(text(head[http::field::host])) +
                        "\" is not a loopback name, and the service listens on a loopback address",
                    "Forbidden.");
    }
    _match = _intake.table.find(_method == "HEAD" ? "GET" : _method, _path);
    _cors_route = _match ? _match->route : nullptr;
    if (_method == "OPTIONS" && head.find(http::field::access_control_request_method) != head.end()) {
      // A pre-flight takes the origin rule of the route that the request it announces would reach.
      std::string announced(trimmed(text(head[http::field::access_control_request_method])));
      if (announced == "HEAD") announced = "GET";
      if (const auto target = _intake.table.find(announced, _path)) {
        if (target->route->origins == Origins::kLocal) _cors_route = target->route;
      }
    }
    if (head.find(http::field::origin) != head.end()) {
      const std::string refusal = _intake.origin_refusal(_cors_route, _origin);
      if (!refusal.empty()) return refuse(403, refusal, "Forbidden.");
    }
    if (!_match) return send(unrouted_answer());  // its answer does not depend on the body

    const Route& route = *_match->route;
    const std::string encoding(trimmed(text(head[http::field::content_encoding])));
    if (!encoding.empty() && !equal_ignoring_case(encoding, "identity")) {
      return refuse_for(route, 415,
                        "the body is sent with Content-Encoding \"" + excerpt(encoding) + "\"; only identity is taken");
    }
    if (over_largest_limit || _parser.content_length().value_or(0) > route.max_body_bytes) {
      return refuse_for(route, 413, body_limit_reason(route));
    }
    _parser.body_limit(route.max_body_bytes);  // a chunked body counts against it while it arrives
    if (route.sink && !open_sink()) return;
    if (equal_ignoring_case(trimmed(text(head[http::field::expect])), "100-continue")) {
      _continue = {http::status::continue_, 11};
      return http::async_write(_stream, _continue, [self = shared_from_this()](beast::error_code error, std::size_t) {
        self->guarded([&] {
          if (error) return self->on_read_failure(error);
          self->read_body();
        });
      });
    }
    read_body();
  }

  void read_body() {
    if (_sink) return start_upload();
    http::async_read(_stream, _buffer, _parser, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->guarded([&] { self->on_body(error); });
    });
  }

  void on_body(beast::error_code error) {
    if (error == http::error::body_limit) return refuse_for(*_match->route, 413, body_limit_reason(*_match->route));
    if (error == http::error::header_limit && !_parser.overlong_field().empty()) {
      Answer answer = error_page(431, "A trailer field is too long.");
      add_cors(answer);
      return refuse(std::move(answer), _parser.overlong_field());
    }
    if (error) return on_read_failure(error);
    run_route();
  }

  void on_read_failure(beast::error_code error) {
    if (error == beast::error::timeout) {
      base::log().info("{} {} unanswered after {} ms: the request was not complete within {}", method_for_log(),
                       logged_target(_target), elapsed_ms(), seconds_text(_intake.settings.request_timeout));
      return;  // the stream has closed the connection
    }
    if (error.category() == http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
      return refuse(400, "the request is not valid HTTP (" + error.message() + ")", "Bad request.");
    }
    // The client went away before its request was complete: there is no one to answer.
    if (error != http::error::end_of_stream) {
      base::log().debug("{} {} unanswered: {}", method_for_log(), logged_target(_target), error.message());
    }
  }

  // The request as its handler reads it, without its body.
  Request head_request() const {
    const auto& head = _parser.get();
    Request request{_method, _path, text(head[http::field::content_type]), {}, _match->path_params, Clock::now()};
    if (const std::size_t mark = _target.find('?'); mark != std::string::npos) request.query = _target.substr(mark + 1);
    for (const auto& field : head) {
      request.headers.emplace(base::lower_case(text(field.name_string())), text(field.value()));
    }
    return request;
  }

  // A streamed route's body goes to its sink a piece at a time; each piece has
  // the request time-out to come, so a steady upload of any length is read and
  // a stalled one is cut off.
  // Opens the route's sink before any of the body is asked for; false when the request is answered instead.
  bool open_sink() {
    std::variant<std::unique_ptr<BodySink>, Reply> made;
    if (std::optional<Answer> failed = try_answer([&] { made = _match->route->sink(head_request()); })) {
      send(std::move(*failed));
      return false;
    }
    if (auto* reply = std::get_if<Reply>(&made)) {
      send(answer_route([&] { return std::move(*reply); }));
      return false;
    }
    _sink = std::move(std::get<std::unique_ptr<BodySink>>(made));
    return true;
  }

  void start_upload() {
    const Route& route = *_match->route;
    _upload.emplace(std::move(static_cast<http::request_parser<http::string_body>&>(_parser)));
    _upload->body_limit(route.max_body_bytes);
    _upload_piece.resize(kUploadPieceBytes);
    read_upload();
  }

  void read_upload() {
    auto& body = _upload->get().body();
    body.data = _upload_piece.data();
    body.size = _upload_piece.size();
    _stream.expires_after(_intake.settings.request_timeout);
    http::async_read_some(_stream, _buffer, *_upload,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->guarded([&] { self->on_upload(error); });
                          });
  }

  void on_upload(beast::error_code error) {
    if (error == http::error::need_buffer) error = {};
    const Route& route = *_match->route;
    if (error) {
      _sink.reset();
      if (error == http::error::body_limit) return refuse_for(route, 413, body_limit_reason(route));
      return on_read_failure(error);
    }
    const std::size_t got = _upload_piece.size() - _upload->get().body().size;
    if (got > 0) {
      std::optional<Reply> ended;
      if (std::optional<Answer> failed = try_answer([&] { ended = _sink->write({_upload_piece.data(), got}); })) {
        _sink.reset();
        return send(std::move(*failed));
      }
      if (ended) {
        _sink.reset();
        return send(answer_route([&] { return std::move(*ended); }));
      }
    }
    if (!_upload->is_done()) return read_upload();
    const std::unique_ptr<BodySink> sink = std::move(_sink);
    send(answer_route([&] { return sink->finish(); }));
  }

  void run_route() {
    const Route& route = *_match->route;
    Request request = head_request();
    request.body = std::move(_parser.get().body());
    if (route.kind == RouteKind::kImmediate) return send(answer_route([&] { return route.handler(request); }));
    if (route.kind == RouteKind::kAside) {
      asio::post(_intake.aside, [self = shared_from_this(), &route, request = std::move(request)] {
        Answer answer = self->answer_route([&] { return route.handler(request); });
        asio::post(self->_stream.get_executor(), [self, answer = std::move(answer)]() mutable {
          self->guarded([&] { self->send(std::move(answer)); });
        });
      });
      return;
    }
    Admission admission;
    if (!route.admit) {
      admission.job = [&route, request = std::move(request)] { return route.handler(request); };
    } else if (std::optional<Answer> refused = try_answer([&] { admission = route.admit(request); })) {
      return send(std::move(*refused));
    }
    if (!admission.job) return send(answer_route([&] { return admission.answer_now.value_or(Reply{}); }));
    const bool waited_for = !admission.answer_now;
    _intake.job_pause.job_queued();
    asio::post(_intake.jobs, [self = shared_from_this(), waited_for, job = std::move(admission.job)] {
      Answer answer = self->answer_route(job);
      asio::post(self->_stream.get_executor(), [self, waited_for, answer = std::move(answer)]() mutable {
        self->_intake.job_pause.job_answered();
        if (waited_for) return self->guarded([&] { self->send(std::move(answer)); });
        // No one waits for this answer: a failure still gets its one line.
        if (!answer.reason.empty()) self->log_unsent(answer);
      });
    });
    if (!waited_for) send(answer_route([&] { return *admission.answer_now; }));
  }

  // The reply of `reply_of` with the cross-origin headers, or a 500 answer when it fails.
  template <typename ReplyOf>
  Answer answer_route(ReplyOf&& reply_of) const {
    Answer answer;
    if (std::optional<Answer> failed = try_answer([&] { answer = answer_of(reply_of()); })) return std::move(*failed);
    add_cors(answer);
    return answer;
  }

  // Runs `work`; absent when it succeeded, else the 500 answer to the request.
  template <typename Work>
  std::optional<Answer> try_answer(Work&& work) const {
    try {
      work();
      return std::nullopt;
    } catch (...) {
      const std::string failure = async_tasks::describe_failure(std::current_exception());
      base::log().error("{} {} failed in its handler: {}", _method, logged_target(_target), failure);
      Answer answer = error_page(500, "The server failed while answering the request.");
      answer.reason = failure;
      return answer;
    }
  }

  Answer unrouted_answer() const {
    const auto allowed = _intake.table.methods_for(_path);
    Answer answer = allowed.empty() ? error_page(404, "Not found.") : error_page(405, "Method not allowed.");
    if (!allowed.empty()) answer.response.set(http::field::allow, comma_joined(allowed));
    add_cors(answer);
    return answer;
  }

  static std::string body_limit_reason(const Route& route) {
    return "body over " + with_thousands(route.max_body_bytes) + " bytes";
  }

  // A request refused before routing (its head or its origin): a plain error page.
  void refuse(int status, const std::string& reason, const std::string& message) {
    refuse(error_page(status, message), reason);
  }

  void refuse(Answer answer, const std::string& reason) {
    answer.response.set(kReasonHeader, reason_header_value(reason));
    answer.reason = reason;
    send(std::move(answer));
  }

  // A routed request whose body is refused: the route's own answer, or the status with an error page.
  void refuse_for(const Route& route, int status, const std::string& reason) {
    Answer answer;
    try {
      answer = route.refuse ? answer_of(route.refuse(status, reason)) : error_page(status, "The body is refused.");
      answer.response.set(kReasonHeader, reason_header_value(reason));
      answer.reason = reason;
      _intake.add_cors(answer, _origin, &route, _method);
    } catch (...) {
      answer = error_page(500, "The server failed while answering the request.");
      answer.reason = async_tasks::describe_failure(std::current_exception());
    }
    send(std::move(answer));
  }

  void add_cors(Answer& answer) const { _intake.add_cors(answer, _origin, _cors_route, _method); }

  void send(Answer answer) {
    _answer = std::move(answer);
    auto& response = _answer.response;
    response.keep_alive(false);
    if (_answer.stream) return send_streamed();
    response.prepare_payload();
    if (_method == "HEAD") response.body().clear();  // Content-Length stays that of the GET answer
    log_request();
    _stream.expires_after(_intake.settings.request_timeout);
    http::async_write(_stream, response, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->guarded([&] { self->linger(error); });
    });
  }

  // One line per request. Polls of the status, the queue and a task's record,
  // pre-flights and HEAD requests, which a user interface sends all the time,
  // are kept for the debug level unless they are refused.
  void log_request() const {
    const bool poll = _method == "GET" && (_path == "/status" || _path == "/tasks" ||
                                           (_path.starts_with("/task/") && _path.find('/', 6) == std::string::npos));
    const bool routine = _method == "OPTIONS" || _method == "HEAD" || poll;
    const auto level = routine && _answer.response.result_int() < 400 ? spdlog::level::debug : spdlog::level::info;
    base::log().log(level, "{}", request_line(_answer, std::to_string(_answer.response.result_int())));
  }

  void log_unsent(const Answer& answer) const { base::log().info("{}", request_line(answer, "job ended")); }

  std::string request_line(const Answer& answer, const std::string& outcome) const {
    std::string line =
        method_for_log() + " " + logged_target(_target) + " " + outcome + " " + std::to_string(elapsed_ms()) + " ms";
    if (!answer.task_id.empty()) line += " task " + one_line(excerpt(answer.task_id));
    if (!answer.reason.empty()) line += ": " + one_line(excerpt(answer.reason));
    return line;
  }

  // The head, then the stream's pieces as it gives them; a departed client ends
  // the stream at once. HEAD answers the head alone.
  void send_streamed() {
    auto& response = _answer.response;
    // A HEAD answer tells the length that GET sends, or nothing.
    _chunked = response.find(http::field::content_length) == response.end() && _method != "HEAD";
    if (_chunked) response.chunked(true);
    log_request();
    if (_method == "HEAD") end_stream();
    _head_writer.emplace(response);
    _stream.expires_after(_intake.settings.request_timeout);
    http::async_write_header(_stream, *_head_writer, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->guarded([&] {
        if (error || !self->_answer.stream) return self->linger(error);
        self->_stream.expires_never();
        self->watch_departure();
        self->pull();
      });
    });
  }

  // The request is complete: whatever the client sends now is dropped, and its end ends the answer.
  void watch_departure() {
    _stream.socket().async_read_some(asio::buffer(_dropped),
                                     [self = shared_from_this()](beast::error_code error, std::size_t) {
                                       if (!error) return self->watch_departure();
                                       self->end_stream();
                                       beast::error_code ignored;
                                       self->_stream.socket().close(ignored);
                                     });
  }

  void pull() {
    const std::weak_ptr<Connection> weak = weak_from_this();
    _answer.stream->next(_stream.get_executor(), [weak](std::string piece, bool last) {
      if (const auto self = weak.lock()) self->guarded([&] { self->write_piece(std::move(piece), last); });
    });
  }

  void write_piece(std::string piece, bool last) {
    if (!_answer.stream) return;
    _piece = _chunked ? chunk_of(piece) : std::move(piece);
    if (_chunked && last && !piece.empty()) _piece += chunk_of({});
    _stream.expires_after(_intake.settings.request_timeout);
    asio::async_write(_stream, asio::buffer(_piece),
                      [self = shared_from_this(), last](beast::error_code error, std::size_t) {
                        beast::error_code ignored;
                        if (error || !self->_answer.stream) {
                          self->end_stream();
                          self->_stream.socket().close(ignored);
                          return;
                        }
                        self->_stream.expires_never();
                        if (!last) return self->guarded([&] { self->pull(); });
                        self->end_stream();
                        // The departure watch closes the connection once the client has read the end.
                        self->_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                      });
  }

  void end_stream() {
    if (const auto stream = std::exchange(_answer.stream, nullptr)) stream->close();
  }

  void linger(beast::error_code error) {
    beast::error_code ignored;
    if (error) return void(_stream.socket().close(ignored));
    _stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    _stream.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    _stream.async_read_some(asio::buffer(_dropped), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->guarded([&] {
        if (!error) return self->drain();
        beast::error_code ignored;
        self->_stream.socket().close(ignored);
      });
    });
  }

  std::string method_for_log() const { return _method.empty() ? "-" : _method; }

  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _accepted).count();
  }

  beast::tcp_stream _stream;
  const Intake& _intake;
  const Clock::time_point _accepted = Clock::now();
  beast::flat_buffer _buffer{kHeadLimitBytes + 64 * 1024};
  RequestParser _parser;
  http::response<http::empty_body> _continue;
  std::string _method, _target, _origin, _path;
  const Route* _cors_route = nullptr;  // whose origin rule the request follows
  std::optional<RouteTable::Match> _match;
  Answer _answer;
  std::optional<http::response_serializer<http::string_body>> _head_writer;
  std::unique_ptr<BodySink> _sink;
  std::optional<http::request_parser<http::buffer_body>> _upload;
  std::string _upload_piece;
  bool _chunked = false;
  std::string _piece;
  std::array<char, 4096> _dropped;
};

}  // namespace

struct Application::Service {
  Service(const std::vector<Route>& routes, IntakeSettings settings)
      : intake{RouteTable(routes), std::move(settings), jobs.get_executor(), aside.get_executor(), job_pause} {}

  void accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        base::log().warn("a connection could not be accepted: {}", error.message());
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      try {
        std::make_shared<Connection>(std::move(socket), intake)->start();
      } catch (...) {
        base::log().error("a connection could not be started: {}",
                          async_tasks::describe_failure(std::current_exception()));
      }
      accept();
    });
  }

  // Destroyed in reverse: the job thread ends (its running job first) while the
  // network context its answers go to still exists.
  asio::io_context network{1};
  asio::thread_pool jobs{1};
  asio::thread_pool aside{kAsideThreads};
  JobPause job_pause{network, jobs.get_executor()};
  Intake intake;
  tcp::acceptor acceptor{network};
  asio::steady_timer accept_pause{network};
};

std::string Request::header(const std::string& lower_case_name) const {
  const auto found = headers.find(lower_case_name);
  return found == headers.end() ? std::string() : found->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  for (std::string_view rest = query; !rest.empty();) {
    const std::size_t amp = std::min(rest.find('&'), rest.size());
    const std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(std::min(amp + 1, rest.size()));
    const std::size_t equals = std::min(pair.find('='), pair.size());
    if (percent_decoded(pair.substr(0, equals)) != name) continue;
    std::string value(pair.substr(std::min(equals + 1, pair.size())));
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decoded(value);
  }
  return std::nullopt;
}

std::string reason_header_value(const std::string& reason) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  const std::string bounded = excerpt(reason);
  std::string value;
  value.reserve(bounded.size());
  for (const char c : bounded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || byte == '%') {
      value += '%';
      value += kHexDigits[byte >> 4];
      value += kHexDigits[byte & 0xF];
    } else {
      value += c;
    }
  }
  return value;
}

Application::Application(const std::vector<Route>& routes, IntakeSettings settings)
    : _service(std::make_unique<Service>(routes, std::move(settings))) {}

Application::~Application() = default;

void Application::bind(const std::string& host, long long port) {
  const std::string address_text = host + ":" + std::to_string(port);
  const auto failure = [&](const beast::error_code& error) {
    return std::runtime_error("cannot listen on " + address_text + ": " + error.message());
  };
  if (port < 0 || port > 65535) throw std::runtime_error("cannot listen on " + address_text + ": no such port");
  beast::error_code error;
  tcp::resolver resolver(_service->network);
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) throw failure(error);
  auto& acceptor = _service->acceptor;
  for (const auto& entry : endpoints) {
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptor.open(entry.endpoint().protocol(), error);
#ifdef _WIN32
    // Windows lets a second SO_REUSEADDR socket take the port over; the exclusive
    // option refuses any second listener, and a restart still binds.
    if (!error) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), error);
#else
    // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; without
    // SO_REUSEPORT a second listener on the address is refused.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
#endif
    if (!error) acceptor.bind(entry.endpoint(), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      _service->intake.check_host = entry.endpoint().address().is_loopback();
      return;
    }
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  throw failure(error ? error : asio::error::host_not_found);
}

void Application::serve() {
  _service->accept();
  // A failure from inside a read or a write (Beast's own code) comes out of run();
  // the connection it belonged to is gone with its handler, the others go on.
  for (;;) {
    try {
      _service->network.run();
      return;
    } catch (...) {
      base::log().error("a connection failed on the network thread and was closed: {}",
                        async_tasks::describe_failure(std::current_exception()));
    }
  }
}

void Application::stop() { _service->network.stop(); }

std::uint64_t Application::jobs_run() const { return _service->job_pause.jobs_run(); }

void Application::when_jobs_pause(std::chrono::milliseconds delay, std::function<void()> work) {
  _service->job_pause.set(delay, std::move(work));
}

}  // namespace app
