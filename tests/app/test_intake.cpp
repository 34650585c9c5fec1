// How the service takes requests in, against the real binary on a loopback
// port: slow and idle clients, deadlines, body limits, long paths, the
// exclusive port, origins and hosts, and the request log.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/face_images.hpp"
#include "testing/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::RawResponse;
using test_support::ServerProcess;
using test_support::Socket;

constexpr char kBadRequest[] = R"({"error": "Something went wrong!"})";
constexpr std::size_t kMiB = std::size_t{1} << 20;

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

Socket connected(int port) {
  auto socket = test_support::connect_to_loopback(port);
  if (!socket) throw test_support::system_error("cannot connect to port " + std::to_string(port));
  return std::move(*socket);
}

// Everything the peer sends until it closes or resets the connection.
std::string read_until_closed(int fd) {
  std::string bytes;
  char buffer[4096];
  while (test_support::readable_within(fd, test_support::kAnswerLimit)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Sends `head` and then the body pieces from `next_piece` (until it gives an
// empty one, or the service stops reading) while the answer is read.
RawResponse send_while_reading(int port, const std::string& head, const std::function<std::string()>& next_piece) {
  const Socket socket = connected(port);
  std::thread sender([&] {
    try {
      test_support::send_all(socket, head);
      for (std::string piece = next_piece(); !piece.empty(); piece = next_piece())
        test_support::send_all(socket, piece);
    } catch (const std::runtime_error&) {
      // The service closed the connection after its answer.
    }
  });
  const std::string answer = read_until_closed(socket.fd());
  ::shutdown(socket.fd(), SHUT_RDWR);
  sender.join();
  return test_support::parse_response(answer);
}

RawResponse get(int port, const std::string& path, const std::string& headers = "") {
  return test_support::raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

// A gzip body that inflates to `mebibytes` MiB of zeros: one member of a MiB,
// repeated (gzip readers inflate every member of a file, one after another).
std::string gzip_of_zeros(int mebibytes) {
  const std::vector<Bytef> zeros(kMiB, 0);
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::vector<Bytef> member(deflateBound(&stream, kMiB));
  stream.next_in = const_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = member.data();
  stream.avail_out = static_cast<uInt>(member.size());
  const int result = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  const std::string one(reinterpret_cast<const char*>(member.data()), member.size() - stream.avail_out);
  std::string body;
  for (int i = 0; i < mebibytes; ++i) body += one;
  return body;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Intake, SlowAndIdleClientsHoldOnlyTheirOwnConnections) {
  const ServerProcess server;
  // One client sends its request a byte at a time, every half second.
  std::atomic<bool> done = false;
  std::thread dribbler([&] {
    const Socket socket = connected(server.port());
    const std::string request = "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n";
    for (std::size_t at = 0; at < request.size() && !done; ++at) {
      try {
        test_support::send_all(socket, request.substr(at, 1));
      } catch (const std::runtime_error&) {
        return;
      }
      for (int wait = 0; wait < 50 && !done; ++wait) std::this_thread::sleep_for(10ms);
    }
  });
  // A hundred more connect and send nothing, or half a request head.
  std::vector<Socket> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(connected(server.port()));
    if (i % 2 == 1) test_support::send_all(idle.back(), "GET /status HTTP/1.1\r\nHo");
  }
  std::this_thread::sleep_for(1s);  // the dribbler is some bytes into its request

  long long slowest_ms = 0;
  for (int probe = 0; probe < 5; ++probe) {
    const auto start = std::chrono::steady_clock::now();
    const RawResponse status = get(server.port(), "/status");
    slowest_ms = std::max(slowest_ms, milliseconds_since(start));
    EXPECT_EQ(status.body, R"({"status": "running"})") << "probe " << probe;
  }
  done = true;
  dribbler.join();
  std::cout << "GET /status beside 1 dribbling and 100 idle clients: slowest of 5 answers " << slowest_ms << " ms\n";
  EXPECT_LT(slowest_ms, 500) << "a slow or idle client delayed GET /status";
}

TEST(Intake, AnIncompleteRequestIsClosedAtItsDeadline) {
  const ServerProcess server({.environment = {{"FACE_SERVER_REQUEST_TIMEOUT", "1"}}});
  struct Case {
    const char* name;
    std::string sent_at_once;
    bool keeps_dribbling;  // one more byte every 100 ms, past the deadline
  };
  const Case cases[] = {
      {"nothing sent", "", false},
      {"half a head", "GET /status HTTP/1.1\r\nHost: 127.0", false},
      {"a head that keeps arriving", "GET /status HTTP/1.1\r\nX-Long: ", true},
      {"half a body", "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"id\"", false},
      {"a body that keeps arriving", "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n", true},
  };
  struct Outcome {
    long long closed_after_ms = -1;
    std::string answer;
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      const Socket socket = connected(server.port());
      const auto start = std::chrono::steady_clock::now();
      test_support::send_all(socket, c.sent_at_once);
      std::atomic<bool> closed = false;
      std::thread dribble([&] {
        while (c.keeps_dribbling && !closed && milliseconds_since(start) < 5000) {
          try {
            test_support::send_all(socket, "a");
          } catch (const std::runtime_error&) {
            return;
          }
          std::this_thread::sleep_for(100ms);
        }
      });
      outcomes[i].answer = read_until_closed(socket.fd());
      outcomes[i].closed_after_ms = milliseconds_since(start);
      closed = true;
      dribble.join();
    });
  }
  for (auto& client : clients) client.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_GE(outcomes[i].closed_after_ms, 900) << "case " << cases[i].name << ": closed before its deadline";
    EXPECT_LT(outcomes[i].closed_after_ms, 4000) << "case " << cases[i].name << ": not closed at its deadline";
    EXPECT_EQ(outcomes[i].answer, "") << "case " << cases[i].name;
  }
  EXPECT_EQ(get(server.port(), "/status").body, R"({"status": "running"})");
}

