#include "media/metadata_segments.hpp"

#include <algorithm>
#include <string_view>

namespace media {

namespace {

using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                     [](char a, auto b) { return static_cast<std::uint8_t>(a) == b; });
}

std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

std::uint32_t little_endian(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

void append(Bytes& to, std::span<const std::uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The XMP identifiers are namespace URIs: held without their scheme, so that
// the program holds no address.
bool is_xmp_identifier(std::span<const std::uint8_t> payload) {
  constexpr std::string_view kScheme = "http://"sv;
  if (!starts_with(payload, kScheme)) return false;
  const auto rest = payload.subspan(kScheme.size());
  return starts_with(rest, "ns.adobe.com/xap/1.0/\0"sv) || starts_with(rest, "ns.adobe.com/xmp/extension/\0"sv);
}

// JPEG: EXIF and XMP (its main packet and extended parts) in APP1, the profile
// in APP2 chunks.
std::optional<MetadataKind> jpeg_kind(std::uint8_t marker, std::span<const std::uint8_t> payload) {
  if (marker == 0xE1 && starts_with(payload, "Exif\0"sv)) return MetadataKind::kExif;
  if (marker == 0xE1 && is_xmp_identifier(payload)) return MetadataKind::kXmp;
  if (marker == 0xE2 && starts_with(payload, "ICC_PROFILE\0"sv)) return MetadataKind::kIccProfile;
  return std::nullopt;
}

// The segments before the first scan, each as its marker, its bytes and its
// payload; false for a layout that can't be walked. `visit` returns false to stop.
template <typename Visit>
bool walk_jpeg(std::span<const std::uint8_t> bytes, Visit visit) {
  if (!starts_with(bytes, "\xFF\xD8"sv)) return false;
  std::size_t at = 2;
  while (at + 2 <= bytes.size()) {
    if (bytes[at] != 0xFF) return false;
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // a fill byte
      ++at;
      continue;
    }
    if (marker == 0xDA) {
      visit(marker, bytes.subspan(at), std::span<const std::uint8_t>{});
      return true;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {  // no length follows
      if (!visit(marker, bytes.subspan(at, 2), std::span<const std::uint8_t>{})) return true;
      at += 2;
      continue;
    }
    if (at + 4 > bytes.size()) return false;
    const std::size_t length = big_endian(bytes, at + 2, 2);
    if (length < 2 || at + 2 + length > bytes.size()) return false;
    if (!visit(marker, bytes.subspan(at, 2 + length), bytes.subspan(at + 4, length - 2))) return true;
    at += 2 + length;
  }
  return false;
}

std::optional<Bytes> jpeg_keeping_only(std::span<const std::uint8_t> bytes, MetadataKind kind) {
  Bytes kept(bytes.begin(), bytes.begin() + std::min<std::size_t>(2, bytes.size()));
  bool scan_reached = false;
  const bool walked = walk_jpeg(bytes, [&](std::uint8_t marker, auto whole, auto payload) {
    scan_reached = marker == 0xDA;
    // APP1 to APP15 and comments are metadata; APP0 (JFIF) describes the pixels.
    const bool metadata = (marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE;
    if (!metadata || jpeg_kind(marker, payload) == kind) append(kept, whole);
    return true;
  });
  if (!walked || !scan_reached) return std::nullopt;
  return kept;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n"sv;

// PNG: eXIf, iCCP, and the text chunks whose keyword names one of the kinds.
std::optional<MetadataKind> png_kind(std::span<const std::uint8_t> type, std::span<const std::uint8_t> data) {
  if (starts_with(type, "eXIf"sv)) return MetadataKind::kExif;
  if (starts_with(type, "iCCP"sv)) return MetadataKind::kIccProfile;
  if (!starts_with(type, "tEXt"sv) && !starts_with(type, "zTXt"sv) && !starts_with(type, "iTXt"sv)) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> keyword(data.begin(), std::find(data.begin(), data.end(), 0));
  const auto is = [&](std::string_view name) { return keyword.size() == name.size() && starts_with(keyword, name); };
  if (is("XML:com.adobe.xmp") || is("Raw profile type xmp")) return MetadataKind::kXmp;
  if (is("Raw profile type exif") || is("Raw profile type APP1")) return MetadataKind::kExif;
  if (is("Raw profile type icc") || is("Raw profile type icm")) return MetadataKind::kIccProfile;
  return std::nullopt;
}

// Each chunk as its type, its data and its bytes, up to IEND; false for a
// layout that can't be walked.
template <typename Visit>
bool walk_png(std::span<const std::uint8_t> bytes, Visit visit) {
  if (!starts_with(bytes, kPngSignature)) return false;
  std::size_t at = kPngSignature.size();
  while (at + 12 <= bytes.size()) {
    const std::size_t length = big_endian(bytes, at, 4);
    if (length > bytes.size() - at - 12) return false;
    const auto type = bytes.subspan(at + 4, 4);
    if (!visit(type, bytes.subspan(at + 8, length), bytes.subspan(at, 12 + length))) return true;
    if (starts_with(type, "IEND"sv)) return true;
    at += 12 + length;
  }
  return false;
}

std::optional<Bytes> png_keeping_only(std::span<const std::uint8_t> bytes, MetadataKind kind) {
  Bytes kept(kPngSignature.begin(), kPngSignature.end());
  const bool walked = walk_png(bytes, [&](auto type, auto data, auto whole) {
    const bool ancillary = (type[0] & 0x20) != 0;  // a lower-case first letter
    if (!ancillary || png_kind(type, data) == kind) append(kept, whole);
    return true;
  });
  if (!walked) return std::nullopt;
  return kept;
}

bool is_webp(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 12 && starts_with(bytes, "RIFF"sv) && starts_with(bytes.subspan(8), "WEBP"sv);
}

std::optional<MetadataKind> webp_kind(std::span<const std::uint8_t> fourcc) {
  if (starts_with(fourcc, "EXIF"sv)) return MetadataKind::kExif;
  if (starts_with(fourcc, "ICCP"sv)) return MetadataKind::kIccProfile;
  if (starts_with(fourcc, "XMP "sv)) return MetadataKind::kXmp;
  return std::nullopt;
}

// Each chunk after the RIFF header as its FourCC, its data and its bytes
// (padding included); false for a layout that can't be walked.
template <typename Visit>
bool walk_webp(std::span<const std::uint8_t> bytes, Visit visit) {
  if (!is_webp(bytes)) return false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::size_t length = little_endian(bytes, at + 4, 4);
    if (length > bytes.size() - at - 8) return false;
    const std::size_t padded = std::min(bytes.size() - at - 8, length + (length & 1));
    if (!visit(bytes.subspan(at, 4), bytes.subspan(at + 8, length), bytes.subspan(at, 8 + padded))) return true;
    at += 8 + padded;
  }
  return at == bytes.size();
}

std::optional<Bytes> webp_keeping_only(std::span<const std::uint8_t> bytes, MetadataKind kind) {
  Bytes kept(bytes.begin(), bytes.begin() + 12);
  const bool walked = walk_webp(bytes, [&](auto fourcc, auto, auto whole) {
    const bool image = starts_with(fourcc, "VP8"sv) || starts_with(fourcc, "ALPH"sv) || starts_with(fourcc, "AN"sv);
    if (image || webp_kind(fourcc) == kind) append(kept, whole);
    return true;
  });
  if (!walked) return std::nullopt;
  const auto riff_size = static_cast<std::uint32_t>(kept.size() - 8);
  for (int i = 0; i < 4; ++i) kept[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riff_size >> (8 * i));
  return kept;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> keeping_only(std::span<const std::uint8_t> bytes, MetadataKind kind) {
  if (starts_with(bytes, "\xFF\xD8"sv)) return jpeg_keeping_only(bytes, kind);
  if (starts_with(bytes, kPngSignature)) return png_keeping_only(bytes, kind);
  if (is_webp(bytes)) return webp_keeping_only(bytes, kind);
  return std::nullopt;
}

}  // namespace media
