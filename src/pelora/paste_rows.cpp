#include "pelora/paste_rows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "pelora/bilinear.hpp"

namespace pelora::utils {

namespace {

using bilinear::crop_channel;
using bilinear::load_word;
using bilinear::TapWeights;
using fixed_point::ColumnTerms;
using fixed_point::FixedPointWarp;
using fixed_point::SourcePositions;

// What one row of a paste reads: the frame's row and the mask and crop that are
// warped onto it.
template <typename CropSample>
struct PasteRow {
  const std::uint8_t* frame;  // the row's first pixel of the part
  std::uint8_t* result;
  const Mask& mask;
  const VisionFrame& crop;
  const SourcePositions& positions;
  bool finite_crop;          // no NaN or infinity in the crop
  int mask_step, crop_step;  // in samples
};

// Whether all four taps of pixel i lie outside the mask.
template <typename CropSample>
bool outside_mask(const PasteRow<CropSample>& row, int i) {
  const int x = row.positions.column[i], y = row.positions.row[i];
  return x >= row.mask.cols || x + 1 < 0 || y >= row.mask.rows || y + 1 < 0;
}

// With every tap outside the mask, the mask value is 0 and the blend of a finite
// crop sample gives the frame's own sample: pixels [begin, end) of the row copied.
template <typename CropSample>
void keep_frame_pixels(const PasteRow<CropSample>& row, int begin, int end) {
  if (row.result != row.frame && end > begin) {
    std::memcpy(row.result + 3 * begin, row.frame + 3 * begin, 3 * (end - begin));
  }
}

// One pixel of a pasted row: it samples the mask (zero outside it) and the crop
// (its edge repeated outside it) as warpAffine would at that pixel, and blends.
template <typename CropSample>
void paste_pixel(const PasteRow<CropSample>& row, int i) {
  if (row.finite_crop && outside_mask(row, i)) {
    keep_frame_pixels(row, i, i + 1);
    return;
  }
  const int x = row.positions.column[i], y = row.positions.row[i];
  const TapWeights weights(row.positions.fraction_x[i], row.positions.fraction_y[i]);
  const auto mask_tap = [&](int tap_x, int tap_y) {
    const bool inside = tap_x >= 0 && tap_y >= 0 && tap_x < row.mask.cols && tap_y < row.mask.rows;
    return inside ? row.mask.template ptr<float>(tap_y)[tap_x] : 0.0f;
  };
  const float mask_value = clip_mask(mask_tap(x, y) * weights.real(0) + mask_tap(x + 1, y) * weights.real(1) +
                                     mask_tap(x, y + 1) * weights.real(2) + mask_tap(x + 1, y + 1) * weights.real(3));
  const int last_column = row.crop.cols - 1, last_row = row.crop.rows - 1;
  const int left = std::clamp(x, 0, last_column), right = std::clamp(x + 1, 0, last_column);
  const CropSample* top = row.crop.template ptr<CropSample>(std::clamp(y, 0, last_row));
  const CropSample* bottom = row.crop.template ptr<CropSample>(std::clamp(y + 1, 0, last_row));
  const std::array<const CropSample*, 4> taps{top + 3 * left, top + 3 * right, bottom + 3 * left, bottom + 3 * right};
  for (int channel = 0; channel < 3; ++channel) {
    row.result[3 * i + channel] =
        blend_sample(mask_value, crop_channel(taps, channel, weights), row.frame[3 * i + channel]);
  }
}

#if CV_SIMD128
constexpr int kLanes = 4;

// The three channels of the pixels at `offsets`, one per lane, channel c in bits
// 8c ... 8c + 7 (little-endian byte order; other CPUs take the scalar path). A
// right-hand tap is read from the byte before it, so that the read never passes
// the pixel's last byte (the crop's last pixel can be one).
inline cv::v_uint32x4 pixel_words(const std::uint8_t* crop, const std::array<int, kLanes>& offsets, bool right_tap) {
  if (!right_tap) {
    return cv::v_uint32x4(load_word(crop + offsets[0]), load_word(crop + offsets[1]), load_word(crop + offsets[2]),
                          load_word(crop + offsets[3]));
  }
  return cv::v_uint32x4(load_word(crop + offsets[0] - 1), load_word(crop + offsets[1] - 1),
                        load_word(crop + offsets[2] - 1), load_word(crop + offsets[3] - 1)) >>
         8;
}

// The 8-bit crop's channels at the four taps of four pixels, as paste_pixel samples
// them where every tap lies inside the crop. The fixed-point products and sums are
// integers below 2^24, so 32-bit floats hold them exactly.
inline std::array<cv::v_float32x4, 3> crop_channels(const std::uint8_t* crop, int step,
                                                    const std::array<int, kLanes>& offsets,
                                                    const std::array<cv::v_float32x4, 4>& products) {
  const std::array<int, 4> tap_offsets{0, 3, step, step + 3};
  std::array<cv::v_float32x4, 3> sums;
  for (int tap = 0; tap < 4; ++tap) {
    std::array<int, kLanes> tap_pixels;
    for (int lane = 0; lane < kLanes; ++lane) tap_pixels[lane] = offsets[lane] + tap_offsets[tap];
    const cv::v_uint32x4 words = pixel_words(crop, tap_pixels, tap % 2 == 1);
    const cv::v_float32x4 weight = products[tap] * cv::v_setall_f32(32.0f);
    for (int channel = 0; channel < 3; ++channel) {
      const cv::v_uint32x4 samples = (words >> (8 * channel)) & cv::v_setall_u32(0xff);
      const cv::v_float32x4 product = cv::v_cvt_f32(cv::v_reinterpret_as_s32(samples)) * weight;
      sums[channel] = tap == 0 ? product : sums[channel] + product;
    }
  }
  // (sum + 2^14) >> 15, the sum being non-negative.
  for (cv::v_float32x4& sum : sums) {
    sum = cv::v_cvt_f32(cv::v_trunc((sum + cv::v_setall_f32(1 << 14)) * cv::v_setall_f32(1.0f / (1 << 15))));
  }
  return sums;
}

// The float crop's channels at the four taps of four pixels, summed in warpAffine's
// order. Each tap's pixel is loaded whole with its neighbouring sample (a right-hand
// tap with the one before it) and the lanes are transposed into channels.
inline std::array<cv::v_float32x4, 3> crop_channels(const float* crop, int step, const std::array<int, kLanes>& offsets,
                                                    const std::array<cv::v_float32x4, 4>& products) {
  const std::array<int, 4> tap_offsets{0, 3, step, step + 3};
  std::array<cv::v_float32x4, 3> sums;
  for (int tap = 0; tap < 4; ++tap) {
    const int shift = tap % 2 == 1 ? -1 : 0;
    const float* base = crop + tap_offsets[tap] + shift;
    std::array<cv::v_float32x4, 4> samples;
    cv::v_transpose4x4(cv::v_load(base + offsets[0]), cv::v_load(base + offsets[1]), cv::v_load(base + offsets[2]),
                       cv::v_load(base + offsets[3]), samples[0], samples[1], samples[2], samples[3]);
    const cv::v_float32x4 weight = products[tap] * cv::v_setall_f32(1.0f / 1024.0f);
    for (int channel = 0; channel < 3; ++channel) {
      const cv::v_float32x4 product = samples[channel - shift] * weight;
      sums[channel] = tap == 0 ? product : sums[channel] + product;
    }
  }
  return sums;
}

bool any_not_a_number(const cv::v_float32x4& values) { return cv::v_check_any(values != values); }

// Four pixels from i on whose taps all lie inside the mask and the crop, with
// paste_pixel's arithmetic in vectors. False, and nothing written, when a mask
// value or a blend is not a number: the vector clamps would not keep it as
// paste_pixel does.
template <typename CropSample>
bool paste_interior_pixels(const PasteRow<CropSample>& row, int i) {
  using namespace cv;
  const SourcePositions& positions = row.positions;
  const int mask_step = row.mask_step, crop_step = row.crop_step;
  std::array<int, kLanes> mask_offsets, crop_offsets;
  for (int lane = 0; lane < kLanes; ++lane) {
    mask_offsets[lane] = positions.row[i + lane] * mask_step + positions.column[i + lane];
    crop_offsets[lane] = positions.row[i + lane] * crop_step + 3 * positions.column[i + lane];
  }
  // The weights' integer products, exact in floats: real weights are these / 1024.
  const v_float32x4 fraction_x = v_cvt_f32(v_load(&positions.fraction_x[i]));
  const v_float32x4 fraction_y = v_cvt_f32(v_load(&positions.fraction_y[i]));
  const v_float32x4 full = v_setall_f32(cv::INTER_TAB_SIZE);
  const std::array<v_float32x4, 4> products{(full - fraction_y) * (full - fraction_x), (full - fraction_y) * fraction_x,
                                            fraction_y * (full - fraction_x), fraction_y * fraction_x};

  const float* mask = row.mask.template ptr<float>();
  const std::array<int, 4> mask_taps{0, 1, mask_step, mask_step + 1};
  v_float32x4 mask_value;
  for (int tap = 0; tap < 4; ++tap) {
    const int offset = mask_taps[tap];
    const v_float32x4 samples(mask[mask_offsets[0] + offset], mask[mask_offsets[1] + offset],
                              mask[mask_offsets[2] + offset], mask[mask_offsets[3] + offset]);
    const v_float32x4 product = samples * (products[tap] * v_setall_f32(1.0f / 1024.0f));
    mask_value = tap == 0 ? product : mask_value + product;
  }
  if (any_not_a_number(mask_value)) return false;
  const v_float32x4 one = v_setall_f32(1.0f), zero = v_setzero_f32();
  mask_value = v_min(v_max(mask_value, zero), one);
  const v_float32x4 frame_weight = one - mask_value;

  const std::array<v_float32x4, 3> crop =
      crop_channels(row.crop.template ptr<CropSample>(), crop_step, crop_offsets, products);

  // The four frame pixels are 12 bytes: the last is read with the byte before it.
  const std::uint8_t* frame = row.frame + 3 * i;
  const v_uint32x4 frame_words(load_word(frame), load_word(frame + 3), load_word(frame + 6), load_word(frame + 8) >> 8);
  std::array<std::array<int, kLanes>, 3> samples;
  for (int channel = 0; channel < 3; ++channel) {
    const v_uint32x4 frame_samples = (frame_words >> (8 * channel)) & v_setall_u32(0xff);
    const v_float32x4 blended =
        mask_value * crop[channel] + frame_weight * v_cvt_f32(v_reinterpret_as_s32(frame_samples));
    if (any_not_a_number(blended)) return false;
    v_store(samples[channel].data(), v_trunc(v_min(v_max(blended, zero), v_setall_f32(255.0f))));
  }
  for (int lane = 0; lane < kLanes; ++lane) {
    for (int channel = 0; channel < 3; ++channel) {
      row.result[3 * (i + lane) + channel] = static_cast<std::uint8_t>(samples[channel][lane]);
    }
  }
  return true;
}
#endif

#if LUMARIS_BILINEAR_AVX2
// The same arithmetic in eight lanes, for CPUs with AVX2.
namespace avx2 {

using bilinear::avx2::any_not_a_number;
using bilinear::avx2::ChannelVectors;
using bilinear::avx2::crop_channels;
using bilinear::avx2::interior;
using bilinear::avx2::kLanes;
using bilinear::avx2::load_lanes;
using bilinear::avx2::pixel_offsets;
using bilinear::avx2::store_pixels;
using bilinear::avx2::tap_products;
using bilinear::avx2::TapVectors;
using bilinear::avx2::word_byte;

// The mask at the four taps, summed in paste_pixel's order. A lane's two taps in a
// row are two consecutive floats: both rows are loaded into one 128-bit half and
// the halves transposed into one vector per tap.
LUMARIS_AVX2_FUNCTION inline __m256 mask_at_taps(const float* mask, int step, __m256i offsets,
                                                 const TapVectors& products) {
  alignas(32) int offset[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offset), offsets);
  const auto both_rows = [&](int lane) {
    const float* top = mask + offset[lane];
    return _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(top)),
                        reinterpret_cast<const __m64*>(top + step));
  };
  __m256 rows[4];  // lanes l and l + 4: top-left, top-right, bottom-left, bottom-right
  for (int l = 0; l < 4; ++l) rows[l] = _mm256_insertf128_ps(_mm256_castps128_ps256(both_rows(l)), both_rows(l + 4), 1);
  const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]), t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
  const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]), t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
  const __m256 taps[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                          _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
  __m256 sum = _mm256_setzero_ps();
  for (int tap = 0; tap < 4; ++tap) {
    const __m256 product = _mm256_mul_ps(taps[tap], _mm256_mul_ps(products.tap[tap], _mm256_set1_ps(1.0f / 1024.0f)));
    sum = tap == 0 ? product : _mm256_add_ps(sum, product);
  }
  return sum;
}

