#include "media/image_header.hpp"

#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace media {

namespace {

constexpr long long kIntMax = std::numeric_limits<int>::max();

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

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

// The first image's directory, read over the bytes in memory; null when libtiff can't read it.
std::unique_ptr<TIFF, decltype(&TIFFClose)> open_tiff(MemoryFile& file) {
  // "m": no memory mapping, the callbacks above do the reading.
  return {TIFFClientOpen("image", "rm", &file, read_memory, write_nothing, seek_memory, close_nothing, memory_size,
                         map_nothing, unmap_nothing),
          &TIFFClose};
}

std::optional<cv::Size> tiff_size(std::span<const std::uint8_t> bytes) {
  MemoryFile file{bytes};
  const auto tiff = open_tiff(file);
  if (!tiff) return std::nullopt;
  std::uint32_t width = 0, height = 0;
  const bool known = TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) == 1 &&
                     TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) == 1;
  if (!known) return std::nullopt;
  return cv::Size(clamped(width), clamped(height));
}

long long little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return static_cast<long long>(value);
}

long long big_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return static_cast<long long>(value);
}

// BITMAPCOREHEADER (12 bytes) holds 16-bit dimensions; OpenCV reads every
// header of 36 bytes or more (OS/2's 64 included) as holding signed 32-bit ones
// (a negative height: rows stored top-down), and refuses the sizes between.
std::optional<cv::Size> bmp_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kInfoHeaderAt = 14;
  if (bytes.size() < kInfoHeaderAt + 4) return std::nullopt;
  const long long header_size = little_endian(bytes, kInfoHeaderAt, 4);
  if (header_size == 12 && bytes.size() >= 26) {
    return cv::Size(clamped(little_endian(bytes, 18, 2)), clamped(little_endian(bytes, 20, 2)));
  }
  if (header_size >= 36 && bytes.size() >= 26) {
    const auto width = static_cast<std::int32_t>(little_endian(bytes, 18, 4));
    const auto height = static_cast<std::int32_t>(little_endian(bytes, 22, 4));
    return cv::Size(clamped(width), clamped(height));
  }
  return std::nullopt;
}

// The first frame header's size, found as libjpeg finds it: segment after
// segment from the start-of-image marker, bytes between segments skipped, fill
// bytes before a marker taken as padding. Every SOFn counts (baseline,
// progressive, lossless, arithmetic), whatever its components' sampling factors;
// a scan or the end before one leaves the size unknown.
std::optional<cv::Size> jpeg_size(std::span<const std::uint8_t> bytes) {
  std::size_t at = 2;
  for (;;) {
    while (at < bytes.size() && bytes[at] != 0xFF) ++at;
    while (at < bytes.size() && bytes[at] == 0xFF) ++at;
    if (at >= bytes.size()) return std::nullopt;
    const std::uint8_t marker = bytes[at++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no segment follows
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if (at + 2 > bytes.size()) return std::nullopt;
    const auto length = static_cast<std::size_t>(big_endian(bytes, at, 2));
    const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      // Length, precision, height, width.
      if (length < 8 || at + 7 > bytes.size()) return std::nullopt;
      return cv::Size(clamped(big_endian(bytes, at + 5, 2)), clamped(big_endian(bytes, at + 3, 2)));
    }
    if (length < 2) return std::nullopt;
    at += length;
  }
}

// "P1" to "P6": the magic, then width and height as decimal numbers, with
// blanks and "#" comments to the end of a line between them.
std::optional<cv::Size> pnm_size(std::span<const std::uint8_t> bytes) {
  std::size_t at = 2;
  long long fields[2] = {0, 0};
  for (long long& field : fields) {
    for (;;) {
      while (at < bytes.size() && std::isspace(bytes[at]) != 0) ++at;
      if (at >= bytes.size() || bytes[at] != '#') break;
      while (at < bytes.size() && bytes[at] != '\n' && bytes[at] != '\r') ++at;
    }
    if (at >= bytes.size() || std::isdigit(bytes[at]) == 0) return std::nullopt;
    for (; at < bytes.size() && std::isdigit(bytes[at]) != 0; ++at) {
      field = std::min(kIntMax, field * 10 + (bytes[at] - '0'));
    }
  }
  return cv::Size(clamped(fields[0]), clamped(fields[1]));
}

