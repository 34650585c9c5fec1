#include "app/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/http_text.hpp"
#include "app/intake.hpp"
#include "app/route_table.hpp"
#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace app {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using base::equal_ignoring_case;
using base::excerpt;
using base::trimmed;

// The request line and headers together; a longer head is answered 431.
constexpr std::uint32_t kHeadLimitBytes = 128 * 1024;
// After its answer, a connection is read and the bytes dropped until the client
// closes it or this time has passed, so that a client still sending a refused
// body reads the answer instead of a reset connection.
constexpr std::chrono::seconds kLingerTime{1};
// How much of a streamed body is read at a time.
constexpr std::size_t kUploadPieceBytes = 256 * 1024;
// The pieces of one body that may wait to be written while the next is read.
constexpr int kPiecesWriting = 2;
// What a 503 of a busy service asks the client to wait before it tries again.
constexpr int kBusyRetrySeconds = 5;
// The bytes of unfinished request heads that all connections together may
// hold; a head that would take more is answered 503.
constexpr std::size_t kHeadsBudgetBytes = std::size_t{64} << 20;
// Connection buffers from this size on are whole pages from the system, given
// back when they are freed: the heap, which keeps freed memory for the frames
// of the next jobs, would keep them too.
constexpr std::size_t kPagedBufferBytes = 16 * 1024;
// How much of a request head is read at a time.
constexpr std::size_t kHeadPieceBytes = 16 * 1024;

// Allocates the larger buffers by whole pages (kPagedBufferBytes).
template <typename T>
struct PagedAllocator {
  using value_type = T;

  PagedAllocator() = default;
  template <typename U>
  explicit PagedAllocator(const PagedAllocator<U>&) {}

  T* allocate(std::size_t count) {
    if (count * sizeof(T) < kPagedBufferBytes) return std::allocator<T>().allocate(count);
    void* pages = base::map_pages(count * sizeof(T));
    if (pages == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pages);
  }

  void deallocate(T* address, std::size_t count) {
    if (count * sizeof(T) < kPagedBufferBytes) return std::allocator<T>().deallocate(address, count);
    base::unmap_pages(address, count * sizeof(T));
  }

  friend bool operator==(const PagedAllocator&, const PagedAllocator&) = default;
};

using ConnectionBuffer = beast::basic_flat_buffer<PagedAllocator<char>>;

