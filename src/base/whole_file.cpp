#include "base/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/platform.hpp"

namespace base {
namespace {

// The system calls, by their POSIX names. Windows takes UTF-16 paths, has no
// unnamed files, flushes a folder's entries with the rename itself
// (MOVEFILE_WRITE_THROUGH), and knows no FIFOs that an open could block on.
#ifdef _WIN32
constexpr int O_CLOEXEC = 0;
constexpr int O_NONBLOCK = 0;
constexpr int O_NOCTTY = 0;
using ssize_t = int;
using FileStatus = struct _stat64;

int open_path(const std::filesystem::path& path, int flags, int = 0) {
  return ::_wopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int close_file(int fd) { return ::_close(fd); }
ssize_t read_some(int fd, std::uint8_t* bytes, std::size_t count) {
  return ::_read(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}
ssize_t write_some(int fd, const std::uint8_t* bytes, std::size_t count) {
  return ::_write(fd, bytes, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}
int status_of(int fd, FileStatus* status) { return ::_fstat64(fd, status); }
bool is_regular(const FileStatus& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
int flush_file(int fd) { return ::_commit(fd); }
void remove_path(const std::string& path) { ::_wunlink(path_from_utf8(path).c_str()); }
#else
using FileStatus = struct stat;

int open_path(const std::filesystem::path& path, int flags, mode_t permissions = 0) {
  return ::open(path.c_str(), flags, permissions);
}
int close_file(int fd) { return ::close(fd); }
ssize_t read_some(int fd, std::uint8_t* bytes, std::size_t count) { return ::read(fd, bytes, count); }
ssize_t write_some(int fd, const std::uint8_t* bytes, std::size_t count) { return ::write(fd, bytes, count); }
int status_of(int fd, FileStatus* status) { return ::fstat(fd, status); }
bool is_regular(const FileStatus& status) { return S_ISREG(status.st_mode); }
int flush_file(int fd) { return ::fsync(fd); }
void remove_path(const std::string& path) { ::unlink(path.c_str()); }
#endif

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The path as the system takes it. A NUL byte would end the path early and name
// another file (an output path could name its own input), so it is refused.
std::filesystem::path system_path(const std::string& path) {
  const std::size_t nul = path.find('\0');
  if (nul != std::string::npos) {
    throw std::invalid_argument("the path '" + path.substr(0, nul) + "' is followed by a NUL byte and more text");
  }
  return path_from_utf8(path);
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close_file(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = write_some(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't write '" + path + "'");
    }
    written += static_cast<std::size_t>(count);
  }
}

// The service's own temporary names: ".lumaris-" and 16 lower-case hex digits, ".tmp".
bool is_own_temporary_name(const std::string& name) {
  constexpr std::string_view prefix = ".lumaris-";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() != prefix.size() + 16 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return std::all_of(name.begin() + prefix.size(), name.end() - suffix.size(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string temporary_name() {
  std::random_device entropy;
  std::uniform_int_distribution<std::uint64_t> digits;
  char name[40];
  std::snprintf(name, sizeof name, ".lumaris-%016llx.tmp", static_cast<unsigned long long>(digits(entropy)));
  return name;
}

std::string folder_failure(const std::filesystem::path& folder) {
  if (errno == ENOENT || errno == ENOTDIR) return "the folder '" + utf8_of(folder) + "' does not exist";
  return "can't create a file in '" + utf8_of(folder) + "'";
}

// A new, empty file in folder with a name of its own; it stays hidden by its
// leading dot until it is renamed.
std::pair<std::string, int> create_named_temporary_file(const std::filesystem::path& folder, mode_t permissions) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = utf8_of(folder / temporary_name());
    const int fd = open_path(system_path(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
    if (fd >= 0) return {path, fd};
    if (errno != EEXIST || attempt == 16) throw_errno(folder_failure(folder));
  }
}

#ifndef _WIN32
// Gives the unnamed file of fd a hidden name of its own in folder.
std::string link_unnamed_file(int fd, const std::filesystem::path& folder) {
  const std::string descriptor_path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0;; ++attempt) {
    const std::string path = (folder / temporary_name()).string();
    if (::linkat(AT_FDCWD, descriptor_path.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return path;
    if (errno != EEXIST || attempt == 16) throw_errno("can't name the new file in '" + folder.string() + "'");
  }
}

void sync_folder(const std::filesystem::path& folder) {
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}
#endif

std::filesystem::path folder_of(const std::string& path) {
  const std::filesystem::path folder = path_from_utf8(path).parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

#ifdef _WIN32
// Windows' stat has no file number and whole seconds only; the handle's
// information has both: the volume, the file's index on it and its write
// time in 100 ns ticks.
std::optional<FileStamp> stamp_of_handle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  const auto joined = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
  return FileStamp{
      info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
      static_cast<std::int64_t>(joined(info.nFileSizeHigh, info.nFileSizeLow)),
      static_cast<std::int64_t>(joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime)) * 100};
}

FileStamp stamp_of_open_file(int fd, const std::string& path, const FileStatus&) {
  const auto stamp = stamp_of_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
  if (!stamp) throw std::runtime_error("can't stat '" + path + "'");
  return *stamp;
}
#else
FileStamp stamp_of(const FileStatus& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

FileStamp stamp_of_open_file(int, const std::string&, const FileStatus& status) { return stamp_of(status); }
#endif

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
#ifdef _WIN32
  const HANDLE handle = ::CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const std::optional<FileStamp> stamp = stamp_of_handle(handle);
  if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  return stamp;
#else
  FileStatus status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return stamp_of(status);
#endif
}

std::vector<std::uint8_t> read_regular_file(const std::string& path) { return read_stamped_file(path).bytes; }

namespace {

// 1140850688 as "1,140,850,688".
std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

std::runtime_error over_limit(const std::string& path, std::uint64_t size, std::uint64_t max_bytes) {
  return std::runtime_error("'" + path + "' is " + grouped(size) + " bytes, over the limit of " + grouped(max_bytes) +
                            " bytes (FACE_MAX_INPUT_MB)");
}

}  // namespace

StampedContent read_stamped_file(const std::string& path, std::uint64_t max_bytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  FileDescriptor file(open_path(system_path(path), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) throw std::runtime_error("'" + path + "' does not exist");
    if (errno == EACCES) {
      // Windows refuses to open a folder as a file with the same error as a file it may not read.
      std::error_code error;
      if (std::filesystem::is_directory(system_path(path), error)) {
        throw std::runtime_error("'" + path + "' is not a regular file");
      }
      throw std::runtime_error("'" + path + "' can't be read: permission denied");
    }
    throw_errno("can't open '" + path + "'");
  }
  FileStatus status{};
  if (status_of(file.get(), &status) != 0) throw_errno("can't stat '" + path + "'");
  if (!is_regular(status)) throw std::runtime_error("'" + path + "' is not a regular file");
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > max_bytes) throw over_limit(path, size, max_bytes);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled > max_bytes) throw over_limit(path, filled, max_bytes);
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t count = read_some(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't read '" + path + "'");
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return {std::move(bytes), stamp_of_open_file(file.get(), path, status)};
}

void remove_stale_temporaries(const std::string& folder, std::chrono::seconds minimum_age) {
  std::error_code error;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator entries(path_from_utf8(folder), error), end; !error && entries != end;
       entries.increment(error)) {
    const std::filesystem::directory_entry& entry = *entries;
    if (!is_own_temporary_name(utf8_of(entry.path().filename()))) continue;
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error) || entry_error) continue;
    const auto modified = entry.last_write_time(entry_error);
    if (entry_error || now - modified < minimum_age) continue;
    std::filesystem::remove(entry.path(), entry_error);
  }
}

WholeFileWriter::WholeFileWriter(const std::string& path, Temporary temporary, mode_t permissions)
    : path_(path), folder_(folder_of(path)) {
  system_path(path);  // refuses a path with a NUL byte
  // Left by a kill between naming a temporary and renaming it, or by a write
  // through a named temporary.
  remove_stale_temporaries(utf8_of(folder_), kStaleTemporaryAge);
#ifndef _WIN32
  if (temporary == Temporary::unnamed_where_possible) {
    // An unnamed file vanishes by itself when the process dies before it is named.
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
    if (fd_ >= 0) return;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw_errno(folder_failure(folder_));
  }
#else
  static_cast<void>(temporary);
#endif
  std::tie(temporary_path_, fd_) = create_named_temporary_file(folder_, permissions);
}

WholeFileWriter::~WholeFileWriter() {
  if (fd_ >= 0) close_file(fd_);
  if (!temporary_path_.empty()) remove_path(temporary_path_);
}

void WholeFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) throw std::logic_error("'" + path_ + "' is already written");
  write_all(fd_, bytes, temporary_path_.empty() ? path_ : temporary_path_);
}

void WholeFileWriter::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) throw std::logic_error("'" + path_ + "' is already written");
  std::size_t written = 0;
  while (written < bytes.size()) {
    const std::int64_t count = base::write_at(fd_, bytes.data() + written, bytes.size() - written,
                                              static_cast<std::int64_t>(offset + written));
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't write '" + (temporary_path_.empty() ? path_ : temporary_path_) + "'");
    }
    written += static_cast<std::size_t>(count);
  }
}