// Sun raster: the magic, then 32-bit big-endian width and height.
std::optional<cv::Size> sun_raster_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12) return std::nullopt;
  return cv::Size(clamped(big_endian(bytes, 4, 4)), clamped(big_endian(bytes, 8, 4)));
}

// A decimal number at `at` (moved past it), held at INT_MAX; absent without a digit.
std::optional<long long> decimal(std::span<const std::uint8_t> bytes, std::size_t& at) {
  if (at >= bytes.size() || std::isdigit(bytes[at]) == 0) return std::nullopt;
  long long value = 0;
  for (; at < bytes.size() && std::isdigit(bytes[at]) != 0; ++at)
    value = std::min(kIntMax, value * 10 + (bytes[at] - '0'));
  return value;
}

void skip_blanks(std::span<const std::uint8_t> bytes, std::size_t& at) {
  while (at < bytes.size() && std::isspace(bytes[at]) != 0) ++at;
}

// PAM ("P7"): lines of a field name and its value up to ENDHDR. A name given
// twice, or in another case, counts at its largest value: whichever one the
// decoder takes, the size is no larger.
std::optional<cv::Size> pam_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHeaderLimit = 4096;
  std::optional<long long> width, height;
  std::size_t at = 2;
  for (std::size_t line = at; line < std::min(bytes.size(), kHeaderLimit); line = at) {
    while (at < bytes.size() && bytes[at] != '\n') ++at;
    std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(line),
                     bytes.begin() + static_cast<std::ptrdiff_t>(at));
    ++at;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    if (text.compare(start, 6, "ENDHDR") == 0) break;
    for (const auto& [name, field] : {std::pair{"WIDTH", &width}, std::pair{"HEIGHT", &height}}) {
      if (text.compare(start, std::strlen(name), name) != 0) continue;
      const std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      std::size_t value_at = start + std::strlen(name);
      skip_blanks(rest, value_at);
      const auto value = decimal(rest, value_at);
      if (!value) return std::nullopt;
      *field = std::max(field->value_or(0), *value);
    }
  }
  if (!width || !height) return std::nullopt;
  return cv::Size(clamped(*width), clamped(*height));
}

// Radiance HDR, read as OpenCV's reader does: the header in pieces of at most
// 127 bytes, each ending at a line's end, up to one that starts empty; then the
// size as "-Y <height> +X <width>", the only layout it takes.
std::optional<cv::Size> hdr_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kPiece = 127;
  std::size_t at = 0;
  const auto next_piece = [&]() -> std::optional<std::span<const std::uint8_t>> {
    if (at >= bytes.size()) return std::nullopt;
    const std::size_t start = at;
    while (at < bytes.size() && at - start < kPiece) {
      if (bytes[at++] == '\n') break;
    }
    return bytes.subspan(start, at - start);
  };
  if (!next_piece()) return std::nullopt;  // the "#?" line
  for (;;) {
    const auto piece = next_piece();
    if (!piece) return std::nullopt;
    if ((*piece)[0] == '\n' || (*piece)[0] == 0) break;
  }
  const auto line = next_piece();
  if (!line) return std::nullopt;
  std::size_t in = 0;
  const auto literal = [&](char a, char b) {
    if (in + 2 > line->size() || (*line)[in] != a || (*line)[in + 1] != b) return false;
    in += 2;
    skip_blanks(*line, in);
    return true;
  };
  if (!literal('-', 'Y')) return std::nullopt;
  const auto height = decimal(*line, in);
  skip_blanks(*line, in);
  if (!height || !literal('+', 'X')) return std::nullopt;
  const auto width = decimal(*line, in);
  if (!width) return std::nullopt;
  return cv::Size(clamped(*width), clamped(*height));
}