TEST(Intake, OversizedAndCompressedBodiesAreRefusedWithoutBeingHeld) {
  const ServerProcess server;
  ASSERT_EQ(get(server.port(), "/status").body, R"({"status": "running"})");
  const std::size_t peak_before = server.peak_resident_bytes();

  const std::string gzip_body = gzip_of_zeros(1024);
  // Pieces of a body: `count` pieces made by `make`, then the end.
  const auto pieces = [](int count, std::function<std::string()> make) {
    return [count, make, sent = 0]() mutable { return sent++ < count ? make() : std::string(); };
  };
  const auto nothing = [] { return std::string(); };
  const std::string zeros(kMiB, '0');
  const std::string chunk = [] {
    char size[16];
    std::snprintf(size, sizeof size, "%x\r\n", 64 * 1024);
    return std::string(size) + std::string(64 * 1024, ' ') + "\r\n";
  }();
  struct Case {
    std::string name;
    std::string path;
    std::string headers;
    std::function<std::string()> body;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"Content-Length 100,000,000 without body", "/task", "Content-Length: 100000000\r\n", nothing, 400,
       "body over 102,400 bytes"},
      {"Content-Length 100,000,000 to /prepare", "/prepare", "Content-Length: 100000000\r\n", nothing, 413,
       "body over 4,096 bytes"},
      {"a 64 MiB body", "/task", "Content-Type: application/json\r\nContent-Length: 67108864\r\n",
       pieces(64, [&] { return zeros; }), 400, "body over 102,400 bytes"},
      {"a gzip body that inflates to 1 GiB", "/task",
       "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzip_body.size()) + "\r\n",
       pieces(1, [&] { return gzip_body; }), 400,
       "the body is sent with Content-Encoding \"gzip\"; only identity is taken"},
      {"a gzip body to /prepare", "/prepare",
       "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip_body.size()) + "\r\n",
       pieces(1, [&] { return gzip_body; }), 415,
       "the body is sent with Content-Encoding \"gzip\"; only identity is taken"},
      {"a chunked body of 64 MiB", "/task", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n",
       pieces(1024, [&] { return chunk; }), 400, "body over 102,400 bytes"},
      {"a chunked body of 64 MiB to /prepare", "/prepare", "Transfer-Encoding: chunked\r\n",
       pieces(1024, [&] { return chunk; }), 413, "body over 4,096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResponse answer = send_while_reading(
        server.port(), "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n", c.body);
    EXPECT_EQ(answer.status_line.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << "case " << c.name;
    EXPECT_EQ(answer.header("X-Lumaris-Reason"), c.reason) << "case " << c.name;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "*") << "case " << c.name;
    if (c.path == "/task") {
      EXPECT_EQ(answer.body, kBadRequest) << "case " << c.name;
    }
  }
  const std::size_t peak_after = server.peak_resident_bytes();
  std::cout << "server peak RSS before the bodies " << peak_before / kMiB << " MiB, after " << peak_after / kMiB
            << " MiB\n";
  EXPECT_LT(peak_after, peak_before + 16 * kMiB) << "a refused body was held in memory";

  // A chunked body within the limit is read whole and reaches the route.
  const std::string task = R"({"id": "c", "inputImage": "/nowhere/in.png", "targetFace": "/nowhere/face.png"})";
  const std::string chunked = "10\r\n" + task.substr(0, 16) + "\r\n" + [&] {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", task.size() - 16);
    return std::string(size);
  }() + task.substr(16) + "\r\n0\r\n\r\n";
  const RawResponse within =
      test_support::raw_exchange(server.port(),
                                 "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n" +
                                     chunked);
  EXPECT_EQ(within.body, R"({"result": null})") << "a chunked task within the limit";
}

