#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Whole-file access for the image files that clients name: any path the file
// system takes, non-ASCII included; nothing passes through a C++ stream.
namespace face {

// The whole content of the regular file at path. Anything else (a FIFO, a
// device, a folder) is refused before it is read: such a read could block
// forever or never end. A path holding a NUL byte is refused too.
std::vector<std::uint8_t> read_regular_file(const std::string& path);

// Replaces the file at path with bytes in one step: readers see the old file or
// the new one, never a part; on failure the target is left as it was and no
// temporary file stays behind. The bytes go to an unnamed file in the target's
// folder (O_TMPFILE), flushed to disk, which is then named and renamed over the
// target, so that a process killed at any moment leaves no partial file. Where
// the file system has no unnamed files, a hidden named temporary is used; either
// way the service's stale temporaries in that folder are removed first.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The same through a hidden named temporary, for file systems without unnamed
// files: a kill during the write leaves that temporary, which a later write's
// clean-up removes. Used by write_file_atomically where it must be; callable
// alone so that its behaviour can be checked on any file system.
void write_file_through_named_temporary(const std::string& path, const std::vector<std::uint8_t>& bytes);

// How old a temporary of the service must be before a later write removes it:
// older than any write in progress.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

// Removes the service's own temporary files (".lumaris-<16 hex digits>.tmp")
// last modified at least minimum_age ago from folder; nothing else is touched,
// and a folder that can't be listed is left alone.
void remove_stale_temporaries(const std::string& folder, std::chrono::seconds minimum_age);

}  // namespace face