// A JPEG 2000 codestream: its SIZ segment, which must follow the start marker,
// gives the reference grid's end and the image's offset on it.
std::optional<cv::Size> j2k_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 24 || !starts_with_bytes(bytes, {0xFF, 0x4F, 0xFF, 0x51})) return std::nullopt;
  const long long width = big_endian(bytes, 8, 4) - big_endian(bytes, 16, 4);
  const long long height = big_endian(bytes, 12, 4) - big_endian(bytes, 20, 4);
  if (width <= 0 || height <= 0) return std::nullopt;
  return cv::Size(clamped(width), clamped(height));
}

// JP2: the codestream of the first contiguous-codestream box ("jp2c") among the
// top-level boxes.
std::optional<cv::Size> jp2_size(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t length = static_cast<std::uint64_t>(big_endian(bytes, at, 4));
    std::size_t header = 8;
    if (length == 1) {
      if (at + 16 > bytes.size()) return std::nullopt;
      length = static_cast<std::uint64_t>(big_endian(bytes, at + 8, 4)) << 32 |
               static_cast<std::uint64_t>(big_endian(bytes, at + 12, 4));
      header = 16;
    } else if (length == 0) {
      length = bytes.size() - at;  // the last box
    }
    if (length < header) return std::nullopt;
    if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), "jp2c")) {
      return j2k_size(bytes.subspan(at + header));
    }
    if (length > bytes.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(length);
  }
  return std::nullopt;
}

// OpenEXR: the header's attributes (name, type, size, value) up to an empty
// name; the data window is the image. A later attribute of the same name
// replaces an earlier one in OpenEXR's reader, so every data window counts at
// its largest.
std::optional<cv::Size> exr_size(std::span<const std::uint8_t> bytes) {
  std::size_t at = 8;  // the magic and the version field
  const auto text = [&]() -> std::optional<std::string> {
    const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size())), bytes.end(), 0);
    if (end == bytes.end()) return std::nullopt;
    std::string value(bytes.begin() + static_cast<std::ptrdiff_t>(at), end);
    at += value.size() + 1;
    return value;
  };
  std::optional<cv::Size> size;
  for (;;) {
    const auto name = text();
    if (!name) return std::nullopt;
    if (name->empty()) return size;
    const auto type = text();
    if (!type || at + 4 > bytes.size()) return std::nullopt;
    const auto value_size = static_cast<std::size_t>(little_endian(bytes, at, 4));
    at += 4;
    if (value_size > bytes.size() - at) return std::nullopt;
    if (*name == "dataWindow") {
      if (*type != "box2i" || value_size != 16) return std::nullopt;
      const auto corner = [&](std::size_t offset) {
        return static_cast<long long>(static_cast<std::int32_t>(little_endian(bytes, at + offset, 4)));
      };
      const long long width = corner(8) - corner(0) + 1, height = corner(12) - corner(4) + 1;
      if (width <= 0 || height <= 0) return std::nullopt;
      size = cv::Size(std::max(size ? size->width : 0, clamped(width)),
                      std::max(size ? size->height : 0, clamped(height)));
    }
    at += value_size;
  }
}

enum class Format { kNone, kJpeg, kPng, kTiff, kBmp, kWebp, kPnm, kPam, kSunRaster, kHdr, kJ2k, kJp2, kExr };