// One accepted connection: reads one request within the request time-out,
// answers it (on the job thread for a job route) and closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Intake& intake) : _stream(std::move(socket)), _intake(intake) {
    ++_intake.connections;
  }
  ~Connection() {
    --_intake.connections;
    _intake.head_bytes -= _head_bytes;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    _parser.header_limit(kHeadLimitBytes);
    // No route takes more; each route's own limit is applied once its head is read.
    _parser.body_limit(_intake.table.largest_body_limit());
    _stream.expires_after(_intake.settings.request_timeout);
    read_head();
  }

 private:
  // The head is read a piece at a time and parsed once it is whole: after each
  // piece, the bytes its buffer holds count against the budget of all
  // unfinished heads.
  void read_head() {
    const std::size_t room = std::min(kHeadPieceBytes, _buffer.max_size() - _buffer.size());
    _stream.async_read_some(_buffer.prepare(room), [self = shared_from_this()](beast::error_code error, std::size_t n) {
      self->guarded([&] { self->on_head_piece(error, n); });
    });
  }

  void on_head_piece(beast::error_code error, std::size_t received) {
    if (error == asio::error::eof)
      error = _buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
    if (!error) {
      _buffer.commit(received);
      _buffer.consume(_parser.put(_buffer.data(), error));
      if (error == http::error::need_more) error = {};
    }
    if (error || _parser.is_header_done()) {
      hold_head_bytes(0);
      return on_head(error);
    }
    if (!hold_head_bytes(_buffer.capacity())) return refuse_heads_over_budget();
    read_head();
  }

  // Counts `bytes` as this connection's share of the heads' budget; whether the budget holds them.
  bool hold_head_bytes(std::size_t bytes) {
    _intake.head_bytes += bytes - _head_bytes;
    _head_bytes = bytes;
    return _intake.head_bytes.load() <= kHeadsBudgetBytes;
  }

  void refuse_heads_over_budget() {
    hold_head_bytes(0);
    _buffer.clear();
    _buffer.shrink_to_fit();
    Answer answer = error_page(503, "The service is busy.");
    answer.response.set(http::field::retry_after, std::to_string(kBusyRetrySeconds));
    refuse(std::move(answer), "the unfinished request heads of other connections hold " +
                                  with_thousands(kHeadsBudgetBytes >> 20) + " MiB already");
  }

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
    _upload.emplace(std::move(_parser));
    _upload->body_limit(route.max_body_bytes);
    _writer = std::make_shared<BodyWriter>(std::move(_sink), _intake.storage);
    read_upload();
  }

  // Fills the piece being read; a full one goes to the writer while the next is read.
  void read_upload() {
    if (_upload_piece.empty() && !_spare_pieces.empty()) {
      _upload_piece = std::move(_spare_pieces.back());
      _spare_pieces.pop_back();
    }
    _upload_piece.resize(kUploadPieceBytes);
    auto& body = _upload->get().body();
    body.data = _upload_piece.data() + _piece_filled;
    body.size = _upload_piece.size() - _piece_filled;
    _stream.expires_after(_intake.settings.request_timeout);
    _reading = true;
    http::async_read_some(_stream, _buffer, *_upload,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->guarded([&] { self->on_upload(error); });
                          });
  }

  void on_upload(beast::error_code error) {
    _reading = false;
    // The writer answered while this piece was read: the answer goes out now that the stream is free.
    if (_held_answer) return send(*std::exchange(_held_answer, std::nullopt));
    if (error == http::error::need_buffer) error = {};
    const Route& route = *_match->route;
    if (error) {
      end_upload();
      if (error == http::error::body_limit) return refuse_for(route, 413, body_limit_reason(route));
      if (error == http::error::header_limit && !_upload->overlong_field().empty()) {
        Answer answer = error_page(431, "A trailer field is too long.");
        add_cors(answer);
        return refuse(std::move(answer), _upload->overlong_field());
      }
      return on_read_failure(error);
    }
    _piece_filled = _upload_piece.size() - _upload->get().body().size;
    const bool done = _upload->is_done();
    if (_piece_filled == _upload_piece.size() || (done && _piece_filled > 0)) {
      _upload_piece.resize(_piece_filled);
      write_piece_aside(std::exchange(_upload_piece, {}));
      _piece_filled = 0;
    }
    if (done) return finish_upload_aside();
    if (_pieces_writing < kPiecesWriting) return read_upload();
    _read_waits = true;  // the writer is behind: the next piece is read once one is written
  }

  // The writer runs on the storage threads, one piece after the other in
  // order, since writing can block on the disk and the end syncs the file;
  // the network thread meanwhile reads the next piece and serves the others.
  void write_piece_aside(std::string piece) {
    ++_pieces_writing;
    asio::post(_writer->order, [self = shared_from_this(), writer = _writer, piece = std::move(piece)]() mutable {
      std::optional<Answer> answer;
      if (!writer->ended) {
        std::optional<Reply> ended;
        answer = self->try_answer([&] { ended = writer->sink->write(piece); });
        if (!answer && ended) answer = self->answer_route([&] { return std::move(*ended); });
        writer->ended = answer.has_value();
      }
      asio::post(self->_stream.get_executor(), [self, answer = std::move(answer), piece = std::move(piece)]() mutable {
        self->guarded([&] {
          --self->_pieces_writing;
          self->_spare_pieces.push_back(std::move(piece));  // the next pieces are read into it
          if (!self->_writer) return;                       // answered already
          if (answer) {
            self->end_upload();
            if (self->_reading) {
              self->_held_answer = std::move(*answer);
              return self->_stream.cancel();  // the read ends at once and its end sends the answer
            }
            return self->send(std::move(*answer));
          }
          if (std::exchange(self->_read_waits, false)) self->read_upload();
        });
      });
    });
  }

  void finish_upload_aside() {
    asio::post(_writer->order, [self = shared_from_this(), writer = _writer] {
      std::optional<Answer> answer;
      if (!writer->ended) answer = self->answer_route([&] { return writer->sink->finish(); });
      writer->ended = true;
      asio::post(self->_stream.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->guarded([&] {
          if (!self->_writer || !answer) return;
          self->end_upload();
          self->send(std::move(*answer));
        });
      });
    });
  }

  // No more answers come from the writer; it goes once its last piece is done, leaving nothing of a broken body.
  void end_upload() { _writer.reset(); }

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
    if (_intake.job_pause.waiting() >= _intake.settings.max_queued_jobs) return refuse_queue_full(route);
    Admission admission;
    if (!route.admit) {
      admission.job = [&route, request = std::move(request)] { return route.handler(request); };
    } else if (std::optional<Answer> refused = try_answer([&] { admission = route.admit(request); })) {
      return send(std::move(*refused));
    }
    if (!admission.job) return send(answer_route([&] { return admission.answer_now.value_or(Reply{}); }));
    const bool waited_for = !admission.answer_now;
    const auto queued = std::make_shared<QueuedJob>(std::move(admission.job), std::move(admission.dropped));
    // What was read is not needed again while the job waits.
    _buffer.clear();
    _buffer.shrink_to_fit();
    _intake.job_pause.job_queued();
    if (waited_for) {
      _queued = queued;
      watch_client();
    }
    // A client that waits holds its connection only through the watch, so that
    // the connection goes as soon as the client does; a job answered already
    // keeps the connection for its log line.
    asio::post(_intake.jobs, [weak = weak_from_this(), held = waited_for ? nullptr : shared_from_this(), queued,
                              &pause = _intake.job_pause, network = _stream.get_executor()] {
      std::shared_ptr<Connection> self = held ? held : weak.lock();
      const std::function<Reply()> job = queued->take();
      if (!job) return;  // its client left, and the job was counted out then
      if (!self) {       // its connection failed while it waited
        queued->tell_dropped();
        return void(asio::post(network, [&pause] { pause.job_dropped(); }));
      }
      pause.job_started();
      Answer answer = self->answer_route(job);
      asio::post(network, [self = std::move(self), answer = std::move(answer)]() mutable {
        self->_intake.job_pause.job_answered();
        if (self->_queued) return self->guarded([&] { self->send_job_answer(std::move(answer)); });
        // No one waits for this answer: a failure still gets its one line.
        if (!answer.reason.empty()) self->log_unsent(answer);
      });
    });
    if (!waited_for) send(answer_route([&] { return *admission.answer_now; }));
  }

  // A job request beyond the queue's bound: 503, the route's own body where it has one.
  void refuse_queue_full(const Route& route) {
    refuse_for(route, 503,
               with_thousands(_intake.settings.max_queued_jobs) +
                   " jobs are waiting for their turn already (FACE_SERVER_MAX_QUEUED)",
               kBusyRetrySeconds);
  }

  // While its job waits or runs, the client's connection is watched: what it
  // sends is dropped, and its end (it closed or reset the connection) takes the
  // job out of the queue if its turn has not come and frees the connection.
  void watch_client() {
    _stream.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
      if (error == asio::error::operation_aborted && !self->_queued) return;  // the answer is on its way
      self->guarded([&] { self->on_client_readable(error); });
    });
  }

  void on_client_readable(beast::error_code error) {
    auto& socket = _stream.socket();
    if (!error && socket.available(error) > 0 && !error) {
      socket.read_some(asio::buffer(_dropped), error);
      if (!error) return watch_client();
    }
    if (const auto queued = std::exchange(_queued, nullptr); queued && queued->drop()) {
      _intake.job_pause.job_dropped();
      base::log().info("{} {} dropped after {} ms: the client left before its job's turn came", method_for_log(),
                       logged_target(_target), elapsed_ms());
    }
    beast::error_code ignored;
    socket.close(ignored);
  }

  void send_job_answer(Answer answer) {
    _queued = nullptr;
    beast::error_code ignored;
    _stream.socket().cancel(ignored);  // ends the watch
    send(std::move(answer));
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
  // With a time to wait, the answer is 503 with Retry-After: the service is busy, whatever the route's status.
  void refuse_for(const Route& route, int status, const std::string& reason, int retry_after_seconds = 0) {
    Answer answer;
    try {
      answer = route.refuse              ? answer_of(route.refuse(status, reason))
               : retry_after_seconds > 0 ? error_page(status, "The service is busy.")
                                         : error_page(status, "The body is refused.");
      if (retry_after_seconds > 0) {
        answer.response.result(http::status::service_unavailable);
        answer.response.set(http::field::retry_after, std::to_string(retry_after_seconds));
      }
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
  ConnectionBuffer _buffer{kHeadLimitBytes + 64 * 1024};
  std::size_t _head_bytes = 0;  // counted in the intake's head_bytes
  RequestParser<http::string_body> _parser;
  http::response<http::empty_body> _continue;
  std::string _method, _target, _origin, _path;
  const Route* _cors_route = nullptr;  // whose origin rule the request follows
  std::optional<RouteTable::Match> _match;
  Answer _answer;
  std::optional<http::response_serializer<http::string_body>> _head_writer;
  // A streamed body's sink, used on the storage threads only, in order.
  struct BodyWriter {
    explicit BodyWriter(std::unique_ptr<BodySink> body_sink, asio::thread_pool::executor_type storage)
        : sink(std::move(body_sink)), order(storage) {}
    std::unique_ptr<BodySink> sink;
    asio::strand<asio::thread_pool::executor_type> order;
    bool ended = false;  // it answered: later pieces are dropped
  };
  std::unique_ptr<BodySink> _sink;  // until the body is read
  std::optional<RequestParser<http::buffer_body>> _upload;
  std::shared_ptr<BodyWriter> _writer;
  std::shared_ptr<QueuedJob> _queued;  // the job its client waits for, until it is answered or dropped
  std::string _upload_piece;
  std::vector<std::string> _spare_pieces;  // written ones, read into again
  std::size_t _piece_filled = 0;
  int _pieces_writing = 0;
  bool _read_waits = false;
  bool _reading = false;               // a piece is being read
  std::optional<Answer> _held_answer;  // the writer's, until that read ends
  bool _chunked = false;
  std::string _piece;
  std::array<char, 4096> _dropped;
};

}  // namespace

void start_connection(boost::asio::ip::tcp::socket socket, const Intake& intake) {
  std::make_shared<Connection>(std::move(socket), intake)->start();
}

}  // namespace app
