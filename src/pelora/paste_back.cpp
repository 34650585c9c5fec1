#include "pelora/paste_back.hpp"

#include <algorithm>
#include <cstdint>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "pelora/fixed_point_warp.hpp"
#include "pelora/paste_rows.hpp"

namespace pelora::utils {

namespace {

using fixed_point::FixedPointWarp;

// The blend of warped arrays, in one pass over the rows. The mask is first spread
// over a row of three samples per pixel so the blend itself is one straight loop
// that the compiler vectorises.
template <typename CropSample>
void blend_rows(const cv::Mat& frame, const cv::Mat& warped_crop, const cv::Mat& warped_mask, cv::Mat result) {
  const int samples = result.cols * 3;
  std::vector<float> mask_samples(samples);
  for (int y = 0; y < result.rows; ++y) {
    const float* mask_row = warped_mask.ptr<float>(y);
    for (int x = 0; x < result.cols; ++x) {
      const float mask_value = clip_mask(mask_row[x]);
      mask_samples[3 * x] = mask_value;
      mask_samples[3 * x + 1] = mask_value;
      mask_samples[3 * x + 2] = mask_value;
    }
    const std::uint8_t* frame_row = frame.ptr<std::uint8_t>(y);
    const CropSample* crop_row = warped_crop.ptr<CropSample>(y);
    std::uint8_t* result_row = result.ptr<std::uint8_t>(y);
    const float* m = mask_samples.data();
    for (int i = 0; i < samples; ++i) {
      result_row[i] = blend_sample(m[i], static_cast<float>(crop_row[i]), frame_row[i]);
    }
  }
}

void blend(const cv::Mat& frame, const cv::Mat& warped_crop, const cv::Mat& warped_mask, cv::Mat result) {
  if (warped_crop.depth() == CV_8U) {
    blend_rows<std::uint8_t>(frame, warped_crop, warped_mask, result);
  } else {
    blend_rows<float>(frame, warped_crop, warped_mask, result);
  }
}

void check_paste_inputs(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame,
                        const Mask& crop_mask) {
  if (temp_vision_frame.empty() || temp_vision_frame.type() != CV_8UC3) {
    throw std::invalid_argument("paste_back needs a non-empty 8-bit frame of three channels");
  }
  if (crop_vision_frame.empty() || (crop_vision_frame.type() != CV_8UC3 && crop_vision_frame.type() != CV_32FC3)) {
    throw std::invalid_argument("paste_back needs a non-empty crop of three 8-bit or 32-bit float channels");
  }
  if (crop_mask.empty() || crop_mask.type() != CV_32FC1) {
    throw std::invalid_argument("paste_back needs a non-empty mask of 32-bit floats");
  }
}

bool is_finite(const VisionFrame& crop_vision_frame) {
  return crop_vision_frame.depth() == CV_8U || cv::checkRange(crop_vision_frame);
}

// paste_back's pixels over `region`, where the fixed-point warp is out of reach:
// both warps over the whole frame, as the plain algorithm does them.
void paste_with_whole_frame_warps(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame,
                                  const Mask& crop_mask, const Matrix& inverse_matrix, const cv::Rect& region,
                                  cv::Mat destination) {
  const cv::Size temp_size = temp_vision_frame.size();
  cv::Mat inverse_mask;
  cv::warpAffine(crop_mask, inverse_mask, inverse_matrix, temp_size);
  cv::Mat inverse_vision_frame;
  cv::warpAffine(crop_vision_frame, inverse_vision_frame, inverse_matrix, temp_size, cv::INTER_LINEAR,
                 cv::BORDER_REPLICATE);
  blend(temp_vision_frame(region), inverse_vision_frame(region), inverse_mask(region), destination);
}

// Rows of the frame handled together: a band's share of the warps and the blend stays in cache.
constexpr int kBandRows = 16;

int band_count(int rows) { return (rows + kBandRows - 1) / kBandRows; }

}  // namespace

cv::Rect paste_back_region(cv::Size frame_size, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                           const Matrix& affine_matrix) {
  const cv::Rect whole_frame(cv::Point(0, 0), frame_size);
  if (affine_matrix.empty() || !is_finite(crop_vision_frame)) return whole_frame;
  Matrix inverse_matrix;
  cv::invertAffineTransform(affine_matrix, inverse_matrix);
  const auto warp = FixedPointWarp::of(inverse_matrix, frame_size, crop_mask.size());
  if (!warp) return whole_frame;
  return whole_frame & warp->footprint(crop_mask.size());
}

void paste_back_into(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                     const Matrix& affine_matrix, const cv::Rect& region, cv::Mat destination) {
  check_paste_inputs(temp_vision_frame, crop_vision_frame, crop_mask);
  const cv::Size temp_size = temp_vision_frame.size();
  if ((region & cv::Rect(cv::Point(0, 0), temp_size)) != region || destination.size() != region.size() ||
      destination.type() != CV_8UC3) {
    throw std::invalid_argument("paste_back_into needs a region inside the frame and an 8-bit destination of its size");
  }
  if (region.empty()) return;
  Matrix inverse_matrix;
  cv::invertAffineTransform(affine_matrix, inverse_matrix);
  const auto warp = FixedPointWarp::of(inverse_matrix, temp_size, crop_mask.size());
  if (!warp) {
    paste_with_whole_frame_warps(temp_vision_frame, crop_vision_frame, crop_mask, inverse_matrix, region, destination);
    return;
  }
  const bool finite_crop = is_finite(crop_vision_frame);
  cv::parallel_for_(cv::Range(0, band_count(region.height)), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      const int top = band * kBandRows;
      const cv::Rect rows(0, top, region.width, std::min(kBandRows, region.height - top));
      paste_part(temp_vision_frame, crop_vision_frame, crop_mask, finite_crop, *warp, rows + region.tl(),
                 destination(rows));
    }
  });
}