void WholeFileWriter::commit() {
  if (fd_ < 0) throw std::logic_error("'" + path_ + "' is already written");
  const std::string& written = temporary_path_.empty() ? path_ : temporary_path_;
  if (flush_file(fd_) != 0) throw_errno("can't flush '" + written + "'");
#ifndef _WIN32
  if (temporary_path_.empty()) temporary_path_ = link_unnamed_file(fd_, folder_);
#endif
  const int fd = std::exchange(fd_, -1);
  if (close_file(fd) != 0) throw_errno("can't close '" + temporary_path_ + "'");
  replace_file(temporary_path_, path_);
  temporary_path_.clear();
}

void WholeFileWriter::commit_as(const std::string& path) {
  if (folder_of(path) != folder_) {
    throw std::invalid_argument("'" + path + "' is not in the folder '" + utf8_of(folder_) + "' being written to");
  }
  path_ = path;
  commit();
}

void replace_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
  if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "can't replace '" + to + "'");
  }
#else
  if (::rename(system_path(from).c_str(), system_path(to).c_str()) != 0) throw_errno("can't replace '" + to + "'");
  sync_folder(folder_of(to));
#endif
}

void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  WholeFileWriter file(path);
  file.write(bytes);
  file.commit();
}

void write_file_through_named_temporary(const std::string& path, std::span<const std::uint8_t> bytes) {
  WholeFileWriter file(path, WholeFileWriter::Temporary::named);
  file.write(bytes);
  file.commit();
}

}  // namespace base