TEST(Intake, ExpectContinueIsAnsweredOnlyForABodyThatIsTaken) {
  const ServerProcess server;
  const std::string task = R"({"id": "e", "inputImage": "/nowhere/in.png", "targetFace": "/nowhere/face.png"})";
  const Socket socket = connected(server.port());
  test_support::send_all(socket,
                         "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Expect: 100-continue\r\nContent-Length: " +
                             std::to_string(task.size()) + "\r\n\r\n");
  ASSERT_TRUE(test_support::readable_within(socket.fd(), test_support::kAnswerLimit));
  char interim[64] = {};
  const ssize_t n = ::read(socket.fd(), interim, sizeof interim - 1);
  EXPECT_EQ(std::string(interim, n > 0 ? n : 0), "HTTP/1.1 100 Continue\r\n\r\n");
  test_support::send_all(socket, task);
  EXPECT_EQ(test_support::parse_response(read_until_closed(socket.fd())).body, R"({"result": null})");

  const RawResponse refused = test_support::raw_exchange(
      server.port(),
      "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_EQ(refused.status_line, "HTTP/1.1 400 Bad Request") << "an oversized body is refused without 100 Continue";
}

TEST(Intake, LongPathsAreRoutedUnderASmallStack) {
  const ServerProcess server({.stack_bytes = kMiB});
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  const std::string limits_text{std::istreambuf_iterator<char>(limits), {}};
  ASSERT_NE(limits_text.find("Max stack size            1048576"), std::string::npos) << limits_text;

  std::string slashes;
  for (int i = 0; i < 50000; ++i) slashes += "a/";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"8,000 characters", "GET", "/" + std::string(8000, 'a'), "HTTP/1.1 200 OK", "Lumaris \xE2\x9C\xA8"},
      {"100,000 characters of segments", "GET", "/" + slashes, "HTTP/1.1 200 OK", "Lumaris \xE2\x9C\xA8"},
      {"100,000 percent escapes", "OPTIONS",
       "/" +
           [] {
             std::string escapes;
             for (int i = 0; i < 33000; ++i) escapes += "%2F";
             return escapes;
           }(),
       "HTTP/1.1 200 OK", "Lumaris \xE2\x9C\xA8"},
      {"a task id of 100,000 characters", "DELETE", "/task/" + std::string(100000, 'x'), "HTTP/1.1 200 OK",
       R"({"success": true})"},
      {"a task path of 100,000 characters, wrong method", "POST", "/task/" + std::string(100000, 'x'),
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"a head over the limit", "GET", "/" + std::string(200000, 'a'), "HTTP/1.1 431 Request Header Fields Too Large",
       ""},
  };
  for (const Case& c : cases) {
    const RawResponse answer = test_support::raw_exchange(
        server.port(), c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status_line, c.status_line) << "case " << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << "case " << c.name;
    }
  }
  EXPECT_EQ(get(server.port(), "/status").body, R"({"status": "running"})") << "the service did not survive";
}

