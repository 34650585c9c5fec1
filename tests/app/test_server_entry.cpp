// How the service binary starts: a taken or impossible port, and a start
// without standard streams.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/server_process.hpp"

namespace {

TEST(ServerEntry, TakenPortEndsTheProcessWithOneLineOnStderr) {
  const auto occupant = test_support::listen_on_loopback();
  const int port = test_support::port_of(occupant);
  const auto report = test_support::ServerProcess::run_to_exit({.port = port}, std::chrono::seconds(20));
  EXPECT_GT(report.exit_code, 0) << "stderr: " << report.errors;
  EXPECT_NE(report.errors.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << "stderr: " << report.errors;
  EXPECT_EQ(std::count(report.errors.begin(), report.errors.end(), '\n'), 1) << "stderr: " << report.errors;
}

TEST(ServerEntry, StartsWithoutStdStreamsAndBindsThemToTheNullDevice) {
  const test_support::ServerProcess server({.without_std_streams = true});
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string link = "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, size > 0 ? size : 0), "/dev/null") << "descriptor " << fd;
  }
  const auto status = test_support::raw_exchange(server.port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status.body, R"({"status": "running"})");
}

TEST(ServerEntry, PortOutOfRangeEndsTheProcess) {
  for (const int port : {70000, -1}) {
    const auto report = test_support::ServerProcess::run_to_exit({.port = port}, std::chrono::seconds(20));
    EXPECT_GT(report.exit_code, 0) << "port " << port << ", stderr: " << report.errors;
    EXPECT_NE(report.errors.find("cannot listen"), std::string::npos) << "port " << port << ": " << report.errors;
  }
}

}  // namespace
