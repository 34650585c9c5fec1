#include "media/image_metadata.hpp"

#include <webp/mux.h>
#include <zlib.h>

#include <cstring>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "base/log.hpp"
#include "media/metadata_segments.hpp"

namespace media {

namespace {

// Exiv2 reports through a process-wide handler (stderr by default, which the
// service has not): its messages go to the log at debug, since what they cost
// is logged once as the kind left out, and the last one on each thread is kept
// as the cause of an exiv2 error without a message of its own. Its XMP toolkit
// must be initialised once before threads use it.
thread_local std::string last_exiv2_message;

void prepare_exiv2() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    Exiv2::LogMsg::setHandler([](int, const char* message) {
      std::string_view text(message);
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      last_exiv2_message = text;
      base::log().debug("exiv2: {}", text);
    });
    Exiv2::XmpParser::initialize();
  });
}

std::string cause_of(const std::exception& error) {
  if (*error.what() != '\0') return error.what();
  const auto* exiv2 = dynamic_cast<const Exiv2::AnyError*>(&error);
  std::string cause = exiv2 != nullptr ? "exiv2 error " + std::to_string(exiv2->code()) : "an error without a message";
  return last_exiv2_message.empty() ? cause : cause + ": " + last_exiv2_message;
}

constexpr MetadataKind kKinds[] = {MetadataKind::kExif, MetadataKind::kIccProfile, MetadataKind::kXmp};

const char* name_of(MetadataKind kind) {
  switch (kind) {
    case MetadataKind::kExif:
      return "EXIF";
    case MetadataKind::kIccProfile:
      return "ICC profile";
    case MetadataKind::kXmp:
      return "XMP";
  }
  return "metadata";
}

bool holds(const ImageMetadata& metadata, MetadataKind kind) {
  switch (kind) {
    case MetadataKind::kExif:
      return !metadata.exif.empty();
    case MetadataKind::kIccProfile:
      return !metadata.icc_profile.empty();
    case MetadataKind::kXmp:
      return !metadata.xmp_packet.empty();
  }
  return false;
}

// The kind from `from` into `into`; the orientation comes with the EXIF.
void take(ImageMetadata& into, const ImageMetadata& from, MetadataKind kind) {
  switch (kind) {
    case MetadataKind::kExif:
      into.orientation = from.orientation;
      into.exif = from.exif;
      return;
    case MetadataKind::kIccProfile:
      into.icc_profile = from.icc_profile;
      return;
    case MetadataKind::kXmp:
      into.xmp_packet = from.xmp_packet;
      return;
  }
}

// The tags of a TIFF file's first directory that describe its pixel data: they
// belong to the file the encoder writes, not to the image's metadata.
constexpr const char* kPixelDataTags[] = {
    "Exif.Image.NewSubfileType",
    "Exif.Image.SubfileType",
    "Exif.Image.ImageWidth",
    "Exif.Image.ImageLength",
    "Exif.Image.BitsPerSample",
    "Exif.Image.Compression",
    "Exif.Image.PhotometricInterpretation",
    "Exif.Image.FillOrder",
    "Exif.Image.StripOffsets",
    "Exif.Image.SamplesPerPixel",
    "Exif.Image.RowsPerStrip",
    "Exif.Image.StripByteCounts",
    "Exif.Image.PlanarConfiguration",
    "Exif.Image.Predictor",
    "Exif.Image.ColorMap",
    "Exif.Image.TileWidth",
    "Exif.Image.TileLength",
    "Exif.Image.TileOffsets",
    "Exif.Image.TileByteCounts",
    "Exif.Image.ExtraSamples",
    "Exif.Image.SampleFormat",
};

void erase_pixel_data_tags(Exiv2::ExifData& exif) {
  for (const char* key : kPixelDataTags) {
    for (auto tag = exif.findKey(Exiv2::ExifKey(key)); tag != exif.end(); tag = exif.findKey(Exiv2::ExifKey(key))) {
      exif.erase(tag);
    }
  }
}