// Beast keeps a field's length in 16 bits and throws for a longer one; each of
// these once ended the process from the network thread.
TEST(Intake, FieldsTooLongForAFieldAndLongQuotedValuesAreRefusedAndTheServiceGoesOn) {
  const ServerProcess loopback;
  const ServerProcess narrowed({.environment = {{"FACE_SERVER_ALLOWED_ORIGINS", "http://a.test"}}});
  std::string e_acutes;
  for (int i = 0; i < 22000; ++i) e_acutes += "\xC3\xA9";  // 66,000 bytes once percent-encoded in the reason
  const std::string chunked_head =
      "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string task = R"({"id": "t", "inputImage": "/nowhere/in.png", "targetFace": "/nowhere/face.png"})";
  char task_size[16];
  std::snprintf(task_size, sizeof task_size, "%zx\r\n", task.size());
  struct Case {
    const char* name;
    const ServerProcess& server;
    std::string request;
    std::string status_line;
    std::string reason_start;
  };
  const Case cases[] = {
      {"a value of 65,534 bytes", loopback,
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(65534, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       "a header field (X-A) is 65,534 bytes, over the 65,533 a field may hold"},
      {"a value of 65,533 bytes fits", loopback,
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(65533, 'v') + "\r\n\r\n", "HTTP/1.1 200 OK",
       ""},
      {"a name of 66,000 bytes", loopback,
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(66000, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       "a header field's name is 66,000 bytes, over the 65,533 a field may hold"},
      {"a trailer field of 70,000 bytes", loopback,
       chunked_head + task_size + task + "\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large",
       "a trailer field (X-T) is 70,000 bytes, over the 65,533 a field may hold"},
      {"a Host of 22,000 e-acutes quoted in the refusal", loopback,
       "GET /status HTTP/1.1\r\nHost: " + e_acutes + "\r\n\r\n", "HTTP/1.1 403 Forbidden", "the Host \"%C3%A9%C3%A9"},
      {"an Origin of 65,500 bytes quoted in the refusal", narrowed,
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://" + std::string(65500, 'o') + "\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "the origin \"http://ooo"},
  };
  for (const Case& c : cases) {
    const RawResponse answer = test_support::raw_exchange(c.server.port(), c.request);
    EXPECT_EQ(answer.status_line, c.status_line) << "case " << c.name;
    const std::string reason = answer.header("X-Lumaris-Reason").value_or("");
    EXPECT_TRUE(reason.starts_with(c.reason_start)) << "case " << c.name << ": " << reason.substr(0, 200);
    EXPECT_LE(reason.size(), 3 * 1000 + 100) << "case " << c.name << ": the reason is not bounded";
    EXPECT_EQ(get(c.server.port(), "/status").body, R"({"status": "running"})")
        << "case " << c.name << ": the service did not survive";
  }
}

TEST(Intake, ASecondInstanceOnTheSameAddressExitsAndNamesIt) {
  const ServerProcess first;
  const auto start = std::chrono::steady_clock::now();
  const auto report = ServerProcess::run_to_exit({.port = first.port()}, 20s);
  const long long took_ms = milliseconds_since(start);
  EXPECT_GT(report.exit_code, 0) << "stderr: " << report.errors;
  EXPECT_NE(report.errors.find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << "stderr: " << report.errors;
  EXPECT_LT(took_ms, 5000) << "the second instance did not exit at once";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(get(first.port(), "/status").body, R"({"status": "running"})") << "request " << i << " after the second";
  }
}

TEST(Intake, OnATerminalTheSecondInstanceSaysItsFailureOnce) {
  const ServerProcess first;
  const auto report = ServerProcess::run_to_exit({.port = first.port(), .stderr_on_terminal = true}, 20s);
  EXPECT_GT(report.exit_code, 0) << "terminal: " << report.errors;
  // The log shows its lines on a terminal; the failure is one of them and is not written again.
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const std::size_t first_mention = report.errors.find(address);
  ASSERT_NE(first_mention, std::string::npos) << "terminal: " << report.errors;
  EXPECT_EQ(report.errors.find(address, first_mention + address.size()), std::string::npos)
      << "terminal: " << report.errors;
}

TEST(Intake, TheListenBacklogHoldsAtLeast128Connections) {
  const ServerProcess server;
  // Stopped, the service accepts nothing: what connects waits in the backlog.
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  std::vector<Socket> pending;
  for (int i = 0; i < 200; ++i) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_in address = test_support::loopback_address(server.port());
    ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    pending.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(300ms);
  int connected_count = 0;
  for (const Socket& socket : pending) {
    pollfd entry{socket.fd(), POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    connected_count +=
        ::poll(&entry, 1, 0) > 0 && getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_GE(connected_count, 129) << "connections taken while the service accepted none";
  pending.clear();
  EXPECT_EQ(get(server.port(), "/status").body, R"({"status": "running"})");
}

TEST(Intake, AllowedOriginsAreNamedAndOthersRefused) {
  const ServerProcess narrowed({.environment = {{"FACE_SERVER_ALLOWED_ORIGINS", "http://a.test, http://b.test:8080"}}});
  const ServerProcess open_to_all;
  struct Case {
    const char* name;
    const ServerProcess& server;
    std::string method;
    std::string path;
    std::optional<std::string> origin;
    int status;
    std::optional<std::string> allow_origin;
    std::optional<std::string> vary;
  };
  const Case cases[] = {
      {"allowed origin", narrowed, "GET", "/status", "http://a.test", 200, "http://a.test", "Origin"},
      {"second allowed origin, pre-flight", narrowed, "OPTIONS", "/task", "http://b.test:8080", 200,
       "http://b.test:8080", "Origin"},
      {"other origin, pre-flight", narrowed, "OPTIONS", "/task", "http://evil.test", 403, std::nullopt, std::nullopt},
      {"other origin, task", narrowed, "POST", "/task", "http://evil.test", 403, std::nullopt, std::nullopt},
      {"allowed origin as a prefix", narrowed, "GET", "/status", "http://a.test.evil.test", 403, std::nullopt,
       std::nullopt},
      {"allowed origin on another port", narrowed, "GET", "/status", "http://b.test", 403, std::nullopt, std::nullopt},
      {"no origin", narrowed, "GET", "/status", std::nullopt, 200, std::nullopt, "Origin"},
      {"any origin by default", open_to_all, "GET", "/status", "http://evil.test", 200, "*", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string origin = c.origin ? "Origin: " + *c.origin + "\r\n" : "";
    const RawResponse answer =
        test_support::raw_exchange(c.server.port(), c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                        origin + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(answer.status_line.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << "case " << c.name;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.allow_origin) << "case " << c.name;
    EXPECT_EQ(answer.header("Vary"), c.vary) << "case " << c.name;
    if (c.status == 403) {
      EXPECT_EQ(answer.header("X-Lumaris-Reason"),
                "the origin \"" + *c.origin + "\" is not one of FACE_SERVER_ALLOWED_ORIGINS")
          << "case " << c.name;
    }
  }
}

TEST(Intake, OnALoopbackAddressOnlyLoopbackHostsAreServed) {
  const ServerProcess loopback;
  const ServerProcess all_interfaces({.environment = {{"FACE_SERVER_HOST", "0.0.0.0"}}});
  const std::string port = ":" + std::to_string(loopback.port());
  struct Case {
    std::string host;
    bool served_on_loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost" + port, true},
      {"127.0.0.1", true},
      {"127.0.0.1" + port, true},
      {"127.9.8.7", true},
      {"[::1]", true},
      {"[::1]" + port, true},
      {"evil.test", false},
      {"evil.test" + port, false},
      {"127.0.0.1.evil.test", false},
      {"localhost.evil.test", false},
      {"10.0.0.1", false},
      {"[::2]", false},
      {"localhost:port", false},
      {"[::1]x", false},
  };
  for (const Case& c : cases) {
    const std::string request = "GET /status HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n";
    const RawResponse on_loopback = test_support::raw_exchange(loopback.port(), request);
    EXPECT_EQ(on_loopback.status_line, c.served_on_loopback ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden")
        << "host " << c.host;
    if (!c.served_on_loopback) {
      EXPECT_NE(on_loopback.header("X-Lumaris-Reason").value_or("").find("is not a loopback name"), std::string::npos)
          << "host " << c.host;
    }
    EXPECT_EQ(test_support::raw_exchange(all_interfaces.port(), request).status_line, "HTTP/1.1 200 OK")
        << "host " << c.host << " on all interfaces";
  }
}

// At the debug level, where the status polls are logged too.
TEST(Intake, EachRequestIsLoggedOnceWithItsOutcome) {
  const face_images::TemporaryFolder state("intake");
  const fs::path log_path = state.path() / "lumaris" / "lumaris.log";
  {
    const ServerProcess server({.environment = {{"XDG_STATE_HOME", state.path().string()},
                                                {"FACE_SERVER_REQUEST_TIMEOUT", "0.5"},
                                                {"FACE_LOG_LEVEL", "debug"}}});
    get(server.port(), "/status");
    test_support::raw_exchange(server.port(),
                               "DELETE /task/abc%20d HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    test_support::raw_exchange(server.port(),
                               "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 100000000\r\n\r\n");
    test_support::raw_exchange(server.port(), "GET /status HTTP/1.1\r\nHost: evil.test\r\n\r\n");
    const Socket idle = connected(server.port());
    read_until_closed(idle.fd());
    // The service closes the connection first and logs it right after.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kAnswerLimit;
    while (read_file(log_path).find(" unanswered after ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::ifstream log_file(log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log_file, line);) lines.push_back(line);
  const auto count = [&](const std::vector<std::string>& parts) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](const std::string& part) { return line.find(part) != line.npos; });
    });
  };
  std::string all_lines;
  for (const auto& line : lines) all_lines += line + "\n";
  const struct {
    const char* name;
    std::vector<std::string> parts;
  } expected[] = {
      {"status", {"GET /status 200 ", " ms"}},
      {"cancel with its task id", {"DELETE /task/abc%20d 200 ", " ms task abc d"}},
      {"oversized body", {"POST /task 400 ", " ms: body over 102,400 bytes"}},
      {"foreign host", {"GET /status 403 ", "\"evil.test\" is not a loopback name"}},
      {"deadline", {"- - unanswered after ", "the request was not complete within 0.5 s"}},
  };
  for (const auto& e : expected) EXPECT_EQ(count(e.parts), 1) << "case " << e.name << " in the log:\n" << all_lines;
}

// A thousand mixed requests from eight clients at once, beside slow and idle
// ones: every answer is the expected one, and the service's resident memory
// and open descriptors end where they started (within the margins below).
TEST(IntakeSoak, AThousandMixedRequestsLeaveMemoryAndDescriptorsFlat) {
  constexpr std::size_t kMemoryMargin = 8 * kMiB;
  constexpr int kDescriptorMargin = 2;
  const face_images::TemporaryFolder state("intake");
  std::vector<std::pair<std::string, std::string>> environment{{"XDG_STATE_HOME", state.path().string()},
                                                               {"FACE_SERVER_REQUEST_TIMEOUT", "0.5"}};
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed memory back (its quarantine), which would read as growth.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  environment.emplace_back("ASAN_OPTIONS", std::string(sanitizer_options ? sanitizer_options : "") +
                                               ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
  const ServerProcess server({.environment = environment});
  const std::string missing_task =
      R"({"id": "soak", "inputImage": "/nowhere/in.png", "targetFace": "/nowhere/face.png"})";
  struct Kind {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const Kind kinds[] = {
      {"status", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"catch-all", "GET /some/page?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 200 OK"},
      {"pre-flight", "OPTIONS /task HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://ui.test\r\n\r\n", "HTTP/1.1 200 OK"},
      {"bad task", "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"task on missing files",
       "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(missing_task.size()) + "\r\n\r\n" + missing_task,
       "HTTP/1.1 200 OK"},
      {"cancel", "DELETE /task/soak HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"oversized", "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"method not allowed", "PUT /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
  };
  const auto run_requests = [&](int count, int clients) {
    std::atomic<int> next = 0, wrong = 0;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < count;) {
          const Kind& kind = kinds[static_cast<std::size_t>(i) % std::size(kinds)];
          const RawResponse answer = test_support::raw_exchange(server.port(), kind.request);
          if (answer.status_line != kind.status_line) {
            ADD_FAILURE() << "case " << kind.name << ": " << answer.status_line;
            ++wrong;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return wrong.load();
  };
  // Connections that linger after their answer are gone a second later.
  const auto settled = [] { std::this_thread::sleep_for(1200ms); };

  run_requests(200, 8);  // the first of each kind allocates what later ones reuse
  settled();
  const std::size_t memory_before = server.resident_bytes();
  const int descriptors_before = server.open_descriptors();
  const auto start = std::chrono::steady_clock::now();

  std::atomic<bool> done = false;
  std::thread slow_clients([&] {
    while (!done) {
      std::vector<Socket> idle;
      for (int i = 0; i < 20; ++i) idle.push_back(connected(server.port()));
      const Socket half = connected(server.port());
      test_support::send_all(half, "POST /task HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 50\r\n\r\n{");
      std::this_thread::sleep_for(100ms);
    }
  });
  const int wrong = run_requests(1000, 8);
  done = true;
  slow_clients.join();
  const double seconds = static_cast<double>(milliseconds_since(start)) / 1000.0;
  settled();
  const std::size_t memory_after = server.resident_bytes();
  const int descriptors_after = server.open_descriptors();

  std::cout << "soak: 1000 requests from 8 clients beside slow and idle ones in " << seconds << " s; server RSS "
            << memory_before / 1024 << " KiB before, " << memory_after / 1024 << " KiB after; open descriptors "
            << descriptors_before << " before, " << descriptors_after << " after\n";
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(memory_after, memory_before + kMemoryMargin) << "resident memory grew";
  EXPECT_LE(descriptors_after, descriptors_before + kDescriptorMargin) << "descriptors were left open";
}

// Connections that each send most of a long head and wait: together they hold
// at most the heads' budget (those past it are answered 503), and the memory
// is given back once they have closed.
TEST(IntakeSoak, UnfinishedHeadsStayWithinTheirBudgetAndGiveTheirMemoryBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow doubles the resident figures and its slower reads hold fewer head bytes "
                  "in the time given; the release and AddressSanitizer builds run this";
#endif
  constexpr std::size_t kBudget = 64 * kMiB;
  constexpr int kClients = 800;  // within the connections a limit of 1,024 descriptors lets in
  std::vector<std::pair<std::string, std::string>> environment;
#if defined(__SANITIZE_ADDRESS__)
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  environment.emplace_back("ASAN_OPTIONS", std::string(sanitizer_options ? sanitizer_options : "") +
                                               ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
  const ServerProcess server({.environment = environment, .descriptor_limit = 1024});
  for (int warm = 0; warm < 20; ++warm) test_support::raw_exchange(server.port(), "GET /status HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(1200ms);
  const std::size_t memory_before = server.resident_bytes();

  const std::string field(50 * 1024, 'a');
  const std::string unfinished = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + field + "\r\nX-B: " + field;
  std::vector<Socket> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.push_back(connected(server.port()));
    test_support::send_all(clients.back(), unfinished);
  }
  std::this_thread::sleep_for(500ms);
  const std::size_t memory_held = server.resident_bytes();
  int refused = 0;
  for (const Socket& client : clients) {
    if (!test_support::readable_within(client.fd(), 0ms)) continue;
    char status[12] = {};
    if (::recv(client.fd(), status, sizeof status, MSG_PEEK) == sizeof status &&
        std::string(status, sizeof status) == "HTTP/1.1 503") {
      ++refused;
    }
  }
  clients.clear();
  std::this_thread::sleep_for(1200ms);
  const std::size_t memory_after = server.resident_bytes();

  std::cout << kClients << " unfinished heads of " << unfinished.size() / 1024 << " KiB: server RSS "
            << memory_before / kMiB << " MiB before, " << memory_held / kMiB << " MiB while held (" << refused
            << " refused), " << memory_after / kMiB << " MiB after they closed\n";
  EXPECT_GT(refused, 0) << "the heads were all held, over the budget";
  EXPECT_LE(memory_held, memory_before + kBudget + 24 * kMiB) << "the unfinished heads took more than their budget";
  EXPECT_LE(memory_after, memory_before + 16 * kMiB) << "closed connections kept their memory";
}

}  // namespace