// paste_interior_pixels over eight pixels from i.
template <typename CropSample>
LUMARIS_AVX2_FUNCTION bool paste_interior_pixels(const PasteRow<CropSample>& row, int i) {
  const SourcePositions& positions = row.positions;
  const __m256i column = load_lanes(&positions.column[i]), source_row = load_lanes(&positions.row[i]);
  const TapVectors products = tap_products(positions, i);

  const __m256 mask_value = mask_at_taps(
      row.mask.template ptr<float>(), row.mask_step,
      _mm256_add_epi32(_mm256_mullo_epi32(source_row, _mm256_set1_epi32(row.mask_step)), column), products);
  if (any_not_a_number(mask_value)) return false;
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 clipped_mask = _mm256_min_ps(_mm256_max_ps(mask_value, zero), one);
  const __m256 frame_weight = _mm256_sub_ps(one, clipped_mask);

  const ChannelVectors crop = crop_channels(row.crop.template ptr<CropSample>(), row.crop_step,
                                            pixel_offsets(positions, i, row.crop_step), products);

  // The eight frame pixels are 24 bytes: pixels 0-3 from the first 16, 4-7 from the last 16.
  const std::uint8_t* frame = row.frame + 3 * i;
  const __m256i frame_bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(frame + 8)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(frame)));
  const __m256i frame_words =
      _mm256_shuffle_epi8(frame_bytes, _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6,
                                                        -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1));
  __m256i samples[3];
  for (int channel = 0; channel < 3; ++channel) {
    const __m256 frame_samples = _mm256_cvtepi32_ps(word_byte(frame_words, channel));
    const __m256 blended =
        _mm256_add_ps(_mm256_mul_ps(clipped_mask, crop.channel[channel]), _mm256_mul_ps(frame_weight, frame_samples));
    if (any_not_a_number(blended)) return false;
    samples[channel] = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(blended, zero), _mm256_set1_ps(255.0f)));
  }
  store_pixels(samples, row.result + 3 * i);
  return true;
}

