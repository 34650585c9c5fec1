#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/download.hpp"
#include "base/log.hpp"
#include "pelora/models.hpp"

namespace {

namespace fs = std::filesystem;

std::string hex_digest(const EVP_MD* algorithm, const std::string& data) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), bytes, &size, algorithm, nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    hex += pair;
  }
  return hex;
}
std::string sha256_of(const std::string& data) { return hex_digest(EVP_sha256(), data); }
std::string md5_of(const std::string& data) { return hex_digest(EVP_md5(), data); }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Bytes that differ from block to block, so a misplaced piece changes the digest.
std::string payload(std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 1024) & 0xFF);
  return data;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += "'" + name + "' ";
  return text;
}

// Runs action with stderr captured and returns what it wrote; exceptions pass through.
std::string captured_stderr(const std::function<void()>& action) {
  testing::internal::CaptureStderr();
  try {
    action();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

// What `action` writes to stderr while stderr is a terminal: the write end of a
// pseudo-terminal in raw mode (no line-end translation), read as it is written.
std::string terminal_stderr(const std::function<void()>& action) {
  int reader = -1;
  int terminal = -1;
  if (::openpty(&reader, &terminal, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios mode{};
  ::tcgetattr(terminal, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(terminal, TCSANOW, &mode);
  std::string output;
  std::thread drain([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      output.append(buffer, static_cast<std::size_t>(n));
  });
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(terminal, STDERR_FILENO);
  ::close(terminal);
  const auto restore = [&] {
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    drain.join();  // the reader ends once no descriptor of the terminal is open
    ::close(reader);
  };
  try {
    action();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return output;
}

// A loopback port that was bound and released again without listening, so nobody answers on it.
int released_port() {
  const int socket_descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = ::bind(socket_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(socket_descriptor, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(socket_descriptor);
  if (!bound) throw std::runtime_error("Cannot bind a loopback port");
  return ntohs(address.sin_port);
}

struct Resource {
  enum Kind {
    kFile,       // the body with its Content-Length
    kChunked,    // the body without Content-Length
    kTruncated,  // announces the whole body, sends half of it and closes
    kRedirect,   // content is a path on the same server
  } kind;
  std::string content;
};

Resource file(std::string body) { return {Resource::kFile, std::move(body)}; }

// An HTTP server on a random loopback port that serves the resources it is given.
class LoopbackServer {
 public:
  LoopbackServer() {
    _server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      ++_requests;
      std::optional<Resource> resource;
      {
        const std::lock_guard lock(_mutex);
        if (const auto found = _resources.find(request.path); found != _resources.end()) resource = found->second;
      }
      if (!resource) {
        response.status = 404;
        response.set_content("not here", "text/plain");
      } else if (resource->kind == Resource::kRedirect) {
        response.set_redirect(url(resource->content));
      } else if (resource->kind == Resource::kChunked) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [body = resource->content](std::size_t, httplib::DataSink& sink) {
                                                sink.write(body.data(), body.size());
                                                sink.done();
                                                return true;
                                              });
      } else if (resource->kind == Resource::kTruncated) {
        response.set_content_provider(resource->content.size(), "application/octet-stream",
                                      [body = resource->content](std::size_t, std::size_t, httplib::DataSink& sink) {
                                        sink.write(body.data(), body.size() / 2);
                                        return false;
                                      });
      } else {
        response.set_content(resource->content, "application/octet-stream");
      }
    });
    _port = _server.bind_to_any_port("127.0.0.1");
    _thread = std::thread([this] { _server.listen_after_bind(); });
  }
  ~LoopbackServer() { stop(); }

  void serve(const std::string& path, Resource resource) {
    const std::lock_guard lock(_mutex);
    _resources[path] = std::move(resource);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(_port) + path; }
  int requests() const { return _requests; }

  void stop() {
    if (!_thread.joinable()) return;
    // The listening socket is already open, so stop() may arrive before the loop starts: retry until it ends.
    while (!_server.is_running()) std::this_thread::yield();
    _server.stop();
    _thread.join();
  }

 private:
  httplib::Server _server;
  std::mutex _mutex;
  std::map<std::string, Resource> _resources;
  std::atomic<int> _requests{0};
  int _port = 0;
  std::thread _thread;
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pelora-download-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    _root = fs::canonical(pattern);
    fs::create_directories(home());
    // Never the user's own cache.
    _folders = {.state_home = "", .cache_home = "", .home = home().string()};
    // Never a proxy for the loopback server: curl reads this one from the environment.
    if (const char* value = std::getenv("no_proxy")) _saved_no_proxy = value;
    setenv("no_proxy", "127.0.0.1", 1);
  }

  void TearDown() override {
    _saved_no_proxy ? setenv("no_proxy", _saved_no_proxy->c_str(), 1) : unsetenv("no_proxy");
    std::error_code ignored;
    fs::permissions(_root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(_root, ignored);
  }

  fs::path home() const { return _root / "home"; }

  base::DownloadRequest request_for(std::string url, std::optional<std::string> path,
                                    std::optional<std::string> known_hash = std::nullopt,
                                    bool progressbar = true) const {
    return {.url = std::move(url),
            .path = std::move(path),
            .known_hash = std::move(known_hash),
            .progressbar = progressbar,
            .folders = _folders};
  }
  fs::path folder(const std::string& name) const { return _root / name; }

  // Where a location is cached inside a folder, computed independently of the code under test.
  static fs::path expected_target(const fs::path& folder, const std::string& url, const std::string& segment) {
    return folder / (md5_of(url) + "-" + segment);
  }

  LoopbackServer _server;
  fs::path _root;
  std::optional<std::string> _saved_no_proxy;
  base::UserFolders _folders;
};

TEST_F(Download, FirstCallDownloadsThenReusesWithoutNetworkOrOutput) {
  const std::string body = payload(300000, 1);
  _server.serve("/models/model.onnx", file(body));
  const std::string url = _server.url("/models/model.onnx");
  const fs::path cache = folder("cache");
  const base::DownloadRequest request = request_for(url, cache.string(), sha256_of(body));

  std::string path;
  const std::string first_output = terminal_stderr([&] { path = base::download(request); });
  EXPECT_EQ(path, expected_target(cache, url, "model.onnx").string());
  EXPECT_EQ(read_file(path), body) << "downloaded bytes differ";
  const std::string line = "Downloading data from '" + url + "' to file '" + path + "'.\n";
  EXPECT_EQ(first_output.substr(0, line.size()), line) << "stderr: " << first_output;
  EXPECT_NE(first_output.find("\r100%|"), std::string::npos) << "no finished progress bar in: " << first_output;
  EXPECT_EQ(folder_entries(cache), std::vector<std::string>{fs::path(path).filename().string()});
  EXPECT_EQ(_server.requests(), 1);

  _server.stop();
  std::string second_path;
  const std::string second_output = captured_stderr([&] { second_path = base::download(request); });
  EXPECT_EQ(second_path, path);
  EXPECT_EQ(second_output, "") << "a reused file prints nothing";
  EXPECT_EQ(read_file(second_path), body);
}

// The download is written as every whole file of the service is: private to the
// user here, and the service's stale temporaries in the folder (left by a kill)
// are removed, while other hidden files stay.
TEST_F(Download, TheCachedFileIsPrivateAndStaleTemporariesAreCleared) {
  const std::string body = payload(70000, 3);
  _server.serve("/m.onnx", file(body));
  const std::string url = _server.url("/m.onnx");
  const fs::path cache = folder("cache");
  fs::create_directories(cache);
  const std::string stale = ".lumaris-00112233445566ff.tmp";
  const std::string other = ".lumaris-notes.tmp";
  for (const std::string& name : {stale, other}) {
    std::ofstream(cache / name) << "left over";
    fs::last_write_time(cache / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  const std::string path = base::download(request_for(url, cache.string(), sha256_of(body)));
  EXPECT_EQ(read_file(path), body) << "downloaded bytes differ";
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "the cached model " << path << " is the user's own";
  EXPECT_EQ(folder_entries(cache), (std::vector<std::string>{other, fs::path(path).filename().string()}))
      << "the stale temporary " << stale << " is removed, the other file kept";
}

TEST_F(Download, ProgressBarOnATerminalIsOneAsciiLineRedrawnInPlaceAndLeftFinished) {
  const struct {
    const char* name;
    bool chunked;
    bool progressbar;
    const char* finished_sizes;  // what the last drawing shows
  } cases[] = {
      {"known length", false, true, "| 300kB/300kB"},
      {"unknown length", true, true, "| 300kB/300kB"},
      {"display off", false, false, nullptr},
  };
  const std::string body = payload(300000, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + (c.chunked ? "chunked" : "plain") + "/file.bin";
    _server.serve(path, {c.chunked ? Resource::kChunked : Resource::kFile, body});
    const fs::path cache = folder(std::string("bar-") + c.name);
    std::string target;
    const std::string output = terminal_stderr(
        [&] { target = base::download(request_for(_server.url(path), cache.string(), std::nullopt, c.progressbar)); });
    EXPECT_EQ(read_file(target), body) << "case " << c.name;
    const auto line_end = output.find('\n');
    ASSERT_NE(line_end, std::string::npos) << "case " << c.name << ": no message line in " << output;
    const std::string bar = output.substr(line_end + 1);
    if (!c.finished_sizes) {
      EXPECT_EQ(bar, "") << "case " << c.name << ": nothing after the message line";
      continue;
    }
    ASSERT_FALSE(bar.empty()) << "case " << c.name;
    EXPECT_EQ(bar.front(), '\r') << "case " << c.name;
    EXPECT_EQ(bar.back(), '\n') << "case " << c.name << ": the bar is left on screen with a line end";
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '\n'), 1) << "case " << c.name;
    std::vector<std::string> drawings;
    std::stringstream frames(bar.substr(1, bar.size() - 2));
    for (std::string frame; std::getline(frames, frame, '\r');) drawings.push_back(frame);
    EXPECT_GE(drawings.size(), 2u) << "case " << c.name << ": the bar is redrawn while bytes arrive";
    for (const auto& drawing : drawings) {
      EXPECT_EQ(drawing.size(), 79u) << "case " << c.name << ": '" << drawing << "'";
      EXPECT_TRUE(std::all_of(drawing.begin(), drawing.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
          << "case " << c.name << ": not printable ASCII: '" << drawing << "'";
    }
    const std::string& last = drawings.back();
    EXPECT_EQ(last.substr(0, 5), "100%|") << "case " << c.name << ": '" << last << "'";
    EXPECT_NE(last.find(c.finished_sizes), std::string::npos) << "case " << c.name << ": '" << last << "'";
    EXPECT_NE(last.find("B/s in 0:0"), std::string::npos)
        << "case " << c.name << ": rate and time taken: '" << last << "'";
    EXPECT_NE(drawings.front().substr(0, 5), "100%|") << "case " << c.name << ": the first drawing shows progress";
    if (!c.chunked) {
      EXPECT_NE(drawings.front().find(" left"), std::string::npos)
          << "case " << c.name << ": a known length gives the time left: '" << drawings.front() << "'";
    }
  }
}

TEST_F(Download, ProgressElsewhereThanOnATerminalIsOneLinePerTenthAndOneAtTheEnd) {
  // A body that arrives in many pieces, so that every tenth is crossed on its own.
  const std::string body = payload(2'000'000, 9);
  const struct {
    const char* name;
    bool chunked;
    std::size_t lines;  // the message line and the progress lines
    const char* last_line_start;
  } cases[] = {
      {"known length", false, 1 + 9 + 1, "100% 2.00MB/2.00MB "},
      {"unknown length", true, 1 + 1, "100% 2.00MB/2.00MB "},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/lines-") + (c.chunked ? "chunked" : "plain") + "/file.bin";
    _server.serve(path, {c.chunked ? Resource::kChunked : Resource::kFile, body});
    const fs::path cache = folder(std::string("lines-") + c.name);
    const std::string output =
        captured_stderr([&] { base::download(request_for(_server.url(path), cache.string(), std::nullopt, true)); });
    EXPECT_EQ(output.find('\r'), std::string::npos) << "case " << c.name << ": nothing is redrawn: " << output;
    std::vector<std::string> lines;
    std::stringstream text(output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.lines) << "case " << c.name << ": " << output;
    for (std::size_t tenth = 1; tenth + 1 < lines.size(); ++tenth) {
      std::string start(1, ' ');
      start += std::to_string(tenth * 10) + "% ";
      EXPECT_EQ(lines[tenth].rfind(start, 0), 0u) << "case " << c.name << ": line " << tenth << ": " << lines[tenth];
      EXPECT_NE(lines[tenth].find(" left"), std::string::npos) << "case " << c.name << ": " << lines[tenth];
    }
    EXPECT_EQ(lines.back().rfind(c.last_line_start, 0), 0u) << "case " << c.name << ": " << lines.back();
    EXPECT_NE(lines.back().find("B/s in "), std::string::npos) << "case " << c.name << ": " << lines.back();
  }
}

// The service's log shows a download as it goes: its start, each tenth and its end
// (a body of unknown length: its start and end); a reuse logs nothing.
TEST_F(Download, EachDownloadLogsItsStartEveryTenthAndItsEnd) {
  ASSERT_EQ(base::start_service_log({.level = "", .folders = {.state_home = folder("state").string()}}), "");
  const std::string body = payload(300000, 4);
  _server.serve("/logged/model.onnx", file(body));
  _server.serve("/logged/chunked.onnx", {Resource::kChunked, body});
  const std::string url = _server.url("/logged/model.onnx");
  const std::string chunked_url = _server.url("/logged/chunked.onnx");
  const fs::path cache = folder("cache");
  const fs::path log_file = folder("state") / "lumaris" / base::kLogFileName;
  const auto log_lines = [&] {
    std::vector<std::string> lines;
    std::istringstream stream(read_file(log_file));
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  };
  // On a terminal the bar is redrawn many times; the log gets each tenth once.
  terminal_stderr([&] { base::download(request_for(url, cache.string(), sha256_of(body))); });
  const std::vector<std::string> first = log_lines();
  ASSERT_EQ(first.size(), 11u) << "start, 10 % to 90 %, end: " << read_file(log_file);
  EXPECT_NE(first.front().find("downloading '" + url + "' into '"), std::string::npos) << first.front();
  for (int tenth = 1; tenth <= 9; ++tenth) {
    EXPECT_NE(first[tenth].find("downloading '" + url + "': " + std::to_string(tenth * 10) + "% ("), std::string::npos)
        << first[tenth];
    EXPECT_NE(first[tenth].find(" of 300000 bytes)"), std::string::npos) << first[tenth];
  }
  EXPECT_NE(first.back().find("downloaded '" + url + "' into '"), std::string::npos) << first.back();
  EXPECT_NE(first.back().find(": 300000 bytes in "), std::string::npos) << first.back();

  write_file(base::download(request_for(url, cache.string(), std::nullopt, false)), "changed");
  EXPECT_EQ(log_lines().size(), 11u) << "a reuse logs nothing: " << read_file(log_file);
  captured_stderr([&] { base::download(request_for(url, cache.string(), sha256_of(body), false)); });
  const std::vector<std::string> updated = log_lines();
  ASSERT_EQ(updated.size(), 22u) << read_file(log_file);
  EXPECT_NE(updated[11].find("updating from '" + url + "' into '"), std::string::npos) << updated[11];
  EXPECT_NE(updated.back().find("updated '" + url + "' into '"), std::string::npos) << updated.back();

  captured_stderr([&] { base::download(request_for(chunked_url, cache.string(), sha256_of(body), false)); });
  const std::vector<std::string> chunked = log_lines();
  ASSERT_EQ(chunked.size(), 24u) << "no tenths without a length: " << read_file(log_file);
  EXPECT_NE(chunked.back().find("downloaded '" + chunked_url + "'"), std::string::npos) << chunked.back();
}

TEST_F(Download, ChangedCacheFileIsUpdatedOnlyWhenADigestIsGiven) {
  const std::string body = payload(5000, 3);
  _server.serve("/model.bin", file(body));
  const std::string url = _server.url("/model.bin");
  const fs::path cache = folder("cache");
  const std::string path = base::download(request_for(url, cache.string(), std::nullopt, false));
  write_file(path, "changed bytes");

  std::string reused;
  const std::string silent = captured_stderr([&] { reused = base::download(request_for(url, cache.string())); });
  EXPECT_EQ(reused, path);
  EXPECT_EQ(silent, "") << "without a digest the file is used as it is";
  EXPECT_EQ(read_file(path), "changed bytes");

  std::string updated;
  const std::string output =
      captured_stderr([&] { updated = base::download(request_for(url, cache.string(), sha256_of(body))); });
  EXPECT_EQ(updated, path);
  const std::string line = "Updating data from '" + url + "' to file '" + path + "'.\n";
  EXPECT_EQ(output.substr(0, line.size()), line) << "stderr: " << output;
  EXPECT_EQ(read_file(path), body) << "the update brings back the served bytes";
  EXPECT_EQ(_server.requests(), 2);
  EXPECT_EQ(folder_entries(cache), std::vector<std::string>{fs::path(path).filename().string()});
}

TEST_F(Download, FailedDownloadLeavesNothingInTheFolder) {
  const std::string body = payload(200000, 4);
  _server.serve("/good.bin", file(body));
  _server.serve("/short.bin", {Resource::kTruncated, body});
  const std::string other_digest = sha256_of("other bytes");

  const std::string refused_url = "http://127.0.0.1:" + std::to_string(released_port()) + "/good.bin";
  const struct {
    const char* name;
    std::string url;
    std::optional<std::string> known_hash;
    bool invalid_value;                // an invalid-value error rather than a transfer error
    std::vector<std::string> message;  // pieces the error names
  } cases[] = {
      {"http 404", _server.url("/missing.bin"), std::nullopt, false, {"404"}},
      {"digest mismatch",
       _server.url("/good.bin"),
       other_digest,
       true,
       {"sha256", md5_of(_server.url("/good.bin")) + "-good.bin", other_digest, sha256_of(body)}},
      {"truncated body", _server.url("/short.bin"), std::nullopt, false, {_server.url("/short.bin")}},
      {"connection refused", refused_url, std::nullopt, false, {refused_url}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = folder(std::string("fail-") + c.name);
    std::string message;
    bool invalid_value = false;
    captured_stderr([&] {
      try {
        base::download(request_for(c.url, cache.string(), c.known_hash));
        ADD_FAILURE() << "case " << c.name << ": no error";
      } catch (const std::invalid_argument& error) {
        invalid_value = true;
        message = error.what();
      } catch (const std::exception& error) {
        message = error.what();
      }
    });
    EXPECT_EQ(invalid_value, c.invalid_value) << "case " << c.name << ": " << message;
    for (const auto& piece : c.message) {
      EXPECT_NE(message.find(piece), std::string::npos)
          << "case " << c.name << ": '" << piece << "' not in " << message;
    }
    EXPECT_TRUE(folder_entries(cache).empty()) << "case " << c.name << ": left " << joined(folder_entries(cache));
  }
}

TEST_F(Download, MismatchOnUpdateKeepsTheOldFile) {
  _server.serve("/model.bin", file("served bytes"));
  const std::string url = _server.url("/model.bin");
  const fs::path cache = folder("cache");
  fs::create_directories(cache);
  const fs::path target = expected_target(cache, url, "model.bin");
  write_file(target, "old bytes");

  std::string output;
  EXPECT_THROW(
      output = captured_stderr([&] { base::download(request_for(url, cache.string(), sha256_of("wanted bytes"))); }),
      std::invalid_argument);
  EXPECT_EQ(_server.requests(), 1) << "the update was attempted";
  EXPECT_EQ(read_file(target), "old bytes");
  EXPECT_EQ(folder_entries(cache), std::vector<std::string>{target.filename().string()});
}

TEST_F(Download, CacheFileNameIsTheLocationDigestAndItsLastSegment) {
  const std::string s222(222, 'a'), s223 = "b" + s222, s300 = std::string(78, 'c') + s222;
  const struct {
    const char* name;
    std::string served_path;
    std::string url_suffix;  // query or fragment after the path
    std::string segment;
  } cases[] = {
      {"plain", "/dir/file.bin", "", "file.bin"},
      {"query and fragment dropped", "/dir/file.bin", "?token=1&x=/y#part/z", "file.bin"},
      {"222 characters kept whole", "/" + s222, "", s222},
      {"223 characters lose the first", "/" + s223, "", s222},
      {"300 characters keep the last 222", "/long/" + s300, "", s222},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "bytes of " + std::string(c.name);
    _server.serve(c.served_path, file(body));
    const std::string url = _server.url(c.served_path) + c.url_suffix;
    const fs::path cache = folder("names");
    const std::string path = base::download(request_for(url, cache.string(), std::nullopt, false));
    EXPECT_EQ(path, expected_target(cache, url, c.segment).string()) << "case " << c.name;
    EXPECT_LE(fs::path(path).filename().string().size(), 255u) << "case " << c.name;
    EXPECT_EQ(read_file(path), body) << "case " << c.name;
  }
}

TEST_F(Download, SameLastSegmentFromTwoLocationsGivesTwoFiles) {
  _server.serve("/a/model.onnx", file("first model"));
  _server.serve("/b/model.onnx", file("second model"));
  const fs::path cache = folder("cache");
  const std::string first = base::download(request_for(_server.url("/a/model.onnx"), cache.string()));
  const std::string second = base::download(request_for(_server.url("/b/model.onnx"), cache.string()));
  EXPECT_NE(first, second);
  EXPECT_EQ(read_file(first), "first model");
  EXPECT_EQ(read_file(second), "second model");
  EXPECT_EQ(folder_entries(cache).size(), 2u) << joined(folder_entries(cache));
}

TEST_F(Download, RedirectIsFollowedAndCachedUnderTheRequestedLocation) {
  _server.serve("/latest/model.onnx", {Resource::kRedirect, "/releases/v2/model-v2.onnx"});
  _server.serve("/releases/v2/model-v2.onnx", file("version two"));
  const std::string url = _server.url("/latest/model.onnx");
  const fs::path cache = folder("cache");
  const std::string path = base::download(request_for(url, cache.string(), sha256_of("version two")));
  EXPECT_EQ(path, expected_target(cache, url, "model.onnx").string());
  EXPECT_EQ(read_file(path), "version two");
  EXPECT_EQ(_server.requests(), 2) << "the redirect and its target";
}

TEST_F(Download, DigestFormsSelectTheAlgorithmAndIgnoreCase) {
  const std::string body = payload(70000, 5);
  _server.serve("/model.bin", file(body));
  const std::string url = _server.url("/model.bin");
  const std::string sha = sha256_of(body), md5 = md5_of(body);
  const struct {
    const char* name;
    std::string known_hash;
  } accepted[] = {
      {"sha256", sha},
      {"sha256 upper case", upper(sha)},
      {"sha256: form", "sha256:" + sha},
      {"SHA256: form upper case", "SHA256:" + upper(sha)},
      {"md5: form", "md5:" + md5},
      {"MD5: form upper case", "MD5:" + upper(md5)},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    const fs::path cache = folder(std::string("digest-") + c.name);
    const base::DownloadRequest request = {
        .url = url, .path = cache.string(), .known_hash = c.known_hash, .progressbar = false};
    const int before = _server.requests();
    std::string path;
    EXPECT_NO_THROW(captured_stderr([&] { path = base::download(request); })) << "case " << c.name;
    EXPECT_EQ(read_file(path), body) << "case " << c.name;
    std::string again;
    const std::string output = captured_stderr([&] { again = base::download(request); });
    EXPECT_EQ(again, path) << "case " << c.name;
    EXPECT_EQ(output, "") << "case " << c.name << ": the cached file verifies with the same algorithm";
    EXPECT_EQ(_server.requests(), before + 1) << "case " << c.name;
  }

  const std::string wrong_md5 = "md5:" + md5_of("other bytes");
  try {
    captured_stderr([&] { base::download(request_for(url, folder("wrong-md5").string(), wrong_md5)); });
    ADD_FAILURE() << "a wrong md5 digest was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("md5"), std::string::npos) << error.what();
  }
  EXPECT_TRUE(folder_entries(folder("wrong-md5")).empty()) << joined(folder_entries(folder("wrong-md5")));

  const int before = _server.requests();
  EXPECT_THROW(base::download(request_for(url, folder("sha1").string(), "sha1:" + sha)), std::invalid_argument);
  EXPECT_FALSE(fs::exists(folder("sha1"))) << "an unknown algorithm fails before anything is made";
  EXPECT_EQ(_server.requests(), before);
}

TEST_F(Download, UnknownSchemeFailsBeforeTouchingTheFileSystem) {
  const struct {
    const char* name;
    std::string url;
    std::string scheme;
  } cases[] = {
      {"ftp", "ftp://127.0.0.1/model.onnx", "'ftp'"},
      {"scp", "scp://127.0.0.1/model.onnx", "'scp'"},
      {"no scheme", "127.0.0.1/model.onnx", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = folder(std::string("scheme-") + c.name);
    try {
      base::download(request_for(c.url, cache.string()));
      ADD_FAILURE() << "case " << c.name << ": accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.scheme), std::string::npos)
          << "case " << c.name << ": " << error.what();
    }
    EXPECT_FALSE(fs::exists(cache)) << "case " << c.name;
  }
}

TEST_F(Download, UnwritableCacheFolderFailsWithPermissionError) {
  _server.serve("/model.bin", file("bytes"));
  write_file(folder("a-file"), "not a folder");
  struct Case {
    std::string name;
    fs::path cache;
  };
  std::vector<Case> cases = {
      {"parent is a regular file", folder("a-file") / "cache"},
      {"the folder is a regular file", folder("a-file")},
  };
  // /proc takes neither new folders nor new files, whoever asks.
  if (fs::is_directory("/proc/self")) {
    cases.push_back({"cannot be created under /proc", "/proc/pelora-cache"});
    cases.push_back({"existing folder /proc", "/proc"});
  }
  // Permission bits do not stop root.
  if (geteuid() != 0) {
    fs::create_directories(folder("read-only"));
    fs::permissions(folder("read-only"), fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"read-only folder", folder("read-only")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      base::download(request_for(_server.url("/model.bin"), c.cache.string()));
      ADD_FAILURE() << "case " << c.name << ": no error";
    } catch (const fs::filesystem_error& error) {
      const std::string message = error.what();
      EXPECT_EQ(error.code(), std::errc::permission_denied) << "case " << c.name << ": " << message;
      EXPECT_EQ(error.path1(), c.cache) << "case " << c.name;
      std::string quoted_folder = "'";
      quoted_folder.append(c.cache.string()).append("'");
      EXPECT_NE(message.find(quoted_folder), std::string::npos) << "case " << c.name << ": " << message;
      EXPECT_NE(message.find("no data files can be downloaded"), std::string::npos)
          << "case " << c.name << ": " << message;
    }
  }
  EXPECT_EQ(_server.requests(), 0) << "nothing is requested for a folder that cannot take the file";
  EXPECT_EQ(read_file(folder("a-file")), "not a folder");
}

TEST_F(Download, CacheFolderComesFromPathOrEnvironment) {
  _server.serve("/model.bin", file("bytes"));
  fs::create_directories(folder("real"));
  fs::create_directory_symlink(folder("real"), folder("link"));
  const struct {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> xdg_cache_home;
    fs::path expected_folder;
  } cases[] = {
      {"XDG_CACHE_HOME set", std::nullopt, folder("xdg").string(), folder("xdg") / "pelora"},
      {"XDG_CACHE_HOME empty", std::nullopt, "", home() / ".cache" / "pelora"},
      {"XDG_CACHE_HOME unset", std::nullopt, std::nullopt, home() / ".cache" / "pelora"},
      {"path wins", folder("given").string(), folder("xdg").string(), folder("given")},
      {"tilde is the home folder", "~/models", std::nullopt, home() / "models"},
      {"links are resolved", folder("link").string(), std::nullopt, folder("real")},
      {"relative parts are resolved", (folder("real") / ".." / "given" / ".").string(), std::nullopt, folder("given")},
  };
  const std::string url = _server.url("/model.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _folders.cache_home = c.xdg_cache_home.value_or("");
    const std::string path = base::download(request_for(url, c.path, std::nullopt, false));
    EXPECT_EQ(path, expected_target(c.expected_folder, url, "model.bin").string()) << "case " << c.name;
    EXPECT_EQ(read_file(path), "bytes") << "case " << c.name;
  }
}

TEST_F(Download, ConcurrentCallsForOneLocationEachEndWithTheVerifiedFile) {
  const std::string body = payload(400000, 6);
  _server.serve("/model.bin", file(body));
  const fs::path cache = folder("cache");
  const base::DownloadRequest request = {
      .url = _server.url("/model.bin"), .path = cache.string(), .known_hash = sha256_of(body), .progressbar = false};
  constexpr int kCalls = 4;
  std::vector<std::string> paths(kCalls);
  std::vector<std::exception_ptr> failures(kCalls);
  captured_stderr([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        try {
          paths[i] = base::download(request);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_FALSE(failures[i]) << "call " << i << " failed";
    EXPECT_EQ(paths[i], paths[0]) << "call " << i;
  }
  EXPECT_EQ(read_file(paths[0]), body);
  EXPECT_EQ(folder_entries(cache), std::vector<std::string>{fs::path(paths[0]).filename().string()});
}

// A local file is a location too: copied and verified like a download, its path
// percent-encoded; a missing one fails naming it and leaves nothing.
TEST_F(Download, FileLocationsAreCopiedAndVerified) {
  const std::string body = payload(120000, 5);
  const fs::path source_folder = folder("usb stick/models ✨");
  fs::create_directories(source_folder);
  write_file(source_folder / "model.onnx", body);
  const std::string encoded = "file://" + folder("usb%20stick/models%20%E2%9C%A8").string() + "/model.onnx";
  const std::string missing = "file://" + folder("usb%20stick").string() + "/absent.onnx";
  const fs::path cache = folder("cache");

  std::string path;
  captured_stderr([&] { path = base::download(request_for(encoded, cache.string(), sha256_of(body))); });
  EXPECT_EQ(path, expected_target(cache, encoded, "model.onnx").string());
  EXPECT_EQ(read_file(path), body);

  const struct {
    const char* name;
    std::string url;
    std::optional<std::string> known_hash;
  } failures[] = {
      {"missing file", missing, std::nullopt},
      {"other bytes", encoded, sha256_of("other bytes")},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const fs::path failed_cache = folder(std::string("failed-") + c.name);
    try {
      captured_stderr([&] { base::download(request_for(c.url, failed_cache.string(), c.known_hash)); });
      ADD_FAILURE() << "case " << c.name << ": no error";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find("'" + c.url + "'"), std::string::npos)
          << "case " << c.name << ": the reason names the location: " << error.what();
    }
    EXPECT_TRUE(folder_entries(failed_cache).empty())
        << "case " << c.name << ": " << joined(folder_entries(failed_cache));
  }
}

// A location that serves more than the bound is cut off, whether it says so up front or not.
TEST_F(Download, ALongerFileThanTheBoundIsRefused) {
  const std::string body = payload(50000, 6);
  _server.serve("/long.bin", file(body));
  _server.serve("/long-chunked.bin", {Resource::kChunked, body});
  const struct {
    const char* name;
    std::string path;
    std::uint64_t max_bytes;
    bool refused;
  } cases[] = {
      {"announced length over the bound", "/long.bin", 49999, true},
      {"unannounced length over the bound", "/long-chunked.bin", 49999, true},
      {"exactly the bound", "/long.bin", 50000, false},
      {"no bound", "/long-chunked.bin", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cache = folder(std::string("bound-") + c.name);
    base::DownloadRequest request = request_for(_server.url(c.path), cache.string(), sha256_of(body), false);
    request.max_bytes = c.max_bytes;
    if (!c.refused) {
      std::string path;
      captured_stderr([&] { path = base::download(request); });
      EXPECT_EQ(read_file(path), body) << "case " << c.name;
      continue;
    }
    try {
      captured_stderr([&] { base::download(request); });
      ADD_FAILURE() << "case " << c.name << ": accepted";
    } catch (const std::exception& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("more than " + std::to_string(c.max_bytes) + " bytes"), std::string::npos) << message;
      EXPECT_NE(message.find("'" + _server.url(c.path) + "'"), std::string::npos) << message;
    }
    EXPECT_TRUE(folder_entries(cache).empty()) << "case " << c.name << ": " << joined(folder_entries(cache));
  }
}

// Without a configured path a model comes from "<FACE_MODELS_URL>/<file name>";
// with neither, nothing is downloaded and the reason says what to do.
TEST_F(Download, ModelPathIsTheConfiguredOneOrADownloadFromTheModelsLocation) {
  const std::string body = "model bytes";
  _server.serve("/models/detector.onnx", file(body));
  const std::string digest = sha256_of(body);
  pelora::GlobalConfig config;
  config.user_folders = {.state_home = "", .cache_home = folder("xdg").string(), .home = home().string()};
  config.models_folder = folder("models").string();
  const std::string url = _server.url("/models/detector.onnx");
  const fs::path downloaded = expected_target(folder("xdg") / "pelora", url, "detector.onnx");
  const std::string hint = "model file '" + (folder("models") / "detector.onnx").string() +
                           "' does not exist: put the four files in " + folder("models").string() +
                           ", or set FACE_MODELS_URL to a location that serves them";
  const struct {
    const char* name;
    std::optional<std::string> configured;
    std::optional<std::string> models_url;
    std::string expected;  // the path, or the reason
  } cases[] = {
      {"configured path as it stands", "relative/not-there.onnx", std::nullopt, "relative/not-there.onnx"},
      {"empty setting downloads", "", _server.url("/models"), downloaded.string()},
      {"absent setting downloads", std::nullopt, _server.url("/models"), downloaded.string()},
      {"a base with a trailing slash", std::nullopt, _server.url("/models/"), downloaded.string()},
      {"no location", std::nullopt, std::nullopt, hint},
      {"a blank location", std::nullopt, std::string("  "), hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config.models_url = c.models_url.value_or("");
    std::string outcome;
    try {
      captured_stderr([&] {
        outcome = pelora::resolve_model_path(c.configured, {"detector.onnx", digest.c_str()}, config);
      });
    } catch (const std::exception& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, c.expected) << "case " << c.name;
  }
  EXPECT_EQ(_server.requests(), 1) << "the configured path needs no network; later downloads are reused";
  EXPECT_EQ(read_file(downloaded), body);
}

}  // namespace
