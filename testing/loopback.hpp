#pragma once

// Loopback sockets for HTTP tests: free ports, connections, and requests sent
// and answers read as raw bytes, where a test needs the exact bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A generous bound for a wait that ends much sooner when all is well; reaching
// it means the service hangs, and the test fails instead of hanging too.
inline constexpr std::chrono::seconds kAnswerLimit{20};

inline std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

inline sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// An open socket, closed when it goes out of scope.
class Socket {
 public:
  explicit Socket(int fd = -1) : _fd(fd) {}
  Socket(Socket&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
  }
  ~Socket() {
    if (_fd >= 0) close(_fd);
  }
  int fd() const { return _fd; }

 private:
  int _fd;
};

// A socket listening on 127.0.0.1:port (0: a port the system picks).
inline Socket listen_on_loopback(int port = 0) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  if (socket.fd() < 0 || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.fd(), 1) != 0) {
    throw system_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  return socket;
}

inline int port_of(const Socket& socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) throw system_error("getsockname");
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that nothing listened on at the moment of the call.
inline int free_loopback_port() { return port_of(listen_on_loopback()); }

// A connection to 127.0.0.1:port, or nothing when none can be made.
inline std::optional<Socket> connect_to_loopback(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = loopback_address(port);
  if (socket.fd() < 0 || ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::nullopt;
  }
  return socket;
}

inline void send_all(const Socket& socket, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(socket.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) throw system_error("send");
    sent += static_cast<std::size_t>(n);
  }
}

// True when `fd` has something to read (data or end of stream) within `limit`.
inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, limit.count()))) > 0;
}

// Everything the peer sends until it closes the stream.
inline std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    if (!readable_within(fd, kAnswerLimit)) throw std::runtime_error("no end of stream within the limit");
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) throw system_error("read");
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// A raw HTTP answer, split into its parts.
struct RawResponse {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they were sent
  std::string body;

  // The value of the first header named `name` (case-insensitive), or nothing.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

inline RawResponse parse_response(const std::string& bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no complete head in answer: " + bytes);
  RawResponse response;
  response.body = bytes.substr(head_end + 4);
  std::size_t at = bytes.find("\r\n");
  response.status_line = bytes.substr(0, at);
  while (at < head_end) {
    const std::size_t line_start = at + 2;
    at = bytes.find("\r\n", line_start);
    const std::string line = bytes.substr(line_start, at - line_start);
    const std::size_t colon = line.find(':');
    const std::size_t value_start = line.find_first_not_of(' ', colon + 1);
    response.headers.emplace_back(line.substr(0, colon),
                                  value_start == std::string::npos ? "" : line.substr(value_start));
  }
  return response;
}

// Sends `request` as it stands on a new connection to 127.0.0.1:port and
// returns the whole answer (the service closes the connection after it).
inline RawResponse raw_exchange(int port, const std::string& request) {
  auto socket = connect_to_loopback(port);
  if (!socket) throw system_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  send_all(*socket, request);
  return parse_response(read_to_end(socket->fd()));
}

}  // namespace test_support
