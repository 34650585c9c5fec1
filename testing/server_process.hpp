#pragma once

// Starts the real service binary on a free loopback port and stops it again.
// A test target that includes this calls lumaris_uses_server(<target>) in
// CMake, which passes the binary's path and links the HTTP client. With
// LUMARIS_TEST_SERVER_UNDER_WINE naming a Windows build of the service (and
// LUMARIS_TEST_WINE the command that runs it, scripts/windows/wine.sh), the
// tests talk to that one instead, run under Wine.

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback.hpp"

extern char** environ;

namespace test_support {

// The inodes of the sockets that listen on a loopback or any-address `port`.
inline std::vector<std::string> listening_socket_inodes(int port) {
  constexpr const char* kListening = "0A";
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream rows(table);
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream fields(row);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = local.rfind(':');
      if (state == kListening && colon != std::string::npos &&
          std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// Whether process `pid` holds a socket that listens on `port`.
inline bool listens_on(pid_t pid, int port) {
  const std::vector<std::string> inodes = listening_socket_inodes(port);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// The Windows build of the service the tests run under Wine instead of the
// Linux one; empty when they run the Linux one.
inline std::string windows_server_binary() {
  const char* binary = std::getenv("LUMARIS_TEST_SERVER_UNDER_WINE");
  return binary != nullptr ? binary : "";
}

// Whether a process of Wine's own server, which holds the sockets of the
// programs Wine runs, listens on `port`.
inline bool wine_listens_on(int port) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream command(entry.path() / "comm");
    std::string program;
    std::getline(command, program);
    if (program.starts_with("wineserver") && listens_on(std::stoi(name), port)) return true;
  }
  return false;
}

// How long the service may take to listen on its port.
inline constexpr std::chrono::seconds kStartLimit{20};

// How the service binary is started.
struct ServerOptions {
  std::vector<std::pair<std::string, std::string>> environment{};  // set on top of the test's own
  bool without_std_streams = false;                                // descriptors 0, 1 and 2 closed
  int port = 0;                                                    // 0: a free one
  std::vector<std::string> arguments{};                            // command-line arguments after the program
  rlim_t stack_bytes = 0;                                          // its stack limit; 0: the test's own
  rlim_t descriptor_limit = 0;                                     // its RLIMIT_NOFILE; 0: the test's own
  bool stderr_on_terminal = false;                                 // run_to_exit: stderr is a pseudo-terminal
  std::string program{};                                           // the binary to run; empty: the service's
  bool linux_build = false;  // the Linux build, also while the tests run the Windows one under Wine
};

// How a run of the binary ended.
struct ExitReport {
  int exit_code;       // -1 when it ended by a signal
  std::string errors;  // everything it wrote to its standard error
  std::string output;  // everything it wrote to its standard output
};

// The service binary, running on 127.0.0.1 until the object is destroyed.
class ServerProcess {
 public:
  // Starts the binary and waits until it accepts connections. A port picked
  // here can be taken by someone else before the binary binds it, so a start
  // that fails on a picked port is retried on another.
  explicit ServerProcess(ServerOptions options = {}) {
    const int attempts = options.port == 0 ? 3 : 1;
    for (int attempt = 1;; ++attempt) {
      _port = options.port != 0 ? options.port : free_loopback_port();
      _under_wine = !options.linux_build && options.program.empty() && !windows_server_binary().empty();
      _pid = spawn(options, _port, -1);
      if (wait_until_serving()) return;
      if (attempt == attempts) throw std::runtime_error("the service did not start on port " + std::to_string(_port));
    }
  }

  ~ServerProcess() {
    if (_pid <= 0) return;
    // A program under Wine leaves SIGTERM to Windows' own ways of ending it.
    kill(_pid, _under_wine ? SIGKILL : SIGTERM);
    waitpid(_pid, nullptr, 0);
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return _port; }
  pid_t pid() const { return _pid; }

  // The field `field` (VmRSS, VmHWM) of /proc/<pid>/status, in bytes.
  std::size_t status_bytes(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    throw std::runtime_error("no " + field + " in /proc/" + std::to_string(_pid) + "/status");
  }
  std::size_t resident_bytes() const { return status_bytes("VmRSS"); }
  std::size_t peak_resident_bytes() const { return status_bytes("VmHWM"); }

  // The CPU time the service has spent so far, its threads' user and system time together.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the program's name, which may hold blanks: state first, user time 12th, system time 13th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int at = 1; at <= 13 && fields >> field; ++at) {
      if (at >= 12) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // How many of the service's descriptors are sockets (its connections and its listener).
  int open_sockets() const {
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(_pid) + "/fd", error)) {
      count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
    }
    return count;
  }

  // How many descriptors the service has open.
  int open_descriptors() const {
    const std::string folder = "/proc/" + std::to_string(_pid) + "/fd";
    DIR* entries = opendir(folder.c_str());
    if (entries == nullptr) throw system_error("cannot list " + folder);
    int count = 0;
    while (const dirent* entry = readdir(entries)) count += entry->d_name[0] != '.';
    closedir(entries);
    return count;
  }

