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

namespace media {

namespace {

// Exiv2 reports through a process-wide handler (stderr by default, which the
// service has not): route it to the log. Its XMP toolkit must be initialised
// once before threads use it.
void prepare_exiv2() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    Exiv2::LogMsg::setHandler([](int level, const char* message) {
      std::string_view text(message);
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      base::log().log(level >= Exiv2::LogMsg::warn ? spdlog::level::warn : spdlog::level::debug, "exiv2: {}", text);
    });
    Exiv2::XmpParser::initialize();
  });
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
  set_chunk("XMP ", reinterpret_cast<const std::uint8_t*>(metadata.xmp_packet.data()), metadata.xmp_packet.size());
  WebPData assembled{};
  const WebPMuxError assembling = WebPMuxAssemble(mux.get(), &assembled);
  const std::unique_ptr<WebPData, decltype(&WebPDataClear)> owned(&assembled, &WebPDataClear);
  if (assembling != WEBP_MUX_OK) {
    throw std::runtime_error("the WebP muxer can't assemble the image (error " + std::to_string(assembling) + ")");
  }
  return {assembled.bytes, assembled.bytes + assembled.size};
}

}  // namespace

ImageMetadata read_image_metadata(const std::vector<std::uint8_t>& bytes) {
  prepare_exiv2();
  ImageMetadata metadata;
  try {
    const int type = Exiv2::ImageFactory::getType(bytes.data(), static_cast<long>(bytes.size()));
    if (type == Exiv2::ImageType::none) return metadata;
    metadata.decoded_upright = type == Exiv2::ImageType::tiff;
    const auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
    image->readMetadata();
    Exiv2::ExifData exif = image->exifData();
    metadata.orientation = orientation_of(exif);
    // The thumbnail would still show the faces before the swap.
    Exiv2::ExifThumb(exif).erase();
    erase_pixel_data_tags(exif);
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
    metadata.xmp_packet = image->xmpPacket();
  } catch (const std::exception& error) {
    // Exiv2's own errors and the standard ones its parsers let through on damaged data.
    base::log().warn("the image's metadata can't be read and is left out: {}", error.what());
    return {.decoded_upright = metadata.decoded_upright};
  }
  return metadata;
}

std::vector<std::uint8_t> with_image_metadata(std::vector<std::uint8_t> encoded, const ImageMetadata& metadata) {
  if (metadata.empty()) return encoded;
  prepare_exiv2();
  try {
    switch (Exiv2::ImageFactory::getType(encoded.data(), static_cast<long>(encoded.size()))) {
      case Exiv2::ImageType::jpeg:
      case Exiv2::ImageType::tiff:
        return with_exiv2_metadata(encoded, metadata);
      case Exiv2::ImageType::png:
        return with_png_chunks(metadata.xmp_packet.empty() ? encoded : with_exiv2_xmp(encoded, metadata.xmp_packet),
                               metadata);
      case Exiv2::ImageType::webp:
        return with_webp_metadata(encoded, metadata);
      default:
        base::log().warn("the output's format holds no metadata: the input's EXIF, ICC profile and XMP are left out");
        return encoded;
    }
  } catch (const Exiv2::AnyError& error) {
    throw std::runtime_error(std::string("the input's metadata can't be written into the output: ") + error.what());
  }
}

}  // namespace media
