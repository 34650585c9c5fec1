// warpAffine's bilinear sampling (OpenCV 4.6, 32 steps per pixel) of one pixel's
// four taps, shared by the crop warp and the paste-back: the weights, the sums in
// warpAffine's order and rounding, and the same in eight AVX2 lanes. The float sums
// are warpAffine's only without fused multiply-adds: the sources that include this
// are built with -ffp-contract=off.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>

#include "pelora/fixed_point_warp.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define LUMARIS_BILINEAR_AVX2 1
#include <immintrin.h>
#endif

namespace pelora::utils::bilinear {

// warpAffine's bilinear weights of the four taps (top-left, top-right,
// bottom-left, bottom-right) at a position fx, fy 32nds of a pixel past the top-left
// one. They are exact multiples of 1/1024, so the 32-bit floats that it uses for
// float sources and the 15-bit fixed point for 8-bit ones hold them exactly.
struct TapWeights {
  std::array<int, 4> products;  // in 1/1024

  TapWeights(int fx, int fy) : products{(32 - fy) * (32 - fx), (32 - fy) * fx, fy * (32 - fx), fy * fx} {}
  float real(int tap) const { return static_cast<float>(products[tap]) * (1.0f / 1024.0f); }
  int fixed(int tap) const { return products[tap] * 32; }
};

// An 8-bit source's channel at the four taps, as warpAffine sums them in fixed
// point and rounds back to 8 bits.
inline float crop_channel(const std::array<const std::uint8_t*, 4>& taps, int channel, const TapWeights& weights) {
  const int sum = taps[0][channel] * weights.fixed(0) + taps[1][channel] * weights.fixed(1) +
                  taps[2][channel] * weights.fixed(2) + taps[3][channel] * weights.fixed(3);
  return static_cast<float>((sum + (1 << 14)) >> 15);
}

// A float source's channel at the four taps, summed in warpAffine's order.
inline float crop_channel(const std::array<const float*, 4>& taps, int channel, const TapWeights& weights) {
  return taps[0][channel] * weights.real(0) + taps[1][channel] * weights.real(1) + taps[2][channel] * weights.real(2) +
         taps[3][channel] * weights.real(3);
}

// Whether every sample of `source` can be addressed with a 32-bit offset, as the
// vector forms address them.
inline bool addressable_in_32_bits(const cv::Mat& source) { return source.step1() * source.rows < INT_MAX; }

// Four bytes from `bytes`, without the alignment a plain load would need.
inline std::uint32_t load_word(const std::uint8_t* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

#if LUMARIS_BILINEAR_AVX2
// The eight-lane forms, for CPUs with AVX2 (the caller checks at run time; the
// functions carry the instruction set themselves, so the rest of the build stays
// baseline). Each lane's taps are loaded on their own and transposed into vectors,
// which on most CPUs is faster than gathering them.
#define LUMARIS_AVX2_FUNCTION __attribute__((target("avx2")))

namespace avx2 {

using fixed_point::SourcePositions;

constexpr int kLanes = 8;

// Whether to take the eight-lane forms: OpenCV's view of the CPU, which
// cv::setUseOptimized(false) or OPENCV_CPU_DISABLE turn off.
inline bool enabled() { return cv::checkHardwareSupport(CV_CPU_AVX2); }

// Per-channel and per-tap vectors (std::array would drop the vector type's attributes).
struct ChannelVectors {
  __m256 channel[3];
};
struct TapVectors {
  __m256 tap[4];
};

LUMARIS_AVX2_FUNCTION inline __m256i load_lanes(const int* values) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
}

LUMARIS_AVX2_FUNCTION inline bool any_not_a_number(__m256 values) {
  return _mm256_movemask_ps(_mm256_cmp_ps(values, values, _CMP_UNORD_Q)) != 0;
}

// Byte `first` of every 32-bit word, zero-extended: the channel that starts there.
LUMARIS_AVX2_FUNCTION inline __m256i word_byte(__m256i words, int first) {
  const auto f = static_cast<char>(first);
  const char z = -1;
  return _mm256_shuffle_epi8(words, _mm256_setr_epi8(f, z, z, z, f + 4, z, z, z, f + 8, z, z, z, f + 12, z, z, z, f, z,
                                                     z, z, f + 4, z, z, z, f + 8, z, z, z, f + 12, z, z, z));
}

// Whether the top-left taps of the eight pixels from i all lie within columns
// 0 ... last_column and rows 0 ... last_row (compared as unsigned, so that
// negative positions are outside), which puts all four taps inside a source
// one larger each way.
LUMARIS_AVX2_FUNCTION inline bool interior(const SourcePositions& positions, int i, __m256i last_column,
                                           __m256i last_row) {
  const __m256i column = load_lanes(&positions.column[i]), row = load_lanes(&positions.row[i]);
  const __m256i inside = _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_min_epu32(column, last_column), column),
                                          _mm256_cmpeq_epi32(_mm256_min_epu32(row, last_row), row));
  return _mm256_movemask_epi8(inside) == -1;
}

