#pragma once

#include <cstdint>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <span>
#include <vector>

// JPEG through libjpeg-turbo: the header without decoding, colour images
// decoded straight into BGR (by libjpeg, so that a decode can be stopped), and
// encoding with OpenCV's settings through TurboJPEG.
namespace media {

// Called again and again while an image decodes (between rows of each scan);
// what it throws ends the decode and comes out of the decoding call.
using DecodeCheck = std::function<void()>;

struct JpegHeader {
  cv::Size size;
  int colorspace;  // TurboJPEG's TJCS_* of the stored image
};

// The header of JPEG bytes, or absent when the bytes are not a JPEG that
// TurboJPEG can read the header of.
std::optional<JpegHeader> read_jpeg_header(std::span<const std::uint8_t> bytes);

// A colour (YCbCr or RGB) JPEG decoded to 8-bit BGR with libjpeg's accurate
// integer DCT and fancy upsampling, the pixels OpenCV's decoder gives. Absent for
// the images this path leaves to OpenCV: grey, CMYK and YCCK ones, and any
// that raise an error or a warning (a truncated or damaged file), whose decode
// stops at the first one. `check` is called throughout the decode.
std::optional<cv::Mat> decode_colour_jpeg(std::span<const std::uint8_t> bytes, const JpegHeader& header,
                                          const DecodeCheck& check = {});

// True for the images encode_jpeg takes: 8-bit BGR or grey, not empty.
bool jpeg_encoder_takes(const cv::Mat& image);

// The JPEG OpenCV's imencode writes by default, byte for byte: quality 95, 4:2:0
// chroma subsampling for colour, the accurate integer DCT, Huffman tables not
// optimised. Throws std::invalid_argument for an image jpeg_encoder_takes
// refuses and std::runtime_error with TurboJPEG's reason when it fails.
std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image);

}  // namespace media