int orientation_of(const Exiv2::ExifData& exif) {
  const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (tag == exif.end() || tag->count() == 0) return 1;
  const long value = tag->toLong();
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

std::vector<std::uint8_t> bytes_of(Exiv2::BasicIo& io) {
  io.open();
  io.seek(0, Exiv2::BasicIo::beg);
  const Exiv2::DataBuf data = io.read(io.size());
  io.close();
  return {data.pData_, data.pData_ + data.size_};
}

// Exiv2 for JPEG and TIFF, whose writers keep all three.
std::vector<std::uint8_t> with_exiv2_metadata(const std::vector<std::uint8_t>& encoded, const ImageMetadata& metadata) {
  const auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  if (!metadata.exif.empty()) {
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, metadata.exif.data(), static_cast<std::uint32_t>(metadata.exif.size()));
    image->setExifData(exif);
  }
  if (!metadata.icc_profile.empty()) {
    Exiv2::DataBuf profile(metadata.icc_profile.data(), static_cast<long>(metadata.icc_profile.size()));
    image->setIccProfile(profile, false);
  }
  if (!metadata.xmp_packet.empty()) {
    image->setXmpPacket(metadata.xmp_packet);
    image->writeXmpFromPacket(true);
  }
  image->writeMetadata();
  return bytes_of(image->io());
}

// Exiv2 for a PNG's XMP (an iTXt chunk).
std::vector<std::uint8_t> with_exiv2_xmp(const std::vector<std::uint8_t>& png, const std::string& xmp_packet) {
  const auto image = Exiv2::ImageFactory::open(png.data(), static_cast<long>(png.size()));
  image->readMetadata();
  image->setXmpPacket(xmp_packet);
  image->writeXmpFromPacket(true);
  image->writeMetadata();
  return bytes_of(image->io());
}

void append(std::vector<std::uint8_t>& bytes, const void* data, std::size_t size) {
  const std::size_t end = bytes.size();
  bytes.resize(end + size);
  std::memcpy(bytes.data() + end, data, size);
}