// The four taps' weights of the eight pixels from i, as the integer products of
// TapWeights (exact in floats).
LUMARIS_AVX2_FUNCTION inline TapVectors tap_products(const SourcePositions& positions, int i) {
  const __m256 fraction_x = _mm256_cvtepi32_ps(load_lanes(&positions.fraction_x[i]));
  const __m256 fraction_y = _mm256_cvtepi32_ps(load_lanes(&positions.fraction_y[i]));
  const __m256 full = _mm256_set1_ps(cv::INTER_TAB_SIZE);
  const __m256 rest_x = _mm256_sub_ps(full, fraction_x), rest_y = _mm256_sub_ps(full, fraction_y);
  return {{_mm256_mul_ps(rest_y, rest_x), _mm256_mul_ps(rest_y, fraction_x), _mm256_mul_ps(fraction_y, rest_x),
           _mm256_mul_ps(fraction_y, fraction_x)}};
}

// Where the top-left taps of the eight pixels from i start in a three-channel
// source whose rows are `step` samples apart.
LUMARIS_AVX2_FUNCTION inline __m256i pixel_offsets(const SourcePositions& positions, int i, int step) {
  return _mm256_add_epi32(_mm256_mullo_epi32(load_lanes(&positions.row[i]), _mm256_set1_epi32(step)),
                          _mm256_mullo_epi32(load_lanes(&positions.column[i]), _mm256_set1_epi32(3)));
}

// Eight pixels' channels (each 0 ... 255 in a 32-bit lane) stored as 24 bytes.
LUMARIS_AVX2_FUNCTION inline void store_pixels(const __m256i (&samples)[3], std::uint8_t* pixels) {
  const __m256i words =
      _mm256_or_si256(samples[0], _mm256_or_si256(_mm256_slli_epi32(samples[1], 8), _mm256_slli_epi32(samples[2], 16)));
  // Three bytes of each word, twelve per half.
  const __m256i packed =
      _mm256_shuffle_epi8(words, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                                  6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  const __m128i low = _mm256_castsi256_si128(packed), high = _mm256_extracti128_si256(packed, 1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels), low);
  const auto low_tail = static_cast<std::uint32_t>(_mm_extract_epi32(low, 2));
  std::memcpy(pixels + 8, &low_tail, sizeof low_tail);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pixels + 12), high);
  const auto high_tail = static_cast<std::uint32_t>(_mm_extract_epi32(high, 2));
  std::memcpy(pixels + 20, &high_tail, sizeof high_tail);
}