  // A client for this server that waits as long as the service may take.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", _port);
    client.set_connection_timeout(kAnswerLimit);
    client.set_read_timeout(kAnswerLimit);
    return client;
  }

  // Runs the binary with `options` until it exits by itself, killing it (and
  // throwing) if it is still running after `limit`.
  static ExitReport run_to_exit(const ServerOptions& options, std::chrono::seconds limit) {
    int pipe_fds[2];
    if (options.stderr_on_terminal) {
      // Reading the terminal's side fails once the process has closed its own.
      if (openpty(&pipe_fds[0], &pipe_fds[1], nullptr, nullptr, nullptr) != 0) throw system_error("openpty");
      for (const int fd : pipe_fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw system_error("pipe2");
    }
    Socket read_end(pipe_fds[0]);
    // Standard output goes to a file, read once the process has ended.
    char output_path[] = "/tmp/lumaris-server-output-XXXXXX";
    Socket output_file(mkostemp(output_path, O_CLOEXEC));
    if (output_file.fd() < 0) throw system_error("mkostemp");
    ::unlink(output_path);
    pid_t pid;
    {
      Socket write_end(pipe_fds[1]);
      pid = spawn(options, options.port, write_end.fd(), output_file.fd());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto remaining = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    std::string errors;
    char buffer[4096];
    for (ssize_t n;
         readable_within(read_end.fd(), remaining()) && (n = ::read(read_end.fd(), buffer, sizeof buffer)) > 0;) {
      errors.append(buffer, static_cast<std::size_t>(n));
    }
    // The end of its stderr comes just before the process is reaped.
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (remaining().count() <= 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("the service was still running after " + std::to_string(limit.count()) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string output;
    ::lseek(output_file.fd(), 0, SEEK_SET);
    for (ssize_t n; (n = ::read(output_file.fd(), buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors, output};
  }

 private:
  static pid_t spawn(const ServerOptions& options, int port, int stderr_fd, int stdout_fd = -1) {
    // The service's log goes to a state folder of the tests, not to the user's own.
    std::vector<std::pair<std::string, std::string>> settings{
        {"FACE_SERVER_HOST", "127.0.0.1"},
        {"FACE_SERVER_PORT", std::to_string(port)},
        {"XDG_STATE_HOME", (std::filesystem::temp_directory_path() / "lumaris-test-state").string()}};
    std::erase_if(settings, [&](const auto& setting) {
      for (const auto& [name, value] : options.environment) {
        if (name == setting.first) return true;
      }
      return false;
    });
    settings.insert(settings.end(), options.environment.begin(), options.environment.end());
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const auto& setting : settings) replaced = replaced || setting.first == name;
      if (!replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.without_std_streams) {
      for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    std::string binary = options.program.empty() ? std::string(LUMARIS_SERVER_BINARY) : options.program;
    std::vector<std::string> arguments = options.arguments;
    std::vector<char*> argv{binary.data()};
    std::string windows_binary = windows_server_binary();
    if (!windows_binary.empty() && !options.linux_build && options.program.empty()) {
      const char* wine = std::getenv("LUMARIS_TEST_WINE");
      binary = wine != nullptr ? wine : "wine";
      argv = {binary.data(), windows_binary.data()};
    }
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child takes the stack and descriptor limits this process has when it is started.
    rlimit own_stack{};
    getrlimit(RLIMIT_STACK, &own_stack);
    if (options.stack_bytes != 0) {
      const rlimit child_stack{options.stack_bytes, own_stack.rlim_max};
      if (setrlimit(RLIMIT_STACK, &child_stack) != 0) throw system_error("setrlimit(RLIMIT_STACK)");
    }
    rlimit own_descriptors{};
    getrlimit(RLIMIT_NOFILE, &own_descriptors);
    if (options.descriptor_limit != 0) {
      const rlimit child_descriptors{options.descriptor_limit, own_descriptors.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &child_descriptors) != 0) throw system_error("setrlimit(RLIMIT_NOFILE)");
    }
    pid_t pid = 0;
    const int failure = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    if (options.stack_bytes != 0) setrlimit(RLIMIT_STACK, &own_stack);
    if (options.descriptor_limit != 0) setrlimit(RLIMIT_NOFILE, &own_descriptors);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(failure));
    return pid;
  }

  // True once the service listens on its port; false (and no process left)
  // when it exited first or did not get that far within the limit.
  bool wait_until_serving() {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
        _pid = -1;
        return false;
      }
      // Another test's service may hold the port picked for this one, which
      // then fails to bind it and exits: only a listener of its own counts.
      if (listens_on(_pid, _port) || (_under_wine && wine_listens_on(_port))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
    return false;
  }

  int _port = 0;
  pid_t _pid = -1;
  bool _under_wine = false;
};

}  // namespace test_support
