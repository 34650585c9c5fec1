#include "face/image_codec.hpp"

#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

namespace face {

std::optional<cv::Mat> decode_image(const std::vector<std::uint8_t>& bytes) {
  cv::Mat image;
  try {
    image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return std::nullopt;  // OpenCV refuses some bytes (an empty file) instead of decoding nothing
  }
  if (image.empty()) return std::nullopt;
  return image;
}

std::vector<std::uint8_t> encode_image(const std::string& extension, const cv::Mat& image) {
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

}  // namespace face
