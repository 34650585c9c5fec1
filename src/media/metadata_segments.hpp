#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// Where JPEG, PNG and WebP files hold each kind of metadata, so that one kind
// can be read apart from the others when exiv2 refuses the file as a whole.
namespace media {

enum class MetadataKind { kExif, kIccProfile, kXmp };

// The file with the segments (JPEG) or chunks (PNG, WebP) of the given kind
// kept and every other metadata segment or chunk left out; the image's own
// segments stay. Absent for other formats and for a layout that can't be
// walked.
std::optional<std::vector<std::uint8_t>> keeping_only(std::span<const std::uint8_t> bytes, MetadataKind kind);

}  // namespace media
