#include "pelora/affine_warp.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "pelora/bilinear.hpp"
#include "pelora/fixed_point_warp.hpp"

namespace pelora::utils {

namespace {

using fixed_point::ColumnTerms;
using fixed_point::FixedPointWarp;
using fixed_point::SourcePositions;

// Rows of the destination per parallel task: a face crop's rows give a task to
// each of several threads.
constexpr int kBandRows = 8;

// Rows [top, bottom) of the warp: warpAffine's own remap tables for them (whole
// source pixels and interpolation steps), and its remap over them.
void warp_rows(const VisionFrame& frame, const FixedPointWarp& warp, const ColumnTerms& column_terms, int top,
               int bottom, VisionFrame& result) {
  const int width = result.cols;
  cv::Mat pixels(bottom - top, width, CV_16SC2), steps(bottom - top, width, CV_16UC1);
  SourcePositions positions;
  for (int y = top; y < bottom; ++y) {
    warp.row_positions(y, column_terms, positions);
    auto* pixel_row = pixels.ptr<std::int16_t>(y - top);
    auto* step_row = steps.ptr<std::uint16_t>(y - top);
    for (int i = 0; i < width; ++i) {
      pixel_row[2 * i] = static_cast<std::int16_t>(positions.column[i]);
      pixel_row[2 * i + 1] = static_cast<std::int16_t>(positions.row[i]);
      step_row[i] = static_cast<std::uint16_t>(positions.fraction_y[i] * cv::INTER_TAB_SIZE + positions.fraction_x[i]);
    }
  }
  cv::Mat rows = result.rowRange(top, bottom);
  cv::remap(frame, rows, pixels, steps, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
}

#if LUMARIS_BILINEAR_AVX2
// One pixel as remap samples it where a tap falls outside the frame: each tap's
// position clamped into the frame.
void warp_pixel(const VisionFrame& frame, const SourcePositions& positions, int i, std::uint8_t* pixel) {
  const int x = positions.column[i], y = positions.row[i];
  const int last_column = frame.cols - 1, last_row = frame.rows - 1;
  const int left = std::clamp(x, 0, last_column), right = std::clamp(x + 1, 0, last_column);
  const std::uint8_t* top = frame.ptr<std::uint8_t>(std::clamp(y, 0, last_row));
  const std::uint8_t* bottom = frame.ptr<std::uint8_t>(std::clamp(y + 1, 0, last_row));
  const std::array<const std::uint8_t*, 4> taps{top + 3 * left, top + 3 * right, bottom + 3 * left, bottom + 3 * right};
  const bilinear::TapWeights weights(positions.fraction_x[i], positions.fraction_y[i]);
  for (int channel = 0; channel < 3; ++channel) {
    pixel[channel] = static_cast<std::uint8_t>(bilinear::crop_channel(taps, channel, weights));
  }
}

// warp_rows with the sampling done here, eight pixels at a time where all their
// taps lie inside the frame: remap's pixels, on CPUs with AVX2. OpenCV's remap
// samples 8-bit pixels in 128-bit vectors.
LUMARIS_AVX2_FUNCTION void warp_rows_in_vectors(const VisionFrame& frame, const FixedPointWarp& warp,
                                                const ColumnTerms& column_terms, int top, int bottom,
                                                VisionFrame& result) {
  namespace avx2 = bilinear::avx2;
  const int width = result.cols;
  const auto step = static_cast<int>(frame.step1());
  const __m256i last_column = _mm256_set1_epi32(frame.cols - 2), last_row = _mm256_set1_epi32(frame.rows - 2);
  SourcePositions positions;
  for (int y = top; y < bottom; ++y) {
    warp.row_positions(y, column_terms, positions);
    std::uint8_t* row = result.ptr<std::uint8_t>(y);
    int i = 0;
    while (i < width) {
      if (i + avx2::kLanes <= width && avx2::interior(positions, i, last_column, last_row)) {
        const avx2::ChannelVectors channels = avx2::crop_channels(
            frame.ptr<std::uint8_t>(), step, avx2::pixel_offsets(positions, i, step), avx2::tap_products(positions, i));
        const __m256i samples[3] = {_mm256_cvttps_epi32(channels.channel[0]), _mm256_cvttps_epi32(channels.channel[1]),
                                    _mm256_cvttps_epi32(channels.channel[2])};
        avx2::store_pixels(samples, row + 3 * i);
        i += avx2::kLanes;
      } else {
        warp_pixel(frame, positions, i, row + 3 * i);
        ++i;
      }
    }
  }
}
#endif

}  // namespace

VisionFrame warp_affine(const VisionFrame& frame, const Matrix& matrix, cv::Size size) {
  const auto warp = frame.type() == CV_8UC3 && !frame.empty() && !size.empty()
                        ? FixedPointWarp::of(matrix, size, frame.size())
                        : std::nullopt;
  VisionFrame result;
  if (!warp) {
    cv::warpAffine(frame, result, matrix, size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return result;
  }
  result.create(size, CV_8UC3);
  const ColumnTerms column_terms = warp->column_terms(0, size.width);
  const int bands = (size.height + kBandRows - 1) / kBandRows;
#if LUMARIS_BILINEAR_AVX2
  const bool in_vectors =
      bilinear::avx2::enabled() && frame.cols >= 2 && frame.rows >= 2 && bilinear::addressable_in_32_bits(frame);
#endif
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    const int top = range.start * kBandRows, bottom = std::min(range.end * kBandRows, size.height);
#if LUMARIS_BILINEAR_AVX2
    if (in_vectors) {
      warp_rows_in_vectors(frame, *warp, column_terms, top, bottom, result);
      return;
    }
#endif
    warp_rows(frame, *warp, column_terms, top, bottom, result);
  });
  return result;
}

}  // namespace pelora::utils
