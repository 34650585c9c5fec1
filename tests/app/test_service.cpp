// The service's routes, answered by the real binary on a loopback port.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/server_process.hpp"

namespace {

using test_support::raw_exchange;
using test_support::RawResponse;

constexpr char kText[] = "Lumaris \xE2\x9C\xA8";
constexpr char kTextType[] = "text/html; charset=UTF-8";

std::string request_text(const std::string& method, const std::string& path, const std::string& body = "") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A request with no body and no Content-Length, as some clients send a bodyless POST.
std::string request_without_length(const std::string& method, const std::string& path) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A content route names the origin of the page that asks, and none without one.
void expect_cors(const RawResponse& response, const std::string& context, bool content = false) {
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), content ? std::nullopt : std::optional<std::string>("*"))
      << "Access-Control-Allow-Origin on " << context;
  for (const char* name : {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers"}) {
    EXPECT_EQ(response.header(name), "*") << name << " on " << context;
  }
}

class Service : public ::testing::Test {
 protected:
  test_support::ServerProcess server;
};

TEST_F(Service, EveryRouteAndMethodNotAllowed) {
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* content_type;
    const char* body;  // the whole body, or for 405 a text it holds
    std::optional<std::string> allow;
    bool content = false;
  } cases[] = {
      {"GET", "/status", 200, "application/json", R"({"status": "running"})", std::nullopt},
      {"GET", "/", 200, kTextType, kText, std::nullopt},
      {"GET", "/task", 200, kTextType, kText, std::nullopt},
      {"GET", "/status/", 200, kTextType, kText, std::nullopt},
      {"GET", "/task/abc", 404, "application/json", R"({"error": "no such task"})", std::nullopt, true},
      {"GET", "/deep/er/path?query=1", 200, kTextType, kText, std::nullopt},
      {"GET", "/line%0Abreak", 200, kTextType, kText, std::nullopt},
      {"OPTIONS", "/status", 200, kTextType, kText, std::nullopt},
      {"OPTIONS", "/", 200, kTextType, kText, std::nullopt},
      {"OPTIONS", "/task/abc", 200, kTextType, kText, std::nullopt},
      {"POST", "/status", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS"},
      {"PUT", "/status", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS"},
      {"PUT", "/task", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS,POST"},
      {"POST", "/task/abc", 405, "text/html; charset=utf-8", "Method not allowed.", "DELETE,GET,OPTIONS"},
      {"DELETE", "/task/", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS"},
      {"DELETE", "/task", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS,POST"},
      {"PATCH", "/prepare", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS,POST"},
      {"TRACE", "/status", 405, "text/html; charset=utf-8", "Method not allowed.", "GET,OPTIONS"},
      {"TRACE", "/task/abc", 405, "text/html; charset=utf-8", "Method not allowed.", "DELETE,GET,OPTIONS"},
  };
  // Each request is sent once with "Content-Length: 0" and once without it.
  for (const auto& c : cases)
    for (const bool with_length : {true, false}) {
      const std::string context =
          std::string(c.method) + " " + c.path + (with_length ? " with Content-Length" : " without Content-Length");
      SCOPED_TRACE(context);
      const RawResponse response = raw_exchange(
          server.port(), with_length ? request_text(c.method, c.path) : request_without_length(c.method, c.path));
      EXPECT_EQ(response.status_line.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
      EXPECT_EQ(response.header("Content-Type"), c.content_type);
      if (c.status == 405) {
        EXPECT_NE(response.body.find(c.body), std::string::npos) << "body: " << response.body;
      } else {
        EXPECT_EQ(response.body, c.body);
      }
      EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
      EXPECT_EQ(response.header("Allow"), c.allow);
      // Closing after each answer hands the one worker to the next waiting client.
      EXPECT_EQ(response.header("Connection"), "close");
      expect_cors(response, context, c.content);
    }
}

TEST_F(Service, AnswersAnHttpClient) {
  auto client = server.client();
  const auto status = client.Get("/status");
  ASSERT_TRUE(status) << "GET /status: " << httplib::to_string(status.error());
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, R"({"status": "running"})");
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");

  const auto options = client.Options("/status");
  ASSERT_TRUE(options) << "OPTIONS /status: " << httplib::to_string(options.error());
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->body, kText);

  const auto put = client.Put("/task", "{}", "application/json");
  ASSERT_TRUE(put) << "PUT /task: " << httplib::to_string(put.error());
  EXPECT_EQ(put->status, 405);
  EXPECT_EQ(put->get_header_value("Allow"), "GET,OPTIONS,POST");
  EXPECT_EQ(put->get_header_value("Access-Control-Allow-Origin"), "*");
}

TEST_F(Service, HeadIsAnsweredLikeGetWithoutBody) {
  for (const char* path : {"/status", "/", "/task"}) {
    SCOPED_TRACE(path);
    const RawResponse get =
        raw_exchange(server.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const RawResponse head =
        raw_exchange(server.port(), "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The HTTP layer adds Accept-Ranges to HEAD answers only; the rest must match.
    auto head_headers = head.headers;
    std::erase_if(head_headers, [](const auto& header) { return header.first == "Accept-Ranges"; });
    EXPECT_EQ(head.status_line, get.status_line);
    EXPECT_EQ(head_headers, get.headers);
    EXPECT_EQ(head.body, "");
    EXPECT_FALSE(get.body.empty());
  }
}

TEST_F(Service, TaskRoutesAreReachedAndAnswerJson) {
  const struct {
    const char* method;
    const char* path;
    bool with_body;
  } cases[] = {{"POST", "/prepare", true}, {"POST", "/prepare", false},   {"POST", "/task", true},
               {"POST", "/task", false},   {"DELETE", "/task/abc", true}, {"DELETE", "/task/a%20b", false}};
  for (const auto& c : cases) {
    const std::string context = std::string(c.method) + " " + c.path + (c.with_body ? " with a body" : " without one");
    SCOPED_TRACE(context);
    const RawResponse response = raw_exchange(
        server.port(), c.with_body ? request_text(c.method, c.path, "{}") : request_without_length(c.method, c.path));
    EXPECT_NE(response.status_line.substr(0, 12), "HTTP/1.1 405");
    EXPECT_EQ(response.header("Content-Type"), "application/json");
    EXPECT_TRUE(nlohmann::json::parse(response.body, nullptr, false).is_object()) << "body: " << response.body;
    expect_cors(response, context);
  }
}

// A request that arrives slowly holds only its own connection: a second
// client is answered while the first is still sending its body, and the first
// is answered once its body is complete.
TEST_F(Service, ASlowRequestDoesNotHoldOtherClients) {
  auto first = test_support::connect_to_loopback(server.port());
  ASSERT_TRUE(first);
  test_support::send_all(*first, "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n12345");

  auto second = test_support::connect_to_loopback(server.port());
  ASSERT_TRUE(second);
  test_support::send_all(*second, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(test_support::readable_within(second->fd(), std::chrono::milliseconds(1000)))
      << "the second client waited for the first request";
  const RawResponse second_answer = test_support::parse_response(test_support::read_to_end(second->fd()));
  EXPECT_EQ(second_answer.body, R"({"status": "running"})") << "second answer: " << second_answer.status_line;
  EXPECT_FALSE(test_support::readable_within(first->fd(), std::chrono::milliseconds(0)))
      << "the first request was answered before its body was complete";

  test_support::send_all(*first, "67890");
  const RawResponse first_answer = test_support::parse_response(test_support::read_to_end(first->fd()));
  EXPECT_EQ(first_answer.status_line, "HTTP/1.1 400 Bad Request") << "a body that is not JSON";
  EXPECT_EQ(first_answer.header("X-Lumaris-Reason"), "the body is not sent as JSON (Content-Type: application/json)");
}

}  // namespace