// Pixels [begin, end) of a row: runs of eight whose taps all lie inside the mask
// and the crop in vectors, the rest (the footprint's edges) pixel by pixel.
template <typename CropSample>
LUMARIS_AVX2_FUNCTION void paste_pixels(const PasteRow<CropSample>& row, int begin, int end, unsigned last_column,
                                        unsigned last_row) {
  const __m256i last_columns = _mm256_set1_epi32(static_cast<int>(last_column));
  const __m256i last_rows = _mm256_set1_epi32(static_cast<int>(last_row));
  int i = begin;
  while (i < end) {
    if (i + kLanes <= end && interior(row.positions, i, last_columns, last_rows)) {
      if (!avx2::paste_interior_pixels(row, i)) {
        for (int lane = 0; lane < kLanes; ++lane) paste_pixel(row, i + lane);
      }
      i += kLanes;
    } else {
      paste_pixel(row, i++);
    }
  }
}

}  // namespace avx2
#endif

// The pixels of `part` of the frame, pasted into `destination` (part's size) in one
// pass over each row, with no warped array ever stored. Runs of four pixels (eight
// with AVX2) whose taps all lie inside the mask and the crop go through vectors.
template <typename CropSample>
void paste_part(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                bool finite_crop, const FixedPointWarp& warp, const cv::Rect& part, cv::Mat destination) {
  const auto column_terms = warp.column_terms(part.x, part.width);
  const auto mask_step = static_cast<int>(crop_mask.step1());
  const auto crop_step = static_cast<int>(crop_vision_frame.step1());
  SourcePositions positions;
  // The top-left taps whose four taps lie inside both the mask and the crop. The
  // vectors address samples with 32-bit offsets.
  const auto last_column = static_cast<unsigned>(std::min(crop_mask.cols, crop_vision_frame.cols) - 2);
  const auto last_row = static_cast<unsigned>(std::min(crop_mask.rows, crop_vision_frame.rows) - 2);
  const bool has_interior =
      std::endian::native == std::endian::little && std::min(crop_mask.cols, crop_vision_frame.cols) >= 2 &&
      std::min(crop_mask.rows, crop_vision_frame.rows) >= 2 && bilinear::addressable_in_32_bits(crop_mask) &&
      bilinear::addressable_in_32_bits(crop_vision_frame);
#if LUMARIS_BILINEAR_AVX2
  const bool wide_vectors = bilinear::avx2::enabled();
#endif
  for (int j = 0; j < part.height; ++j) {
    warp.row_positions(part.y + j, column_terms, positions);
    const PasteRow<CropSample> row{temp_vision_frame.ptr<std::uint8_t>(part.y + j) + 3 * part.x,
                                   destination.ptr<std::uint8_t>(j),
                                   crop_mask,
                                   crop_vision_frame,
                                   positions,
                                   finite_crop,
                                   mask_step,
                                   crop_step};
    // The row's pixels on either side of the mask's footprint keep the frame's.
    int begin = 0, end = part.width;
    if (finite_crop) {
      while (begin < end && outside_mask(row, begin)) ++begin;
      while (end > begin && outside_mask(row, end - 1)) --end;
      keep_frame_pixels(row, 0, begin);
      keep_frame_pixels(row, end, part.width);
    }
    int i = begin;
#if LUMARIS_BILINEAR_AVX2
    if (has_interior && wide_vectors) {
      avx2::paste_pixels(row, begin, end, last_column, last_row);
      continue;
    }
#endif
#if CV_SIMD128
    if (has_interior) {
      for (; i + kLanes <= end; i += kLanes) {
        bool interior = true;
        for (int lane = 0; lane < kLanes; ++lane) {
          interior = interior && static_cast<unsigned>(positions.column[i + lane]) <= last_column &&
                     static_cast<unsigned>(positions.row[i + lane]) <= last_row;
        }
        if (interior && paste_interior_pixels(row, i)) continue;
        for (int lane = 0; lane < kLanes; ++lane) paste_pixel(row, i + lane);
      }
    }
#endif
    for (; i < end; ++i) paste_pixel(row, i);
  }
}

}  // namespace

void paste_part(const VisionFrame& temp_vision_frame, const VisionFrame& crop_vision_frame, const Mask& crop_mask,
                bool finite_crop, const FixedPointWarp& warp, const cv::Rect& part, cv::Mat destination) {
  if (crop_vision_frame.depth() == CV_8U) {
    paste_part<std::uint8_t>(temp_vision_frame, crop_vision_frame, crop_mask, finite_crop, warp, part, destination);
  } else {
    paste_part<float>(temp_vision_frame, crop_vision_frame, crop_mask, finite_crop, warp, part, destination);
  }
}

}  // namespace pelora::utils
