#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "app/json.hpp"

namespace httplib {
class Server;
}

namespace app {

class RouteTable;

// What a handler reads of a request.
struct Request {
  std::string method;
  std::string path;          // percent-decoded, without the query
  std::string content_type;  // the Content-Type header as sent; empty when absent
  std::string body;
  std::map<std::string, std::string> path_params;  // one entry per placeholder of the matched rule
};

// What a handler answers. A JSON value is sent through `to_json_text` as
// application/json; text is sent as HTML in UTF-8. A failure reason goes out in
// the kReasonHeader header, so that a page can show why a request failed.
struct Reply {
  int status = 200;
  std::variant<Json, std::string> body;
  std::string reason;
};

// The header that carries a Reply's reason: one line, with '%', control
// characters and bytes outside ASCII percent-encoded (decodeURIComponent reads it).
constexpr const char* kReasonHeader = "X-Lumaris-Reason";

// reason as kReasonHeader carries it.
std::string reason_header_value(const std::string& reason);

using Handler = std::function<Reply(const Request&)>;

// One row of the route table. A rule is a path of literal text and
// placeholders: "<name>" takes one or more characters other than "/", and
// "<path:name>" takes any text, slashes included. A rule without placeholders
// is an exact route.
struct Route {
  std::vector<std::string> methods;
  std::string rule;
  Handler handler;
};

// The HTTP application: routes requests through its table and serves them one
// at a time, in arrival order, closing each connection after its answer.
//
// For a method, exact routes are tried before patterned ones, which are tried
// in table order; HEAD is routed like GET and answered without a body. A path
// that only other methods accept is answered 405 with an Allow header. Every
// answer that reaches the routing carries the three Access-Control-Allow-*
// headers. A failure that escapes a handler is answered 500.
class Application {
 public:
  // Throws std::invalid_argument for a rule with an unclosed placeholder.
  explicit Application(const std::vector<Route>& routes);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Takes the listening address; false when it can't be had (taken, unknown host, bad port).
  bool bind(const std::string& host, int port);
  // Serves requests until `stop` is called; false when it could not serve.
  bool serve();
  void stop();

 private:
  std::unique_ptr<const RouteTable> _table;
  std::unique_ptr<httplib::Server> _server;
};

}  // namespace app
