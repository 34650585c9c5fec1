#include "face/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace face {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The path as the system takes it. A NUL byte would end the path early and name
// another file (an output path could name its own input), so it is refused.
const char* system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("a path holds a NUL byte");
  return path.c_str();
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error) is seen.
  void close(const std::string& path) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw_errno("can't close '" + path + "'");
  }

 private:
  int fd_;
};

void write_all(int fd, const std::vector<std::uint8_t>& bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't write '" + path + "'");
    }
    written += static_cast<std::size_t>(count);
  }
}

// A new, empty file in folder with a name of its own; it stays hidden by its
// leading dot until it is renamed.
std::pair<std::string, int> create_temporary_file(const std::filesystem::path& folder) {
  std::random_device entropy;
  std::uniform_int_distribution<std::uint64_t> digits;
  for (int attempt = 0;; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".lumaris-%016llx.tmp", static_cast<unsigned long long>(digits(entropy)));
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {path, fd};
    if (errno != EEXIST || attempt == 16) throw_errno("can't create a file in '" + folder.string() + "'");
  }
}

}  // namespace

std::vector<std::uint8_t> read_regular_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  FileDescriptor file(::open(system_path(path), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throw_errno("can't open '" + path + "'");
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw_errno("can't stat '" + path + "'");
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("'" + path + "' is not a regular file");

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't read '" + path + "'");
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const char* target = system_path(path);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  auto [temporary_path, fd] = create_temporary_file(folder);
  FileDescriptor file(fd);
  try {
    write_all(file.get(), bytes, temporary_path);
    if (::fsync(file.get()) != 0) throw_errno("can't flush '" + temporary_path + "'");
    file.close(temporary_path);
    if (::rename(temporary_path.c_str(), target) != 0) throw_errno("can't replace '" + path + "'");
  } catch (...) {
    ::unlink(temporary_path.c_str());
    throw;
  }
}


}  // namespace face
