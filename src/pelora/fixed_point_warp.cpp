#include "pelora/fixed_point_warp.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace pelora::utils {

namespace fixed_point {

std::optional<FixedPointWarp> FixedPointWarp::of(const Matrix& matrix, cv::Size dst_size, cv::Size src_size) {
  std::array<double, 6> m{};
  cv::Mat m_view(2, 3, CV_64F, m.data());
  matrix.convertTo(m_view, CV_64F);
  // Destination to source, inverted exactly as warpAffine inverts it.
  double d = m[0] * m[4] - m[1] * m[3];
  d = d != 0 ? 1. / d : 0;
  const double a11 = m[4] * d;
  const double a22 = m[0] * d;
  m[0] = a11;
  m[1] *= -d;
  m[3] *= -d;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;

  if (!std::all_of(m.begin(), m.end(), [](double value) { return std::isfinite(value); })) return std::nullopt;
  if (m[0] * m[4] - m[1] * m[3] == 0) return std::nullopt;
  constexpr double kSafeFixedPoint = 1 << 30;
  const double last_x = std::max(dst_size.width - 1, 0);
  const double last_y = std::max(dst_size.height - 1, 0);
  const bool fits = std::abs(m[0]) * last_x * kAbScale < kSafeFixedPoint &&
                    std::abs(m[3]) * last_x * kAbScale < kSafeFixedPoint &&
                    (std::abs(m[1]) * last_y + std::abs(m[2])) * kAbScale < kSafeFixedPoint &&
                    (std::abs(m[4]) * last_y + std::abs(m[5])) * kAbScale < kSafeFixedPoint;
  // Saturated source coordinates (beyond +-32767) must stay outside the source.
  const bool source_fits = src_size.width < SHRT_MAX && src_size.height < SHRT_MAX;
  const bool destination_fits = dst_size.width < SHRT_MAX && dst_size.height < SHRT_MAX;
  if (!fits || !source_fits || !destination_fits) return std::nullopt;
  return FixedPointWarp(m);
}

cv::Rect FixedPointWarp::footprint(cv::Size src_size) const {
  const double det = m_[0] * m_[4] - m_[1] * m_[3];
  const double i0 = m_[4] / det, i1 = -m_[1] / det, i3 = -m_[3] / det, i4 = m_[0] / det;
  const double i2 = -(i0 * m_[2] + i1 * m_[5]), i5 = -(i3 * m_[2] + i4 * m_[5]);
  constexpr double kSourceMargin = 1.5;
  const double low_u = -kSourceMargin, high_u = src_size.width + kSourceMargin;
  const double low_v = -kSourceMargin, high_v = src_size.height + kSourceMargin;
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const double u : {low_u, high_u}) {
    for (const double v : {low_v, high_v}) {
      const double x = i0 * u + i1 * v + i2;
      const double y = i3 * u + i4 * v + i5;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  // Clamped first: the corners can lie far beyond any frame.
  constexpr double kLimit = 1 << 28;
  const int left = static_cast<int>(std::floor(std::clamp(min_x, -kLimit, kLimit))) - 1;
  const int top = static_cast<int>(std::floor(std::clamp(min_y, -kLimit, kLimit))) - 1;
  const int right = static_cast<int>(std::ceil(std::clamp(max_x, -kLimit, kLimit))) + 2;
  const int bottom = static_cast<int>(std::ceil(std::clamp(max_y, -kLimit, kLimit))) + 2;
  return cv::Rect(cv::Point(left, top), cv::Point(right, bottom));
}

ColumnTerms FixedPointWarp::column_terms(int x, int count) const {
  ColumnTerms terms{std::vector<int>(count), std::vector<int>(count)};
  for (int i = 0; i < count; ++i) {
    terms.x[i] = cv::saturate_cast<int>(m_[0] * (x + i) * kAbScale);
    terms.y[i] = cv::saturate_cast<int>(m_[3] * (x + i) * kAbScale);
  }
  return terms;
}

void FixedPointWarp::row_positions(int y, const ColumnTerms& column_terms, SourcePositions& positions) const {
  const std::vector<int>& x_terms = column_terms.x;
  const std::vector<int>& y_terms = column_terms.y;
  constexpr int kRoundDelta = kAbScale / cv::INTER_TAB_SIZE / 2;
  constexpr int kTabMask = cv::INTER_TAB_SIZE - 1;
  const int x_start = cv::saturate_cast<int>((m_[1] * y + m_[2]) * kAbScale) + kRoundDelta;
  const int y_start = cv::saturate_cast<int>((m_[4] * y + m_[5]) * kAbScale) + kRoundDelta;
  const int count = static_cast<int>(x_terms.size());
  positions.resize(count);
  constexpr int kShift = kAbBits - cv::INTER_BITS;
  int i = 0;
#if CV_SIMD128
  // Eight at a time; the 16-bit saturation is a saturating pack and a widening back.
  const cv::v_int32x4 x_base = cv::v_setall_s32(x_start), y_base = cv::v_setall_s32(y_start);
  const cv::v_int32x4 tab_mask = cv::v_setall_s32(kTabMask);
  for (; i + 8 <= count; i += 8) {
    cv::v_int32x4 sx[2], sy[2];
    for (int half = 0; half < 2; ++half) {
      sx[half] = (x_base + cv::v_load(&x_terms[i + 4 * half])) >> kShift;
      sy[half] = (y_base + cv::v_load(&y_terms[i + 4 * half])) >> kShift;
      cv::v_store(&positions.fraction_x[i + 4 * half], sx[half] & tab_mask);
      cv::v_store(&positions.fraction_y[i + 4 * half], sy[half] & tab_mask);
    }
    cv::v_int32x4 column[2], row[2];
    cv::v_expand(cv::v_pack(sx[0] >> cv::INTER_BITS, sx[1] >> cv::INTER_BITS), column[0], column[1]);
    cv::v_expand(cv::v_pack(sy[0] >> cv::INTER_BITS, sy[1] >> cv::INTER_BITS), row[0], row[1]);
    for (int half = 0; half < 2; ++half) {
      cv::v_store(&positions.column[i + 4 * half], column[half]);
      cv::v_store(&positions.row[i + 4 * half], row[half]);
    }
  }
#endif
  for (; i < count; ++i) {
    const int sx = (x_start + x_terms[i]) >> kShift;
    const int sy = (y_start + y_terms[i]) >> kShift;
    positions.column[i] = cv::saturate_cast<short>(sx >> cv::INTER_BITS);
    positions.row[i] = cv::saturate_cast<short>(sy >> cv::INTER_BITS);
    positions.fraction_x[i] = sx & kTabMask;
    positions.fraction_y[i] = sy & kTabMask;
  }
}

}  // namespace fixed_point

}  // namespace pelora::utils
