#include "media/working_frame.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace media {

namespace {

constexpr double kSixteenToEight = 1.0 / 257.0;  // 65535 maps to 255
constexpr double kEightToSixteen = 257.0;

std::string sample_type_name(int depth) {
  switch (depth) {
    case CV_8S:
      return "8-bit signed";
    case CV_16S:
      return "16-bit signed";
    case CV_32S:
      return "32-bit signed";
    case CV_16F:
      return "16-bit float";
    case CV_32F:
      return "32-bit float";
    case CV_64F:
      return "64-bit float";
    default:
      return "depth " + std::to_string(depth);
  }
}

// 8-bit BGR of pixels in any swappable layout; the pixels themselves when they are.
cv::Mat eight_bit_bgr(const cv::Mat& pixels) {
  cv::Mat eight_bit = pixels;
  if (pixels.depth() == CV_16U) pixels.convertTo(eight_bit, CV_8U, kSixteenToEight);
  if (eight_bit.channels() == 1) {
    cv::Mat bgr;
    cv::cvtColor(eight_bit, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
  }
  if (eight_bit.channels() == 4) {
    cv::Mat bgr;
    cv::cvtColor(eight_bit, bgr, cv::COLOR_BGRA2BGR);
    return bgr;
  }
  return eight_bit;
}

// Non-zero where any channel of a differs from b's: the grey of a mask that is
// 255 in some channel is at least 29 (blue's weight).
cv::Mat differing_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat per_channel;
  cv::compare(a, b, per_channel, cv::CMP_NE);
  cv::Mat any_channel;
  cv::cvtColor(per_channel, any_channel, cv::COLOR_BGR2GRAY);
  return any_channel;
}

// The swapped 8-bit BGR colour in the layout of `like`: grey, 16-bit, and with
// like's alpha channel.
cv::Mat in_layout_of(const cv::Mat& swapped, const cv::Mat& like) {
  cv::Mat colour = swapped;
  if (like.channels() == 1) cv::cvtColor(swapped, colour, cv::COLOR_BGR2GRAY);
  if (like.depth() == CV_16U) colour.convertTo(colour, CV_16U, kEightToSixteen);
  if (like.channels() != 4) return colour;
  cv::Mat alpha;
  cv::extractChannel(like, alpha, 3);
  cv::Mat with_alpha;
  cv::merge(std::vector<cv::Mat>{colour, alpha}, with_alpha);
  return with_alpha;
}

}  // namespace

void require_swappable(const cv::Mat& pixels, const std::string& image_name) {
  const int channels = pixels.channels();
  if (channels != 1 && channels != 3 && channels != 4) {
    throw std::runtime_error(image_name + " has " + std::to_string(channels) + " channels, which can't be swapped");
  }
  if (pixels.depth() != CV_8U && pixels.depth() != CV_16U) {
    throw std::runtime_error(image_name + " has " + sample_type_name(pixels.depth()) +
                             " samples, which can't be swapped");
  }
}

cv::Mat turn_upright(const cv::Mat& image, int orientation) {
  cv::Mat turned;
  switch (orientation) {
    case 2:
      cv::flip(image, turned, 1);
      return turned;
    case 3:
      cv::rotate(image, turned, cv::ROTATE_180);
      return turned;
    case 4:
      cv::flip(image, turned, 0);
      return turned;
    case 5:
      cv::transpose(image, turned);
      return turned;
    case 6:
      cv::rotate(image, turned, cv::ROTATE_90_CLOCKWISE);
      return turned;
    case 7:
      cv::transpose(image, turned);
      cv::flip(turned, turned, -1);
      return turned;
    case 8:
      cv::rotate(image, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      return turned;
    default:
      return image;
  }
}

cv::Mat turn_to_stored(const cv::Mat& image, int orientation) {
  // Every turn but the two quarter turns is its own inverse.
  if (orientation == 6) return turn_upright(image, 8);
  if (orientation == 8) return turn_upright(image, 6);
  return turn_upright(image, orientation);
}

WorkingFrame::WorkingFrame(const StoredImage& image)
    : _stored(image.pixels),
      _decoded_upright(image.metadata.decoded_upright),
      _orientation(image.metadata.orientation) {
  require_swappable(_stored, "the image");
  const cv::Mat eight_bit = eight_bit_bgr(_stored);
  _frame = _decoded_upright ? eight_bit : turn_upright(eight_bit, _orientation);
}

cv::Mat WorkingFrame::to_stored(const cv::Mat& swapped) const {
  if (_stored.type() == CV_8UC3) return turn_to_stored(swapped, _orientation);
  cv::Mat result = _decoded_upright ? turn_to_stored(_stored, _orientation) : _stored.clone();
  // Only the changed pixels (the faces) take the swapped colour: their bounding
  // boxes as shown and as stored hold the same pixels, turned.
  const cv::Mat changed_upright = differing_pixels(swapped, _frame);
  const cv::Mat changed = turn_to_stored(changed_upright, _orientation);
  const cv::Rect region = cv::boundingRect(changed);
  if (region.empty()) return result;
  const cv::Mat swapped_region = turn_to_stored(swapped(cv::boundingRect(changed_upright)), _orientation);
  in_layout_of(swapped_region, result(region)).copyTo(result(region), changed(region));
  return result;
}

}  // namespace media