VisionFrame paste_back(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame,
                       const Mask& crop_mask, const Matrix& affine_matrix) {
  check_paste_inputs(temp_vision_frame, crop_vision_frame, crop_mask);
  Matrix inverse_matrix;
  cv::invertAffineTransform(affine_matrix, inverse_matrix);
  const cv::Size temp_size = temp_vision_frame.size();
  VisionFrame paste_vision_frame(temp_size, CV_8UC3);

  const auto warp = FixedPointWarp::of(inverse_matrix, temp_size, crop_mask.size());
  if (!warp) {
    paste_with_whole_frame_warps(temp_vision_frame, crop_vision_frame, crop_mask, inverse_matrix,
                                 cv::Rect(cv::Point(0, 0), temp_size), paste_vision_frame);
    return paste_vision_frame;
  }

  // Outside the mask's footprint the warped mask is 0 and the blend of a finite crop
  // gives the frame itself, so only the footprint is warped and blended; the rest
  // is copied. Bands of rows run in parallel, each copying its rows and blending its
  // share of the footprint while that share is still in cache.
  const bool finite_crop = is_finite(crop_vision_frame);
  const cv::Rect whole_frame(cv::Point(0, 0), temp_size);
  const cv::Rect region = finite_crop ? whole_frame & warp->footprint(crop_mask.size()) : whole_frame;
  cv::parallel_for_(cv::Range(0, band_count(temp_size.height)), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      const int top = band * kBandRows;
      const cv::Rect rows(0, top, temp_size.width, std::min(kBandRows, temp_size.height - top));
      temp_vision_frame(rows).copyTo(paste_vision_frame(rows));
      const cv::Rect part = rows & region;
      if (!part.empty()) {
        paste_part(temp_vision_frame, crop_vision_frame, crop_mask, finite_crop, *warp, part, paste_vision_frame(part));
      }
    }
  });
  return paste_vision_frame;
}

}  // namespace pelora::utils