void append_big_endian(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  const std::uint8_t big_endian[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  append(bytes, big_endian, sizeof big_endian);
}

// A PNG chunk: data length, type, data, and the CRC of type and data.
std::vector<std::uint8_t> png_chunk(const char (&type)[5], const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  chunk.reserve(4 + 4 + data.size() + 4);
  append_big_endian(chunk, static_cast<std::uint32_t>(data.size()));
  append(chunk, type, 4);
  append(chunk, data.data(), data.size());
  append_big_endian(chunk, static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  return chunk;
}

// iCCP data: a profile name, its NUL, compression method 0 (deflate), the
// compressed profile.
std::vector<std::uint8_t> png_icc_profile_data(const std::vector<std::uint8_t>& profile) {
  constexpr char kName[] = "ICC profile";
  uLongf compressed_size = compressBound(static_cast<uLong>(profile.size()));
  std::vector<std::uint8_t> data(sizeof kName + 1 + compressed_size);
  std::memcpy(data.data(), kName, sizeof kName);
  data[sizeof kName] = 0;
  if (compress2(data.data() + sizeof kName + 1, &compressed_size, profile.data(), static_cast<uLong>(profile.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("the ICC profile of " + std::to_string(profile.size()) + " bytes can't be compressed");
  }
  data.resize(sizeof kName + 1 + compressed_size);
  return data;
}

// The PNG with its EXIF in an eXIf chunk (which viewers read, unlike exiv2's
// text chunk) and its profile in an iCCP chunk (exiv2 0.27 leaves out the name
// that chunk must have), right after the IHDR chunk: before the image data, as
// the format wants.
std::vector<std::uint8_t> with_png_chunks(const std::vector<std::uint8_t>& png, const ImageMetadata& metadata) {
  constexpr std::size_t kHeaderEnd = 8 + 4 + 4 + 13 + 4;  // signature, then IHDR: length, type, 13 bytes, CRC
  if (png.size() < kHeaderEnd || std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    throw std::runtime_error("the encoded PNG does not start with its header chunk");
  }
  std::vector<std::uint8_t> result(png.begin(), png.begin() + kHeaderEnd);
  if (!metadata.icc_profile.empty()) {
    const std::vector<std::uint8_t> chunk = png_chunk("iCCP", png_icc_profile_data(metadata.icc_profile));
    append(result, chunk.data(), chunk.size());
  }
  if (!metadata.exif.empty()) {
    const std::vector<std::uint8_t> chunk = png_chunk("eXIf", metadata.exif);
    append(result, chunk.data(), chunk.size());
  }
  append(result, png.data() + kHeaderEnd, png.size() - kHeaderEnd);
  return result;
}

// WebP through libwebp's own muxer: exiv2 0.27 writes a WebP's ICC profile
// under a wrong chunk name.
std::vector<std::uint8_t> with_webp_metadata(const std::vector<std::uint8_t>& webp, const ImageMetadata& metadata) {
  const WebPData image{webp.data(), webp.size()};
  const std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&image, 0), &WebPMuxDelete);
  if (!mux) throw std::runtime_error("the encoded WebP image can't be read by the WebP muxer");
  auto set_chunk = [&](const char* name, const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const WebPData chunk{data, size};
    if (WebPMuxSetChunk(mux.get(), name, &chunk, 0) != WEBP_MUX_OK) {
      throw std::runtime_error(std::string("the WebP muxer refused the ") + name + " chunk of " + std::to_string(size) +
                               " bytes");
    }
  };
  set_chunk("ICCP", metadata.icc_profile.data(), metadata.icc_profile.size());
  set_chunk("EXIF", metadata.exif.data(), metadata.exif.size());
  // The muxer takes any bytes: the packet is held to what exiv2 writes into the other formats.
  if (Exiv2::XmpData parsed;
      !metadata.xmp_packet.empty() && Exiv2::XmpParser::decode(parsed, metadata.xmp_packet) != 0) {
    throw std::runtime_error("the XMP packet can't be parsed: " + last_exiv2_message);
  }
  set_chunk("XMP ", reinterpret_cast<const std::uint8_t*>(metadata.xmp_packet.data()), metadata.xmp_packet.size());
  WebPData assembled{};
  const WebPMuxError assembling = WebPMuxAssemble(mux.get(), &assembled);
  const std::unique_ptr<WebPData, decltype(&WebPDataClear)> owned(&assembled, &WebPDataClear);
  if (assembling != WEBP_MUX_OK) {
    throw std::runtime_error("the WebP muxer can't assemble the image (error " + std::to_string(assembling) + ")");
  }
  return {assembled.bytes, assembled.bytes + assembled.size};
}

// Exiv2's type of the bytes; none for bytes it refuses to tell.
int type_of(const std::vector<std::uint8_t>& bytes) {
  try {
    return Exiv2::ImageFactory::getType(bytes.data(), static_cast<long>(bytes.size()));
  } catch (const Exiv2::AnyError&) {
    return Exiv2::ImageType::none;
  }
}

// What exiv2 reads from the bytes into `metadata`; throws when it refuses them.
void read_with_exiv2(const std::vector<std::uint8_t>& bytes, ImageMetadata& metadata) {
  last_exiv2_message.clear();
  const auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  metadata.orientation = orientation_of(exif);
  // The thumbnail would still show the faces before the swap.
  Exiv2::ExifThumb(exif).erase();
  erase_pixel_data_tags(exif);
  metadata.xmp_packet = image->xmpPacket();
  // A TIFF holds its packet and profile as tags, which are kinds of their own.
  // Exiv2 drops a packet that does not parse: the writer judges it instead,
  // as it does in the other formats.
  if (const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.XMLPacket")); tag != exif.end()) {
    if (metadata.xmp_packet.empty()) {
      metadata.xmp_packet.resize(static_cast<std::size_t>(tag->size()));
      tag->copy(reinterpret_cast<Exiv2::byte*>(metadata.xmp_packet.data()), Exiv2::littleEndian);
    }
    exif.erase(tag);
  }
  if (const auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.InterColorProfile")); tag != exif.end()) {
    exif.erase(tag);
  }
  if (!exif.empty()) {
    const Exiv2::ByteOrder order =
        image->byteOrder() == Exiv2::invalidByteOrder ? Exiv2::littleEndian : image->byteOrder();
    Exiv2::Blob encoded;
    Exiv2::ExifParser::encode(encoded, order, exif);
    metadata.exif.assign(encoded.begin(), encoded.end());
  }
  if (image->iccProfileDefined()) {
    const Exiv2::DataBuf* profile = image->iccProfile();
    metadata.icc_profile.assign(profile->pData_, profile->pData_ + profile->size_);
  }
}

std::vector<std::uint8_t> with_metadata_in(int type, const std::vector<std::uint8_t>& encoded,
                                           const ImageMetadata& metadata) {
  last_exiv2_message.clear();
  if (type == Exiv2::ImageType::png) {
    return with_png_chunks(metadata.xmp_packet.empty() ? encoded : with_exiv2_xmp(encoded, metadata.xmp_packet),
                           metadata);
  }
  if (type == Exiv2::ImageType::webp) return with_webp_metadata(encoded, metadata);
  return with_exiv2_metadata(encoded, metadata);
}

// Returns when the encoded output itself can be read, so that the failure was
// one of the metadata's kinds; throws the failure otherwise.
void require_readable(int type, const std::vector<std::uint8_t>& encoded, const std::exception& failure) {
  const std::string cause = cause_of(failure);
  try {
    with_metadata_in(type, encoded, {});
  } catch (const std::exception&) {
    throw std::runtime_error("the input's metadata can't be written into the output: " + cause);
  }
}

}  // namespace

ImageMetadata read_image_metadata(const std::vector<std::uint8_t>& bytes) {
  prepare_exiv2();
  const int type = type_of(bytes);
  if (type == Exiv2::ImageType::none) return {};
  ImageMetadata metadata{.decoded_upright = type == Exiv2::ImageType::tiff};
  std::string cause;
  try {
    read_with_exiv2(bytes, metadata);
    return metadata;
  } catch (const std::exception& error) {
    // Exiv2's own errors and the standard ones its parsers let through on damaged data.
    cause = cause_of(error);
  }
  // One damaged kind makes exiv2 refuse the whole file: each kind is read
  // again from a copy that holds it alone, and one that still fails costs
  // only itself.
  ImageMetadata kept{.decoded_upright = metadata.decoded_upright};
  for (const MetadataKind kind : kKinds) {
    const auto alone = keeping_only(bytes, kind);
    if (!alone) {
      base::log().warn("the image's metadata can't be read and is left out: {}", cause);
      break;
    }
    try {
      ImageMetadata read;
      read_with_exiv2(*alone, read);
      take(kept, read, kind);
    } catch (const std::exception& error) {
      base::log().warn("the image's {} can't be read and is left out: {}", name_of(kind), cause_of(error));
    }
  }
  return kept;
}

ImageMetadata fitting_channels(ImageMetadata metadata, int channels) {
  if (metadata.icc_profile.empty()) return metadata;
  // The data colour space signature of the profile's header.
  constexpr std::size_t kColourSpaceAt = 16;
  const std::string_view wanted = channels == 1 ? "GRAY" : "RGB ";
  const std::string_view declared =
      metadata.icc_profile.size() >= kColourSpaceAt + 4
          ? std::string_view(reinterpret_cast<const char*>(metadata.icc_profile.data()) + kColourSpaceAt, 4)
          : std::string_view("none");
  if (declared != wanted) {
    base::log().warn("the input's ICC profile is for '{}' and the output's pixels are '{}': it is left out", declared,
                     wanted);
    metadata.icc_profile.clear();
  }
  return metadata;
}

std::vector<std::uint8_t> with_image_metadata(std::vector<std::uint8_t> encoded, const ImageMetadata& metadata) {
  if (metadata.empty()) return encoded;
  prepare_exiv2();
  const int type = type_of(encoded);
  if (type != Exiv2::ImageType::jpeg && type != Exiv2::ImageType::tiff && type != Exiv2::ImageType::png &&
      type != Exiv2::ImageType::webp) {
    base::log().warn("the output's format holds no metadata: the input's EXIF, ICC profile and XMP are left out");
    return encoded;
  }
  try {
    return with_metadata_in(type, encoded, metadata);
  } catch (const std::exception& error) {
    require_readable(type, encoded, error);
  }
  // One kind the writer refuses costs only itself: the kinds are written one by one.
  ImageMetadata kept{.decoded_upright = metadata.decoded_upright};
  std::vector<std::uint8_t> written = encoded;
  for (const MetadataKind kind : kKinds) {
    if (!holds(metadata, kind)) continue;
    ImageMetadata candidate = kept;
    take(candidate, metadata, kind);
    try {
      written = with_metadata_in(type, encoded, candidate);
      kept = candidate;
    } catch (const std::exception& error) {
      base::log().warn("the input's {} can't be written into the output and is left out: {}", name_of(kind),
                       cause_of(error));
    }
  }
  return written;
}

}  // namespace media
