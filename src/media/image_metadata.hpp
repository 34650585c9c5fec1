#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The metadata of an image file that an output of it keeps: EXIF, the ICC
// colour profile and XMP, read from the input's bytes and written into the
// encoded output's (JPEG, PNG, WebP, TIFF).
namespace media {

struct ImageMetadata {
  int orientation = 1;                    // EXIF orientation, 1 (rows stored as shown) to 8
  bool decoded_upright = false;           // the decoder turns the rows as shown itself (OpenCV's TIFF decoder does)
  std::vector<std::uint8_t> exif;         // EXIF as a TIFF structure, without its thumbnail; empty: none
  std::vector<std::uint8_t> icc_profile;  // empty: none
  std::string xmp_packet;                 // empty: none

  // True when there is nothing to write into an output.
  bool empty() const { return exif.empty() && icc_profile.empty() && xmp_packet.empty(); }
};

// The metadata of an image file's bytes. Bytes in a format without metadata
// give none; metadata that can't be read is logged and left out: it never
// fails the image.
ImageMetadata read_image_metadata(const std::vector<std::uint8_t>& bytes);

// The metadata for pixels of `channels` channels: an ICC profile whose header
// names another colour space (a CMYK profile beside the RGB pixels a CMYK JPEG
// decodes to) no longer fits them and is left out, which is logged.
ImageMetadata fitting_channels(ImageMetadata metadata, int channels);

// The encoded image with the metadata written into it; the bytes unchanged when
// there is none. A format that can't hold metadata (BMP, ...) gets none, which
// is logged. Throws when writing it fails.
std::vector<std::uint8_t> with_image_metadata(std::vector<std::uint8_t> encoded, const ImageMetadata& metadata);

}  // namespace media