Format format_of(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, {0xFF, 0xD8})) return Format::kJpeg;
  if (starts_with_bytes(bytes, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return Format::kPng;
  if (starts_with_bytes(bytes, {'I', 'I', 42, 0}) || starts_with_bytes(bytes, {'M', 'M', 0, 42}) ||
      starts_with_bytes(bytes, {'I', 'I', 43, 0}) || starts_with_bytes(bytes, {'M', 'M', 0, 43})) {
    return Format::kTiff;
  }
  if (starts_with_bytes(bytes, {'B', 'M'})) return Format::kBmp;
  if (starts_with_bytes(bytes, {'R', 'I', 'F', 'F'}) && bytes.size() >= 12 &&
      std::equal(bytes.begin() + 8, bytes.begin() + 12, "WEBP")) {
    return Format::kWebp;
  }
  // PNM P1 to P6 and PFM ("PF", "Pf") give their size alike.
  if (bytes.size() >= 2 && bytes[0] == 'P' &&
      ((bytes[1] >= '1' && bytes[1] <= '6') || bytes[1] == 'F' || bytes[1] == 'f')) {
    return Format::kPnm;
  }
  if (starts_with_bytes(bytes, {'P', '7'})) return Format::kPam;
  if (starts_with_bytes(bytes, {'#', '?'})) return Format::kHdr;
  if (starts_with_bytes(bytes, {0xFF, 0x4F, 0xFF, 0x51})) return Format::kJ2k;
  if (starts_with_bytes(bytes, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A})) return Format::kJp2;
  if (starts_with_bytes(bytes, {0x76, 0x2F, 0x31, 0x01})) return Format::kExr;
  if (starts_with_bytes(bytes, {0x59, 0xA6, 0x6A, 0x95})) return Format::kSunRaster;
  return Format::kNone;
}

}  // namespace

bool is_tiff_without_alpha(std::span<const std::uint8_t> bytes) {
  if (format_of(bytes) != Format::kTiff) return false;
  MemoryFile file{bytes};
  const auto tiff = open_tiff(file);
  std::uint16_t extra_samples = 0;
  std::uint16_t* kinds = nullptr;
  return tiff && TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_samples, &kinds) == 1 &&
         extra_samples == 0;
}

bool is_dicom(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 132 && std::equal(bytes.begin() + 128, bytes.begin() + 132, "DICM");
}

bool has_size_reader(std::span<const std::uint8_t> bytes) { return format_of(bytes) != Format::kNone; }

std::size_t jpeg_scan_count(std::span<const std::uint8_t> bytes) {
  if (format_of(bytes) != Format::kJpeg) return 0;
  std::size_t scans = 0;
  std::size_t at = 2;
  for (;;) {
    // Between segments, and inside a scan's entropy-coded data, everything up to
    // a marker is passed over: stuffed bytes (0xFF 0x00) and restart markers too.
    while (at < bytes.size() && bytes[at] != 0xFF) ++at;
    while (at < bytes.size() && bytes[at] == 0xFF) ++at;
    if (at >= bytes.size()) return scans;
    const std::uint8_t marker = bytes[at++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8 || marker == 0xD9 || at + 2 > bytes.size()) return scans;
    const auto length = static_cast<std::size_t>(big_endian(bytes, at, 2));
    if (length < 2) return scans;
    if (marker == 0xDA) ++scans;
    at += length;
  }
}

std::optional<cv::Size> declared_image_size(std::span<const std::uint8_t> bytes) {
  switch (format_of(bytes)) {
    case Format::kJpeg:
      return jpeg_size(bytes);
    case Format::kPng:
      return png_size(bytes);
    case Format::kTiff:
      return tiff_size(bytes);
    case Format::kBmp:
      return bmp_size(bytes);
    case Format::kWebp: {
      int width = 0, height = 0;
      if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) != 0) return cv::Size(width, height);
      return std::nullopt;
    }
    case Format::kPnm:
      return pnm_size(bytes);
    case Format::kPam:
      return pam_size(bytes);
    case Format::kSunRaster:
      return sun_raster_size(bytes);
    case Format::kHdr:
      return hdr_size(bytes);
    case Format::kJ2k:
      return j2k_size(bytes);
    case Format::kJp2:
      return jp2_size(bytes);
    case Format::kExr:
      return exr_size(bytes);
    case Format::kNone:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace media
