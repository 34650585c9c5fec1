#pragma once

// Metadata for test images: a small ICC profile, EXIF and XMP written with
// exiv2 onto files that OpenCV encoded, and read back.

#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exiv2/exiv2.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace metadata_images {

// A display profile: the 128-byte header, a tag table with one tag, the media
// white point (D50 in s15Fixed16).
inline std::vector<std::uint8_t> icc_profile(const char* colour_space = "RGB ") {
  std::vector<std::uint8_t> profile(128 + 4 + 12 + 20, 0);
  auto put = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  auto put_text = [&](std::size_t at, const char* text) { std::memcpy(profile.data() + at, text, 4); };
  put(0, static_cast<std::uint32_t>(profile.size()));
  put(8, 0x02100000);  // version 2.1
  put_text(12, "mntr");
  put_text(16, colour_space);
  put_text(20, "XYZ ");
  put_text(36, "acsp");
  put(128, 1);
  put_text(132, "wtpt");
  put(136, 144);
  put(140, 20);
  put_text(144, "XYZ ");
  put(152, 0xF6D6);
  put(156, 0x10000);
  put(160, 0xD32D);
  return profile;
}

inline const std::string kXmpPacket =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:source='lumaris test'/></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='w'?>";

inline const char* kCameraMake = "Lumaris Test Camera";

// A WebP image with the profile in its ICCP chunk, by libwebp's muxer: exiv2
// 0.27 writes that chunk under a wrong name.
inline std::vector<std::uint8_t> with_webp_icc_profile(const std::vector<std::uint8_t>& webp,
                                                       const std::vector<std::uint8_t>& profile = icc_profile()) {
  const WebPData image{webp.data(), webp.size()};
  const std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&image, 1), &WebPMuxDelete);
  const WebPData chunk{profile.data(), profile.size()};
  WebPData assembled{};
  if (!mux || WebPMuxSetChunk(mux.get(), "ICCP", &chunk, 1) != WEBP_MUX_OK ||
      WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) {
    throw std::runtime_error("can't add an ICC profile to the WebP image");
  }
  std::vector<std::uint8_t> bytes(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  return bytes;
}

struct Written {
  std::optional<int> orientation;
  bool icc_profile = false;
  bool xmp = false;
  bool thumbnail = false;
  std::string raw_xmp;  // written as it is, unchecked, instead of the test packet
  const char* icc_colour_space = "RGB ";
};

// The encoded image with EXIF (the camera make, and the orientation when given),
// and the ICC profile, XMP and an EXIF thumbnail as asked.
inline std::vector<std::uint8_t> with_metadata(const std::vector<std::uint8_t>& encoded, const Written& written) {
  auto image = Exiv2::ImageFactory::open(encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = kCameraMake;
  if (written.orientation) exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(*written.orientation);
  if (written.thumbnail) {
    const std::vector<std::uint8_t> thumbnail = {0xff, 0xd8, 0xff, 0xd9};
    Exiv2::ExifThumb(exif).setJpegThumbnail(thumbnail.data(), static_cast<long>(thumbnail.size()));
  }
  image->setExifData(exif);
  const bool webp = Exiv2::ImageFactory::getType(encoded.data(), static_cast<long>(encoded.size())) == 23;
  if (written.icc_profile && !webp) {
    std::vector<std::uint8_t> profile = icc_profile(written.icc_colour_space);
    Exiv2::DataBuf buffer(profile.data(), static_cast<long>(profile.size()));
    image->setIccProfile(buffer);
  }
  if (written.xmp) {
    image->setXmpPacket(kXmpPacket);
    image->writeXmpFromPacket(true);
  }
  // Exiv2 writes a TIFF's packet only once it parses: the "&" of a raw packet
  // goes in as "+" and is put back in the bytes.
  const bool tiff = image->imageType() == Exiv2::ImageType::tiff;
  const std::size_t ampersand = written.raw_xmp.find(" & ");
  if (!written.raw_xmp.empty()) {
    image->xmpPacket() = written.raw_xmp;
    if (tiff && ampersand != std::string::npos)
      image->setXmpPacket(std::string(written.raw_xmp).replace(ampersand, 3, " + "));
    image->writeXmpFromPacket(true);
  }
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.open();
  const Exiv2::DataBuf data = io.read(io.size());
  io.close();
  std::vector<std::uint8_t> bytes(data.pData_, data.pData_ + data.size_);
  if (tiff && ampersand != std::string::npos) {
    const std::string placeholder = std::string(written.raw_xmp, ampersand - 4, 11).replace(4, 3, " + ");
    const auto at = std::search(bytes.begin(), bytes.end(), placeholder.begin(), placeholder.end());
    if (at == bytes.end()) throw std::runtime_error("the TIFF's XMP packet was not written");
    at[5] = '&';
  }
  return written.icc_profile && webp ? with_webp_icc_profile(bytes) : bytes;
}

// An XMP packet that does not parse: an ampersand no entity follows.
inline const std::string kUnescapedXmpPacket =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
    "xmlns:dc='http://purl.org/dc/elements/1.1/' dc:source='Tom & Jerry'/></rdf:RDF></x:xmpmeta>"
    "<?xpacket end='w'?>";

// The JPEG with one more segment right after its start.
inline std::vector<std::uint8_t> with_jpeg_segment(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker,
                                                   const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  std::string segment = {'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8), static_cast<char>(length)};
  segment += payload;
  std::vector<std::uint8_t> bytes = jpeg;
  bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
  return bytes;
}

// A JPEG's APP2 segment or a WebP's ICCP chunk that says it holds an ICC
// profile but holds none that is valid, as some editors write them.
inline std::vector<std::uint8_t> with_damaged_icc_profile(const std::vector<std::uint8_t>& image) {
  const std::string garbage = "no profile here";
  if (image.size() > 2 && image[0] == 0xFF && image[1] == 0xD8) {
    return with_jpeg_segment(image, 0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + garbage);
  }
  return with_webp_icc_profile(image, std::vector<std::uint8_t>(garbage.begin(), garbage.end()));
}

// What exiv2 reads from a file's bytes.
struct Read {
  long orientation = 0;  // 0: no orientation tag
  std::string make;
  std::vector<std::uint8_t> icc_profile;
  std::string xmp_packet;
  bool thumbnail = false;
};

inline Read read_metadata(const std::vector<std::uint8_t>& bytes) {
  auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
  image->readMetadata();
  Read read;
  const Exiv2::ExifData& exif = image->exifData();
  if (auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")); tag != exif.end())
    read.orientation = tag->toLong();
  if (auto tag = exif.findKey(Exiv2::ExifKey("Exif.Image.Make")); tag != exif.end()) read.make = tag->toString();
  if (image->iccProfileDefined()) {
    read.icc_profile.assign(image->iccProfile()->pData_, image->iccProfile()->pData_ + image->iccProfile()->size_);
  }
  read.xmp_packet = image->xmpPacket();
  read.thumbnail = Exiv2::ExifThumbC(exif).copy().size_ > 0;
  return read;
}

}  // namespace metadata_images
