#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/json.hpp"

namespace app {

// What a handler reads of a request.
struct Request {
  std::string method;
  std::string path;          // percent-decoded, without the query
  std::string content_type;  // the Content-Type header as sent; empty when absent
  std::string body;
  std::map<std::string, std::string> path_params;       // one entry per placeholder of the matched rule
  std::chrono::steady_clock::time_point received_at{};  // when the whole request had arrived
  std::string query;                                    // the text after the first "?", as sent
  std::map<std::string, std::string> headers{};         // by lower-case name; the first of repeated ones

  // The header `lower_case_name`, or empty.
  std::string header(const std::string& lower_case_name) const;
  // The value of `name` in the query, percent-decoded; absent when the query has none.
  std::optional<std::string> query_value(const std::string& name) const;
};

// The body of a reply that is sent piece by piece after its head, on the
// network thread: a file's bytes, or events as they happen. Without a
// Content-Length among the reply's headers the pieces go out chunked.
class BodyStream {
 public:
  // Hands over the next piece; `last` ends the body (the last piece may be empty).
  using Give = std::function<void(std::string piece, bool last)>;

  virtual ~BodyStream() = default;
  // Asks for the next piece, once the last one was sent: `give` is to be
  // called once, now or later on the network thread (`network`).
  virtual void next(const boost::asio::any_io_executor& network, Give give) = 0;
  // The client has gone, or no more is sent: `give` is not called any more.
  virtual void close() {}
};

struct Reply;

// Where the body of a streamed route goes while it arrives, a piece at a time
// on the network thread, instead of into Request::body. Destroyed without
// `finish` when the body breaks off (the client went, its deadline passed, it
// was refused): it then leaves nothing behind.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next bytes; an answer ends the request there (the rest of the body is not read).
  virtual std::optional<Reply> write(std::string_view bytes) = 0;
  // The whole body has arrived: the answer.
  virtual Reply finish() = 0;
};

// Opens the sink for a streamed route's request (all but its body), or answers it at once.
using SinkMaker = std::function<std::variant<std::unique_ptr<BodySink>, Reply>(const Request&)>;

// What a handler answers. A JSON value is sent through `to_json_text` as
// application/json; text is sent as HTML in UTF-8. A failure reason goes out in
// the kReasonHeader header, so that a page can show why a request failed.
struct Reply {
  int status = 200;
  std::variant<Json, std::string> body;
  std::string reason;
  std::string task_id;  // the task the request names, for the request log; empty for none
  std::vector<std::pair<std::string, std::string>> headers{};  // more headers of the answer
  std::shared_ptr<BodyStream> stream{};  // set: the body comes from it (Content-Type among the headers)
};

// The header that carries a Reply's reason: one line, with '%', control
// characters and bytes outside ASCII percent-encoded (decodeURIComponent reads it).
constexpr const char* kReasonHeader = "X-Lumaris-Reason";
// The number of faces a POST /task changed, on its answers.
constexpr const char* kSwappedHeader = "X-Lumaris-Swapped";
// The service's own headers, which pages may read (Access-Control-Expose-Headers).
constexpr const char* kExposedHeaders = "X-Lumaris-Reason, X-Lumaris-Swapped";

// reason as kReasonHeader carries it: at most base::kExcerptBytes of it, so
// that a reason quoting a client's text always fits in a header.
std::string reason_header_value(const std::string& reason);

using Handler = std::function<Reply(const Request&)>;

// Answers a request that the intake refused before its handler ran, with the
// status the intake would use (403, 413, 415) and the reason.
using RefusalHandler = std::function<Reply(int status, const std::string& reason)>;

// How a route is run. Job routes are handled one at a time, in arrival order,
// on the job thread; immediate routes are answered on the network thread at
// once, also while a job runs, so their handlers must not wait.
// Aside routes are answered on a pool of their own beside the job thread, for
// work that takes a while but must not wait for the jobs (decoding an image).
enum class RouteKind { kImmediate, kJob, kAside };

// What a job route's admission decides on the network thread, once the request
// is complete: the job to queue (none: no job) and, when the request is answered
// before the job has run, that answer; the job then runs in its turn with no one
// waiting for its reply. Without an answer now, the job's reply is the answer.
struct Admission {
  std::optional<Reply> answer_now;
  std::function<Reply()> job;
  // Called, on the network thread, instead of the job when a client that waits
  // for its answer leaves before the job's turn has come.
  std::function<void()> dropped{};
};

