#include "media/image_codec.hpp"

#include <algorithm>
#include <cctype>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <span>
#include <stdexcept>

#include "base/text.hpp"
#include "media/image_header.hpp"
#include "media/jpeg_codec.hpp"
#include "media/png_encoder.hpp"

namespace media {

namespace {

// 134,217,728 for 134217728: the limit as a reader of the message sees it.
std::string with_thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return value < 0 ? "-" + digits : digits;
}

void refuse_over_limit(cv::Size size, long long max_pixels) {
  const long long pixels = static_cast<long long>(size.width) * size.height;
  if (pixels > max_pixels) {
    throw std::runtime_error("the image is " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                             " pixels, over the limit of " + with_thousands(max_pixels) + " (FACE_MAX_IMAGE_PIXELS)");
  }
}

std::optional<cv::Mat> decode_with_opencv(const std::vector<std::uint8_t>& bytes) {
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return std::nullopt;  // OpenCV refuses some bytes (an empty file) instead of decoding nothing
  }
  if (image.empty()) return std::nullopt;
  return image;
}

// The extension, compared without regard to case, is one of the given ones.
bool is_one_of(const std::string& extension, std::initializer_list<std::string_view> extensions) {
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](std::string_view candidate) { return base::equal_ignoring_case(extension, candidate); });
}

}  // namespace

std::optional<cv::Mat> decode_image(const std::vector<std::uint8_t>& bytes, long long max_pixels,
                                    const DecodeCheck& check) {
  const std::span<const std::uint8_t> data(bytes);
  // GDCM ends the process on some damaged DICOM headers (a failed assertion).
  if (is_dicom(data)) return std::nullopt;
  std::optional<cv::Size> size;
  if (has_size_reader(data)) {
    // A decoder might read a size where this reader reads none: such bytes are not decoded.
    size = declared_image_size(data);
    if (!size) return std::nullopt;
    refuse_over_limit(*size, max_pixels);
  }
  // Each scan costs a pass over the image, also in OpenCV's decoder, which can't be stopped.
  if (const std::size_t scans = jpeg_scan_count(data); scans > kMaxJpegScans) {
    throw std::runtime_error("the JPEG holds " + with_thousands(static_cast<long long>(scans)) +
                             " scans, over the limit of " + std::to_string(kMaxJpegScans));
  }
  if (check) check();
  if (const auto jpeg = read_jpeg_header(data); jpeg && jpeg->size == size) {
    if (auto image = decode_colour_jpeg(data, *jpeg, check)) return image;
  }
  std::optional<cv::Mat> image = decode_with_opencv(bytes);
  // OpenCV reads a CMYK TIFF as RGBA: the file had no alpha to keep.
  if (image && image->channels() == 4 && is_tiff_without_alpha(data)) {
    cv::cvtColor(*image, *image, cv::COLOR_BGRA2BGR);
  }
  return image;
}

std::vector<std::uint8_t> encode_image(const std::string& extension, const cv::Mat& image) {
  // The extensions OpenCV writes PNG and JPEG for; what these encoders don't take goes to OpenCV.
  if (is_one_of(extension, {".png"}) && png_encoder_takes(image)) return encode_png(image);
  if (is_one_of(extension, {".jpg", ".jpeg", ".jpe"}) && jpeg_encoder_takes(image)) return encode_jpeg(image);
  std::vector<std::uint8_t> bytes;
  // An extension without an encoder throws here; a false or empty result would
  // otherwise replace the file with nothing.
  bool encoded = false;
  try {
    encoded = cv::imencode(extension, image, bytes);
  } catch (const cv::Exception&) {
    encoded = false;
  }
  if (!encoded || bytes.empty()) {
    throw std::runtime_error(extension.empty() ? std::string("the output path has no extension to choose a format by")
                                               : "no image encoder for '" + extension + "'");
  }
  return bytes;
}

bool has_image_encoder(const std::string& extension) {
  if (is_one_of(extension, {".png", ".jpg", ".jpeg", ".jpe"})) return true;
  try {
    return !extension.empty() && cv::haveImageWriter("image" + extension);
  } catch (const cv::Exception&) {
    return false;
  }
}

}  // namespace media
