// Cutting a face crop out of a frame with warpAffine's pixels, its rows shared out
// over all cores.
#pragma once

#include <array>
#include <cstddef>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "pelora/typing.hpp"

namespace pelora::utils {

// cv::warpAffine(frame, result, matrix, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE)
// bit for bit, its rows shared out over OpenCV's threads. OpenCV shares a warp out
// by the destination's area, so a face crop (112 to 512 pixels a side) ran on one
// to four threads, which mostly waited on the frame's memory. Frames other than
// 8-bit three-channel ones, and matrices beyond the fixed point, go to warpAffine.
VisionFrame warp_affine(const VisionFrame& frame, const Matrix& matrix, cv::Size size);

}  // namespace pelora::utils
