#include "app/application.hpp"

#include <httplib.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>

namespace app {

// The route table as the routing reads it: each rule compiled once.
class RouteTable {
 public:
  struct Match {
    const Handler* handler;
    std::map<std::string, std::string> path_params;
  };

  explicit RouteTable(const std::vector<Route>& routes) {
    for (const auto& route : routes) _entries.push_back(compile(route));
  }

  // The route for `method` on `path`: exact routes first, then patterned ones in table order.
  std::optional<Match> find(const std::string& method, const std::string& path) const {
    for (const auto& entry : _entries) {
      if (entry.exact && entry.accepts(method) && entry.rule == path) return Match{&entry.handler, {}};
    }
    for (const auto& entry : _entries) {
      std::smatch parts;
      if (entry.exact || !entry.accepts(method) || !std::regex_match(path, parts, entry.pattern)) continue;
      Match match{&entry.handler, {}};
      for (std::size_t i = 0; i < entry.param_names.size(); ++i) {
        match.path_params.emplace(entry.param_names[i], parts[i + 1].str());
      }
      return match;
    }
    return std::nullopt;
  }

  // Every method of the routes whose rule matches `path`, in sorted order.
  std::set<std::string> methods_for(const std::string& path) const {
    std::set<std::string> methods;
    for (const auto& entry : _entries) {
      if (entry.exact ? entry.rule == path : std::regex_match(path, entry.pattern)) {
        methods.insert(entry.methods.begin(), entry.methods.end());
      }
    }
    return methods;
  }

 private:
  struct Entry {
    std::vector<std::string> methods;
    std::string rule;
    bool exact;
    std::regex pattern;
    std::vector<std::string> param_names;
    Handler handler;

    bool accepts(const std::string& method) const {
      return std::find(methods.begin(), methods.end(), method) != methods.end();
    }
  };

  static std::string regex_escaped(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string escaped;
    for (const char c : text) {
      if (special.find(c) != std::string::npos) escaped += '\\';
      escaped += c;
    }
    return escaped;
  }

  static Entry compile(const Route& route) {
    Entry entry{route.methods, route.rule, true, {}, {}, route.handler};
    std::string pattern;
    std::size_t at = 0;
    for (std::size_t open; (open = route.rule.find('<', at)) != std::string::npos;) {
      const std::size_t close = route.rule.find('>', open);
      if (close == std::string::npos) {
        throw std::invalid_argument("route rule \"" + route.rule + "\" has a '<' without its '>'");
      }
      pattern += regex_escaped(route.rule.substr(at, open - at));
      const std::string placeholder = route.rule.substr(open + 1, close - open - 1);
      if (placeholder.starts_with("path:")) {
        entry.param_names.push_back(placeholder.substr(5));
        pattern += R"(([\s\S]*))";
      } else {
        entry.param_names.push_back(placeholder);
        pattern += "([^/]+)";
      }
      entry.exact = false;
      at = close + 1;
    }
    pattern += regex_escaped(route.rule.substr(at));
    entry.pattern = std::regex(pattern);
    return entry;
  }

  std::vector<Entry> _entries;
};

namespace {

// Any path, newlines included (a path may hold a percent-encoded one).
constexpr char kAnyPath[] = R"([\s\S]*)";
constexpr char kTextType[] = "text/html; charset=UTF-8";
constexpr char kJsonType[] = "application/json";

// Requests for which the HTTP layer reads the body and then calls the handlers
// registered with it. Two kinds are routed from its pre-routing hook instead:
// methods it parses but has no handlers for (CONNECT, TRACE), which get their
// 405 there, and requests without Content-Length or Transfer-Encoding. Their
// body is empty, but for a POST, PUT or PATCH the HTTP layer would wait for
// one until its read time-out and then answer 400.
bool goes_to_registered_handlers(const httplib::Request& req) {
  static const std::set<std::string> methods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  return methods.contains(req.method) && (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"));
}

void send_error_page(httplib::Response& res, int status, const std::string& title, const std::string& message) {
  res.status = status;
  res.set_content("<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" +
                      std::to_string(status) + " " + title + "</title></head>\n<body><h1>" + title + "</h1><p>" +
                      message + "</p></body>\n</html>\n",
                  "text/html; charset=utf-8");
}

void send_reply(const Reply& reply, httplib::Response& res) {
  // The body is complete before the response is touched, so a serialisation
  // failure leaves a blank response for the 500 answer.
  const auto* json = std::get_if<Json>(&reply.body);
  const std::string content = json ? to_json_text(*json) : std::get<std::string>(reply.body);
  res.status = reply.status;
  res.set_content(content, json ? kJsonType : kTextType);
  if (!reply.reason.empty()) res.set_header(kReasonHeader, reason_header_value(reply.reason));
}

// After-request hook: lets a page of any origin call the service.
void enable_cors(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "*");
  res.set_header("Access-Control-Allow-Headers", "*");
  res.set_header("Access-Control-Expose-Headers", kReasonHeader);
}

std::string comma_joined(const std::set<std::string>& names) {
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

void dispatch(const RouteTable& table, const httplib::Request& req, httplib::Response& res) {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  if (auto match = table.find(method, req.path)) {
    const Request request{req.method, req.path, req.get_header_value("Content-Type"), req.body,
                          std::move(match->path_params)};
    send_reply((*match->handler)(request), res);
  } else if (const auto allowed = table.methods_for(req.path); !allowed.empty()) {
    send_error_page(res, 405, "Method Not Allowed", "Method not allowed.");
    res.set_header("Allow", comma_joined(allowed));
  } else {
    send_error_page(res, 404, "Not Found", "Not found.");
  }
  enable_cors(res);
}

}  // namespace

std::string reason_header_value(const std::string& reason) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string value;
  value.reserve(reason.size());
  for (const char c : reason) {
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

Application::Application(const std::vector<Route>& routes)
    : _table(std::make_unique<const RouteTable>(routes)), _server(std::make_unique<httplib::Server>()) {
  // One worker takes the accepted connections in order; closing each after its
  // answer hands the worker to the next waiting client.
  _server->new_task_queue = [] { return new httplib::ThreadPool(1); };
  _server->set_keep_alive_max_count(1);

  const httplib::Server::Handler handle = [table = _table.get()](const httplib::Request& req, httplib::Response& res) {
    dispatch(*table, req, res);
  };
  _server->Get(kAnyPath, handle)
      .Post(kAnyPath, handle)
      .Put(kAnyPath, handle)
      .Patch(kAnyPath, handle)
      .Delete(kAnyPath, handle)
      .Options(kAnyPath, handle);
  _server->set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    if (goes_to_registered_handlers(req)) return httplib::Server::HandlerResponse::Unhandled;
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  _server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_error_page(res, 500, "Internal Server Error", "The server failed while answering the request.");
  });
}

Application::~Application() = default;

bool Application::bind(const std::string& host, int port) { return _server->bind_to_port(host, port); }

bool Application::serve() { return _server->listen_after_bind(); }

void Application::stop() { _server->stop(); }

}  // namespace app
