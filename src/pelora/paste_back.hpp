// Pasting a processed crop back into its frame, over the crop's footprint only.
//
// Why the warp is sampled by hand here rather than by cv::warpAffine over the
// footprint with a translated matrix: warpAffine rounds its source positions in
// 10-bit fixed point from the absolute destination column and row, so moving the
// origin to the footprint's corner moves about 1.5 % of the positions by 1/32 of a
// pixel, and the pasted samples by up to 1/32 of the crop's step between
// neighbours. Measured against the whole-frame paste (a face a quarter of the
// frame high, turned 0.2 rad; bench_utils BM_PasteBackTranslatedRegionWarp):
//   noise crops:                          128 float up to 10.9, 512 8-bit up to 8
//   crops blurred by sigma 1 (128) / 4:   128 float up to 2.4,  512 8-bit up to 1
// That is beyond the 1 per 8-bit sample that the whole-frame form allows, so this
// module reproduces warpAffine's fixed point (OpenCV 4.6: 10 fractional bits,
// 32 interpolation steps) and matches the whole-frame paste bit for bit.
#pragma once

#include <opencv2/core.hpp>

#include "pelora/typing.hpp"

namespace pelora::utils {

// A new frame: the processed crop (8-bit or 32-bit float) blended into a copy of
// the frame through the mask, both warped back by the inverse of affine_matrix.
VisionFrame paste_back(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame,
                       const Mask& crop_mask, const Matrix& affine_matrix);
// The part of a frame of frame_size that paste_back can change: outside it the
// result is the frame itself. The whole frame where that cannot be bounded: where
// the warp is beyond fixed point, or where the crop holds NaN or infinite samples
// (its edge repeats across the frame, and their blend under a zero mask is not the
// frame's sample).
cv::Rect paste_back_region(cv::Size frame_size, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                           const Matrix& affine_matrix);
// paste_back's pixels over `region` of the frame only, written into `destination`,
// an 8-bit 3-channel array of the region's size, which may be
// temp_vision_frame(region) itself: every pixel depends only on the frame's pixel
// at the same place, so the frame can be pasted into in place.
void paste_back_into(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                     const Matrix& affine_matrix, const cv::Rect& region, cv::Mat destination);

}  // namespace pelora::utils