// Admits a job route's request; must not wait.
using Admitter = std::function<Admission(const Request&)>;

// The longest body a route takes unless it says otherwise.
constexpr std::size_t kLargestBodyBytes = std::size_t{1} << 20;

// Which web pages may call a route from a browser (a request without Origin,
// from a program, is always served).
enum class Origins {
  kAny,    // every page, or only FACE_SERVER_ALLOWED_ORIGINS when that is set; answered with "*" when unset
  kLocal,  // local pages and FACE_SERVER_ALLOWED_ORIGINS, for routes that hand out content; answered by name
};

// 102400 as "102,400", as limits are written in reasons.
std::string with_thousands(std::size_t number);

// Whether an Origin is a page of this machine: http or https on localhost,
// 127.x.x.x or [::1] on any port, or "null" (a file:// page).
bool is_local_origin(std::string_view origin);

// One row of the route table. A rule is a path of literal text and
// placeholders: "<name>" takes one or more characters other than "/" and is
// followed by the rule's end or by "/"; "<path:name>" takes any text, slashes
// included, and ends the rule. A rule without placeholders is an exact route.
struct Route {
  std::vector<std::string> methods;
  std::string rule;
  Handler handler;
  RouteKind kind = RouteKind::kImmediate;
  std::size_t max_body_bytes = kLargestBodyBytes;  // a longer body is refused before it is read
  RefusalHandler refuse = nullptr;                 // empty: the intake's status with an error page
  Admitter admit = nullptr;                        // a job route's admission; empty: the handler is the job
  Origins origins = Origins::kAny;
  // Set: the body is streamed to the sink it makes, with a deadline of the
  // request time-out for each piece instead of one for the whole request.
  SinkMaker sink = nullptr;
};

// How requests are taken in.
struct IntakeSettings {
  std::chrono::milliseconds request_timeout{10000};  // for the whole request, head and body
  std::vector<std::string> allowed_origins{};        // empty: every origin, answered with "*"
  std::size_t max_queued_jobs = 64;                  // jobs that may wait for their turn; one more answers 503
};

// The HTTP application: reads requests concurrently on one network thread, each
// within the request time-out and its route's body limit, and hands only
// complete requests to the routing. Each connection is closed after its answer.
//
// For a method, exact routes are tried before patterned ones, which are tried
// in table order; HEAD is routed like GET and answered without a body. A path
// that only other methods accept is answered 405 with an Allow header. Every
// answer that reaches the routing carries the Access-Control-Allow-* headers.
// A failure that escapes a handler is answered 500. Bodies are never inflated:
// a Content-Encoding other than identity is refused (415).
//
// A job request that finds max_queued_jobs waiting already is answered 503 with
// Retry-After. While a job waits for its turn, its client's connection is
// watched: a client that leaves (closes or resets it) takes its job out of the
// queue, and its connection and request are freed at once.
//
// Allowed origins, when set, are named one at a time in Access-Control-Allow-Origin
// (with Vary: Origin), and a request from another origin is answered 403. On a
// loopback address, a request whose Host is not a loopback name or address is
// answered 403, so that a page of a rebinding domain can't reach the service.
class Application {
 public:
  // Throws std::invalid_argument for a rule the routing can't read.
  explicit Application(const std::vector<Route>& routes, IntakeSettings settings = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Takes the listening address for this process alone. Throws
  // std::runtime_error naming the address when it can't be had (taken,
  // unknown host, bad port).
  void bind(const std::string& host, long long port);
  // Serves requests until `stop` is called.
  void serve();
  // Ends `serve`; a job that runs is finished first, queued ones are dropped.
  void stop();
  // The jobs answered so far; safe to call from any thread.
  std::uint64_t jobs_run() const;
  // Runs `work` on the job thread each time the job routes pause: once the last
  // job has been answered and no other has been queued for `delay`. A job that
  // arrives while it runs waits for it. Set before `serve`.
  void when_jobs_pause(std::chrono::milliseconds delay, std::function<void()> work);

 private:
  struct Service;
  std::unique_ptr<Service> _service;
};

}  // namespace app
