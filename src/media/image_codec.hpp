#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>
#include <vector>

#include "media/jpeg_codec.hpp"

// Image bytes to pixels and back, in memory.
namespace media {

// The most pixels an image may declare to be decoded unless its caller says otherwise.
constexpr long long kDefaultMaxImagePixels = 1LL << 27;

// The most scans a JPEG may hold to be decoded: encoders write about ten for a
// progressive image, and each scan is a pass over the whole image.
constexpr std::size_t kMaxJpegScans = 100;

// The image the bytes hold, as stored (channels and depth kept), or absent when
// they are not an image. Throws, before anything is decoded, for a file whose
// header declares more than max_pixels pixels (every format OpenCV decodes
// here, see has_size_reader), and for a JPEG of more than kMaxJpegScans scans;
// such a file whose header declares no size that can be read is absent, not
// decoded, and so is DICOM. A CMYK TIFF, which OpenCV reads as RGBA, comes
// without the fourth channel. `check` is called before the decode and, for a
// colour JPEG, throughout it: what it throws stops the decode and comes out of
// here.
std::optional<cv::Mat> decode_image(const std::vector<std::uint8_t>& bytes,
                                    long long max_pixels = kDefaultMaxImagePixels, const DecodeCheck& check = {});

// The image encoded in the format of the file extension (".jpg", ".png", ...,
// dot included) with the format's default settings. Throws for an extension
// without an encoder, the empty one included, and for an encoder that fails.
std::vector<std::uint8_t> encode_image(const std::string& extension, const cv::Mat& image);

// Whether encode_image has an encoder for the extension (dot included).
bool has_image_encoder(const std::string& extension);

}  // namespace media
