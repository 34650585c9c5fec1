#pragma once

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
// temporary file stays behind.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace face
