// warpAffine's source positions (OpenCV 4.6: 10 fractional bits, 32 interpolation
// steps), reproduced bit for bit so that a warp can run over part of its
// destination: pasting a crop back over its footprint alone, and cutting a crop
// with its rows shared out over all cores.
#pragma once

#include <array>
#include <cstddef>
#include <opencv2/core.hpp>
#include <optional>
#include <vector>

#include "pelora/typing.hpp"

namespace pelora::utils {

namespace fixed_point {

// Per destination column: the column's share of its source position, in the warp's
// fixed point, which is the same on every row.
struct ColumnTerms {
  std::vector<int> x, y;
};

// Where the pixels of one destination row sample the source.
struct SourcePositions {
  std::vector<int> column, row;             // the top-left tap
  std::vector<int> fraction_x, fraction_y;  // 0 ... 31, in 32nds of a pixel

  void resize(std::size_t count) {
    column.resize(count);
    row.resize(count);
    fraction_x.resize(count);
    fraction_y.resize(count);
  }
};

// warpAffine's per-pixel sampling, reproduced so that it can run over part of the
// destination. For every destination pixel warpAffine maps (x, y) through the
// inverse of the given matrix in 10-bit fixed point, from M[0] * x and
// M[1] * y + M[2] rounded separately, then keeps 5 fractional bits as the
// bilinear table index; the sample depends only on the absolute (x, y), so tables
// built here for a rectangle give the very pixels of the whole-frame warp.
class FixedPointWarp {
 public:
  // The mapping for warpAffine(src, dst, matrix, dst_size) without WARP_INVERSE_MAP,
  // or none where the fixed-point sums could saturate or overflow somewhere in the
  // destination (there the footprint would not bound the nonzero mask).
  static std::optional<FixedPointWarp> of(const Matrix& matrix, cv::Size dst_size, cv::Size src_size);

  // The destination pixels whose bilinear taps can reach a source of src_size:
  // the source rectangle, widened by more than a tap and the fixed-point
  // rounding, mapped to the destination, bounded and widened by a pixel.
  cv::Rect footprint(cv::Size src_size) const;

  // The terms of the `count` destination columns from x on.
  ColumnTerms column_terms(int x, int count) const;

  // The source positions of row y's pixels over the columns of `column_terms`, in
  // 32nds of a pixel as warpAffine rounds them: whole pixels (saturated to 16 bits,
  // as in its remap tables) and the fractions in x and in y.
  void row_positions(int y, const ColumnTerms& column_terms, SourcePositions& positions) const;

 private:
  static constexpr int kAbBits = 10;
  static constexpr int kAbScale = 1 << kAbBits;

  explicit FixedPointWarp(const std::array<double, 6>& m) : m_(m) {}

  std::array<double, 6> m_;  // destination to source
};

}  // namespace fixed_point

}  // namespace pelora::utils
