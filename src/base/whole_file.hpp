#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Whole-file access for the files that clients name and the models the service
// downloads: any path the file system takes, non-ASCII included; nothing passes
// through a C++ stream.
namespace base {

// One version of a file: its device, inode, size and modification time. A file
// replaced, removed or written again has another stamp, to the resolution of the
// file system's clock.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file that path names now, from one stat; absent when it names
// nothing that can be stat'ed.
std::optional<FileStamp> file_stamp(const std::string& path);

// A file's whole content and the stamp of the version that was read.
struct StampedContent {
  std::vector<std::uint8_t> bytes;
  FileStamp stamp;
};

// The whole content of the regular file at path. Anything else (a FIFO, a
// device, a folder) is refused before it is read: such a read could block
// forever or never end. A path holding a NUL byte is refused too, and so is a
// file of more than max_bytes, before it is read (and one that grows past it
// while it is read).
StampedContent read_stamped_file(const std::string& path,
                                 std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
std::vector<std::uint8_t> read_regular_file(const std::string& path);

// Writes a whole file in pieces and then replaces the file at path with it in
// one step: readers see the old file or the new one, never a part; a writer
// destroyed before commit leaves the target as it was and no temporary behind.
// The pieces go to an unnamed file in the target's folder (O_TMPFILE), flushed
// to disk, which is then named and renamed over the target, so that a process
// killed at any moment leaves no partial file. Where the file system has no
// unnamed files, a hidden named temporary is used (always on Windows, where it
// is moved over the target with MoveFileExW and MOVEFILE_WRITE_THROUGH); either
// way the service's stale temporaries in that folder are removed first.
class WholeFileWriter {
 public:
  enum class Temporary {
    unnamed_where_possible,
    // A hidden named temporary on any file system: a kill during the write leaves
    // it, for a later write's clean-up.
    named,
  };

  // Throws when the folder does not exist or takes no new file. The file gets
  // permissions, less the umask.
  explicit WholeFileWriter(const std::string& path, Temporary temporary = Temporary::unnamed_where_possible,
                           mode_t permissions = 0666);
  WholeFileWriter(const WholeFileWriter&) = delete;
  WholeFileWriter& operator=(const WholeFileWriter&) = delete;
  ~WholeFileWriter();

  void write(std::span<const std::uint8_t> bytes);
  // Writes bytes at offset of the file, for formats whose writers go back to
  // fill in sizes (MP4's boxes); the file grows as needed. write() goes on where
  // the last write() ended.
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Flushes the file to disk and puts it in the target's place.
  void commit();
  // The same with another target in the same folder, for a file whose name is
  // known only once it is written (a digest of its content).
  void commit_as(const std::string& path);

 private:
  std::string path_;
  std::filesystem::path folder_;
  std::string temporary_path_;  // empty while the file is unnamed
  int fd_ = -1;
};

// Renames the complete file at from over to in one step (both in one file
// system) and flushes the new entry of to's folder to disk.
void replace_file(const std::string& from, const std::string& to);

// The whole of bytes written to path through a WholeFileWriter.
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes);
// The same through a hidden named temporary, so that its behaviour can be checked
// on any file system.
void write_file_through_named_temporary(const std::string& path, std::span<const std::uint8_t> bytes);

// How old a temporary of the service must be before a later write removes it:
// older than any write in progress.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes the service's own temporary files (".lumaris-<16 hex digits>.tmp")
// last modified at least minimum_age ago from folder; nothing else is touched,
// and a folder that can't be listed is left alone.
void remove_stale_temporaries(const std::string& folder, std::chrono::seconds minimum_age);

}  // namespace base