// An 8-bit source's channels at the four taps of eight pixels, as crop_channel sums
// them, where every tap lies inside the source.
LUMARIS_AVX2_FUNCTION inline ChannelVectors crop_channels(const std::uint8_t* crop, int step, __m256i offsets,
                                                          const TapVectors& products) {
  const std::array<int, 4> tap_offsets{0, 3 - 1, step, step + 3 - 1};
  alignas(32) int offset[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offset), offsets);
  ChannelVectors sums;
  for (int tap = 0; tap < 4; ++tap) {
    const std::uint8_t* base = crop + tap_offsets[tap];
    const __m256i words =
        _mm256_setr_epi32(static_cast<int>(load_word(base + offset[0])), static_cast<int>(load_word(base + offset[1])),
                          static_cast<int>(load_word(base + offset[2])), static_cast<int>(load_word(base + offset[3])),
                          static_cast<int>(load_word(base + offset[4])), static_cast<int>(load_word(base + offset[5])),
                          static_cast<int>(load_word(base + offset[6])), static_cast<int>(load_word(base + offset[7])));
    const __m256 weight = _mm256_mul_ps(products.tap[tap], _mm256_set1_ps(32.0f));
    const int first = tap % 2;  // a right-hand tap is read from the byte before it
    for (int channel = 0; channel < 3; ++channel) {
      const __m256 product = _mm256_mul_ps(_mm256_cvtepi32_ps(word_byte(words, first + channel)), weight);
      sums.channel[channel] = tap == 0 ? product : _mm256_add_ps(sums.channel[channel], product);
    }
  }
  for (__m256& sum : sums.channel) {
    sum = _mm256_cvtepi32_ps(_mm256_cvttps_epi32(
        _mm256_mul_ps(_mm256_add_ps(sum, _mm256_set1_ps(1 << 14)), _mm256_set1_ps(1.0f / (1 << 15)))));
  }
  return sums;
}

// Lanes l and l + 4 in the low and high halves: four floats from each of two addresses.
LUMARIS_AVX2_FUNCTION inline __m256 load_halves(const float* low, const float* high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), _mm_loadu_ps(high), 1);
}

// A float source's channels at the four taps of eight pixels, as crop_channel sums
// them, where every tap lies inside the source. A tap row's
// two pixels are six consecutive floats per lane, loaded as floats 0-3 and 2-5 and
// transposed into one vector per tap and channel.
LUMARIS_AVX2_FUNCTION inline ChannelVectors crop_channels(const float* crop, int step, __m256i offsets,
                                                          const TapVectors& products) {
  alignas(32) int offset[kLanes];
  _mm256_store_si256(reinterpret_cast<__m256i*>(offset), offsets);
  ChannelVectors sums;
  for (int tap_row = 0; tap_row < 2; ++tap_row) {
    const float* base = crop + tap_row * step;
    __m256 first[4], last[4];  // floats 0-3 and 2-5 of lanes l and l + 4
    for (int l = 0; l < 4; ++l) {
      first[l] = load_halves(base + offset[l], base + offset[l + 4]);
      last[l] = load_halves(base + offset[l] + 2, base + offset[l + 4] + 2);
    }
    const __m256 t0 = _mm256_unpacklo_ps(first[0], first[1]), t1 = _mm256_unpackhi_ps(first[0], first[1]);
    const __m256 t2 = _mm256_unpacklo_ps(first[2], first[3]), t3 = _mm256_unpackhi_ps(first[2], first[3]);
    const __m256 u1 = _mm256_unpackhi_ps(last[0], last[1]), u3 = _mm256_unpackhi_ps(last[2], last[3]);
    // Left tap's channels, then the right tap's.
    const __m256 left[3] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                            _mm256_shuffle_ps(t1, t3, 0x44)};
    const __m256 right[3] = {_mm256_shuffle_ps(t1, t3, 0xee), _mm256_shuffle_ps(u1, u3, 0x44),
                             _mm256_shuffle_ps(u1, u3, 0xee)};
    const int left_tap = 2 * tap_row, right_tap = left_tap + 1;
    const __m256 left_weight = _mm256_mul_ps(products.tap[left_tap], _mm256_set1_ps(1.0f / 1024.0f));
    const __m256 right_weight = _mm256_mul_ps(products.tap[right_tap], _mm256_set1_ps(1.0f / 1024.0f));
    for (int channel = 0; channel < 3; ++channel) {
      const __m256 left_product = _mm256_mul_ps(left[channel], left_weight);
      sums.channel[channel] = tap_row == 0 ? left_product : _mm256_add_ps(sums.channel[channel], left_product);
      sums.channel[channel] = _mm256_add_ps(sums.channel[channel], _mm256_mul_ps(right[channel], right_weight));
    }
  }
  return sums;
}

}  // namespace avx2
#endif

}  // namespace pelora::utils::bilinear
