// Pasting a processed crop back into its frame, over the crop's footprint only.
//
// Why the warp is sampled by hand here rather than by cv::warpAffine over the
// footprint with a translated matrix: warpAffine rounds its source positions in
// 10-bit fixed point from the absolute destination column and row, so moving the
// origin to the footprint's corner moves 1 to 3 % of the positions by 1/32 of a
// pixel, and the pasted samples by up to 1/32 of the crop's step between
// neighbours. Measured against the whole-frame paste (a face a quarter of the
// frame high, turned 0.2 rad; bench_utils, BM_PasteBackTranslatedRegionWarp and
// BM_PasteBackRegion), largest difference in any sample:
//   noise crop:                    128 float 9 (1080p) / 13 (4K), 512 8-bit 8 / 9
//   crop blurred by side / 128:    2 for both sizes
// (cv::remap over the footprint with float maps of the exact source positions
// fares no better at 4K: 11.8 / 10 for the noise crops, 1.8 / 1 blurred), and at
// 4K the translated warps with a blend in array operations are also slower
// (medians, ms, 128 / 512 crop, the new frame included in both):
//   translated warps:  1 CPU 18.8 / 16.1, 2 CPUs 13.8 / 12.4, 15 CPUs 8.2 / 9.5
//   this module:       1 CPU  9.1 / 10.0, 2 CPUs  4.4 /  4.2, 15 CPUs 1.3 / 1.3
// The differences are beyond the 1 per 8-bit sample that the whole-frame form
// allows, and the time is worse, so this module reproduces warpAffine's fixed
// point (OpenCV 4.6: 10 fractional bits, 32 interpolation steps) and matches the
// whole-frame paste bit for bit.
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
