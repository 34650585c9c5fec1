#pragma once

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>

#include "pelora/fixed_point_warp.hpp"
#include "pelora/typing.hpp"

// The rows of a paste-back through the fixed-point warp: each pixel samples the
// mask and the crop as warpAffine would and blends, pixel by pixel or in vectors
// of four (eight with AVX2) where all its taps lie inside both.
namespace pelora::utils {

// One sample of the blend: m * crop + (1 - m) * frame in 32-bit floats, truncated
// toward zero into 8 bits, m being the mask already clipped to 0 ... 1. Values
// outside 0 ... 255 (only an unclipped float crop gives them) saturate.
inline std::uint8_t blend_sample(float mask_value, float crop_value, std::uint8_t frame_value) {
  const float blended = mask_value * crop_value + (1.0f - mask_value) * static_cast<float>(frame_value);
  return static_cast<std::uint8_t>(static_cast<int>(std::min(std::max(0.0f, blended), 255.0f)));
}

inline float clip_mask(float mask_value) { return std::min(std::max(mask_value, 0.0f), 1.0f); }

// The pixels of `part` of the frame, pasted into `destination` (part's size) in one
// pass over each row, with no warped array ever stored. finite_crop: no NaN or
// infinity in the crop.
void paste_part(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                bool finite_crop, const fixed_point::FixedPointWarp& warp, const cv::Rect& part, cv::Mat destination);

}  // namespace pelora::utils
