#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pelora/typing.hpp"

namespace pelora::testing {

// The paste-back done the plain way: both warps over the whole frame, then the
// blend m * crop + (1 - m) * frame per pixel and channel in 32-bit floats,
// truncated into 8 bits (saturating outside 0 ... 255). The library's version must
// match it bit for bit.
inline VisionFrame reference_paste_back(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame,
                                        const Mask& crop_mask, const Matrix& affine_matrix) {
  cv::Mat inverse_matrix;
  cv::invertAffineTransform(affine_matrix, inverse_matrix);
  const cv::Size temp_size = temp_vision_frame.size();
  cv::Mat inverse_mask;
  cv::warpAffine(crop_mask, inverse_mask, inverse_matrix, temp_size);
  inverse_mask = cv::min(cv::max(inverse_mask, 0.0), 1.0);
  cv::Mat inverse_vision_frame;
  cv::warpAffine(crop_vision_frame, inverse_vision_frame, inverse_matrix, temp_size, cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  cv::Mat inverse_float;
  inverse_vision_frame.convertTo(inverse_float, CV_32F);

  VisionFrame paste_vision_frame = temp_vision_frame.clone();
  for (int y = 0; y < temp_size.height; ++y) {
    for (int x = 0; x < temp_size.width; ++x) {
      const float m = inverse_mask.at<float>(y, x);
      for (int c = 0; c < 3; ++c) {
        const float crop_value = inverse_float.at<cv::Vec3f>(y, x)[c];
        const float frame_value = temp_vision_frame.at<cv::Vec3b>(y, x)[c];
        const float blended = m * crop_value + (1.0f - m) * frame_value;
        const float saturated = blended > 0.0f ? (blended < 255.0f ? blended : 255.0f) : 0.0f;
        paste_vision_frame.at<cv::Vec3b>(y, x)[c] = static_cast<std::uint8_t>(saturated);
      }
    }
  }
  return paste_vision_frame;
}

}  // namespace pelora::testing
