#include "media/image_header.hpp"

#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace media {

namespace {

constexpr long long kIntMax = std::numeric_limits<int>::max();

// A declared dimension as an int, larger ones held at INT_MAX: still over any limit.
int clamped(long long value) { return static_cast<int>(std::min(kIntMax, std::llabs(value))); }

std::optional<cv::Size> png_size(std::span<const std::uint8_t> bytes) {
  png_image header{};
  header.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&header, bytes.data(), bytes.size()) == 0) return std::nullopt;
  const cv::Size size(clamped(header.width), clamped(header.height));
  png_image_free(&header);
  return size;
}

// libtiff reads the header through these callbacks over the bytes in memory.
struct MemoryFile {
  std::span<const std::uint8_t> bytes;
  toff_t at = 0;
};

tmsize_t read_memory(thandle_t handle, void* buffer, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t left = file->at < file->bytes.size() ? file->bytes.size() - file->at : 0;
  const auto count = static_cast<toff_t>(std::min<tmsize_t>(size, static_cast<tmsize_t>(left)));
  std::memcpy(buffer, file->bytes.data() + file->at, count);
  file->at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
  file->at = base + offset;
  return file->at;
}
int close_nothing(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
int map_nothing(thandle_t, void**, toff_t*) { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) {}

std::optional<cv::Size> tiff_size(std::span<const std::uint8_t> bytes) {
  MemoryFile file{bytes};
  // "m": no memory mapping, the callbacks above do the reading.
  TIFF* tiff = TIFFClientOpen("image", "rm", &file, read_memory, write_nothing, seek_memory, close_nothing, memory_size,
                              map_nothing, unmap_nothing);
  if (tiff == nullptr) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  const bool known =
      TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 1 && TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 1;
  TIFFClose(tiff);
  if (!known) return std::nullopt;
  return cv::Size(clamped(width), clamped(height));
}

long long little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return static_cast<long long>(value);
}

// BITMAPCOREHEADER (12 bytes) holds 16-bit dimensions, the later headers signed
// 32-bit ones (a negative height: rows stored top-down).
std::optional<cv::Size> bmp_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kInfoHeaderAt = 14;
  if (bytes.size() < kInfoHeaderAt + 4) return std::nullopt;
  const long long header_size = little_endian(bytes, kInfoHeaderAt, 4);
  if (header_size == 12 && bytes.size() >= 26) {
    return cv::Size(clamped(little_endian(bytes, 18, 2)), clamped(little_endian(bytes, 20, 2)));
  }
  if (header_size >= 40 && bytes.size() >= 26) {
    const auto width = static_cast<std::int32_t>(little_endian(bytes, 18, 4));
    const auto height = static_cast<std::int32_t>(little_endian(bytes, 22, 4));
    return cv::Size(clamped(width), clamped(height));
  }
  return std::nullopt;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

std::optional<cv::Size> declared_image_size(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return png_size(bytes);
  if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42}) ||
      starts_with(bytes, {'I', 'I', 43, 0}) || starts_with(bytes, {'M', 'M', 0, 43})) {
    return tiff_size(bytes);
  }
  if (starts_with(bytes, {'B', 'M'})) return bmp_size(bytes);
  int width = 0, height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) != 0) return cv::Size(width, height);
  return std::nullopt;
}

}  // namespace media
