#pragma once

// What the generated test models compute, shared by the generator and by the
// tests that draw inputs for them and predict their outputs. The models are
// written by make_test_models into the folder LUMARIS_TEST_MODELS_DIR (a compile
// definition of the `lumaris_test_models` CMake target).
//
// Detector ("scrfd_2.5g.onnx"): it finds bright square marks on a dark
// background. For each stride s (8, 16, 32) and each anchor point (col*s, row*s)
// it looks at a window of side 4s centred on the point (and a ring out to 8s):
//   - the window's mass M (sum of v/255 over its pixels, mean of B, G, R) and the
//     centroid of that mass relative to the point, (ox, oy);
//   - the mark's side is estimated as L = sqrt(M);
//   - box distances (in stride units) put the box at the centroid with side L:
//     left = (L/2 - ox)/s, top = (L/2 - oy)/s, right = (L/2 + ox)/s, bottom = (L/2 + oy)/s;
//   - landmark k sits at centroid + ((u_k - 0.5) L, (v_k - 0.5) L), with (u_k, v_k)
//     from kMarkLandmarks, in stride units from the point like the boxes;
//   - the score is sigmoid(kScoreBias - kFillWeight (M/(4s)^2 - kPreferredFill)^2
//     - kRingWeight ring - kOffsetWeight (ox^2 + oy^2)/s^2), where ring is the mass
//     between the window and the 8s square divided by that band's area. The second
//     anchor of a position scores kSecondAnchorFactor times the first.
// So a white (255) square of side L centred at (cx, cy) in detector-input pixels,
// with L between 2s and 3s of some stride, gives a face box (cx - L/2, cy - L/2,
// cx + L/2, cy + L/2) and landmarks (cx + (u_k - 0.5) L, cy + (v_k - 0.5) L), exactly
// when the mark lies whole inside the window of its nearest anchor. The score
// peaks at the anchor nearest the mark's centre (about 0.98 for L = 3s, 0.65 for
// L = 2s) and falls on neighbouring anchors; a grey mark of sample value v scores
// lower and its box shrinks by sqrt(v/255). Sizes that suit: 16-24 px (stride 8),
// 32-48 px (stride 16), 64-96 px (stride 32). Keep at least one mark side of dark
// gap between marks so that they do not disturb each other's ring. An all-dark
// image scores about 0.001 everywhere.
//
// Embedder ("arcface_w600k_r50.onnx"): the crop is average-pooled to 14 x 14 per
// channel, the mean of all 588 values is subtracted, and the result is multiplied
// by a fixed pseudo-random 588 x 512 matrix; a small fixed vector is added so that
// a uniform crop does not give a zero vector. Equal crops give equal vectors and
// the channel order matters. Face marks aligned by their own landmarks give
// nearly equal crops: give marks different colours or inner patterns to make
// different identities.
//
// Swapper ("inswapper_128_fp16.onnx" and "inswapper_128_fp16_source_first.onnx",
// the same graph with its inputs declared source first): p = source x W x P, W the
// float16 512 x 512 projection (the graph's last initializer, also what the
// swapper reads with load_last_initializer), P a fixed 512 x 6 matrix; output = target *
// (1 + 0.5 tanh(p[0:3])) + 0.5 tanh(p[3:6]) per channel, so values reach -0.5 ... 2.
//
// Enhancer ("gfpgan_1.4.onnx"): output = x + 0.2 x + 0.6 (x - blur(x)) - 0.05 with
// blur a 5 x 5 mean; "gfpgan_1.4_weight.onnx" adds the input "weight" (double,
// [1]) and computes x + weight * (0.2 x + 0.6 (x - blur(x)) - 0.05).
//
// Heavy variants (make_test_models --heavy, written into their own folder): the
// same six face model files with the same interfaces and outputs, each with a
// stack of 3 x 3 convolutions with ReLU on its image input whose result is turned
// into a zero and added to a value of the light graph (see kHeavy* below). The
// outputs stay those of the light models, while a run costs about as much as the
// real model's: a few GFLOPs for the detector at 640 x 640, about 2 for the
// embedder, 8 for the swapper and 30 for the enhancer. They exist for benchmarks;
// the tests use the light models.
//
// External data ("external_data.onnx" with "external_data.onnx.data"): y = (x +
// bias) * scale for x of shape [2, 3]; both initializers live in the data file,
// bias at offset 0 and scale (the last initializer) at kExternalScaleOffset.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace test_models {

inline constexpr const char* kDetectorFile = "scrfd_2.5g.onnx";
inline constexpr const char* kEmbedderFile = "arcface_w600k_r50.onnx";
inline constexpr const char* kSwapperFile = "inswapper_128_fp16.onnx";
inline constexpr const char* kSwapperSourceFirstFile = "inswapper_128_fp16_source_first.onnx";
inline constexpr const char* kEnhancerFile = "gfpgan_1.4.onnx";
inline constexpr const char* kEnhancerWeightFile = "gfpgan_1.4_weight.onnx";
inline constexpr const char* kExternalDataFile = "external_data.onnx";
inline constexpr const char* kExternalDataPayloadFile = "external_data.onnx.data";

// Detector.
inline constexpr std::array<int, 3> kFeatureStrides = {8, 16, 32};
inline constexpr int kWindowStrides = 4;  // window side in strides
// Landmarks as fractions (u, v) of the mark: eyes, nose tip, mouth corners.
inline constexpr std::array<std::array<double, 2>, 5> kMarkLandmarks = {{
    {0.34, 0.46},
    {0.66, 0.46},
    {0.50, 0.64},
    {0.37, 0.82},
    {0.63, 0.82},
}};
inline constexpr float kScoreBias = 4.0f;
inline constexpr float kPreferredFill = 0.5625f;  // a mark of side 3s in a window of 4s
inline constexpr float kFillWeight = 35.0f;
inline constexpr float kRingWeight = 25.0f;
inline constexpr float kOffsetWeight = 1.5f;
inline constexpr float kSecondAnchorFactor = 0.95f;

// Embedder.
inline constexpr int kEmbedderSize = 112;
inline constexpr int kEmbedderPool = 8;
inline constexpr int kEmbeddingLength = 512;
inline constexpr std::uint32_t kEmbedderSeed = 20240601;
inline constexpr float kEmbedderBias = 0.01f;

// Swapper.
inline constexpr int kSwapperSize = 128;
inline constexpr std::uint32_t kProjectionSeed = 20240602;
inline constexpr std::uint32_t kStyleSeed = 20240603;

// Enhancer.
inline constexpr int kEnhancerSize = 512;

// Heavy variants. A stage is one convolution of `stride` into `channels`, then
// `repeats` more of stride 1; every convolution is 3 x 3 with padding 1, bias and ReLU.
struct ConvStage {
  std::int64_t channels;
  std::int64_t stride;
  int repeats;
};
inline constexpr std::array<ConvStage, 5> kHeavyDetectorStages = {{
    {16, 2, 0},
    {32, 2, 2},
    {64, 2, 2},
    {128, 2, 2},
    {256, 2, 1},
}};
inline constexpr std::array<ConvStage, 4> kHeavyEmbedderStages = {{
    {64, 1, 0},
    {64, 2, 2},
    {128, 2, 2},
    {256, 2, 2},
}};
inline constexpr std::array<ConvStage, 3> kHeavySwapperStages = {{
    {64, 1, 0},
    {128, 2, 2},
    {256, 2, 4},
}};
inline constexpr std::array<ConvStage, 3> kHeavyEnhancerStages = {{
    {32, 1, 1},
    {64, 2, 2},
    {128, 2, 2},
}};
inline constexpr std::uint32_t kHeavySeed = 20240604;

template <std::size_t N>
constexpr int convolution_count(const std::array<ConvStage, N>& stages) {
  int count = 0;
  for (const auto& stage : stages) count += 1 + stage.repeats;
  return count;
}

// Multiply-accumulates of a stage table on a channels x height x width input.
template <std::size_t N>
constexpr double multiply_accumulates(const std::array<ConvStage, N>& stages, std::int64_t channels,
                                      std::int64_t height, std::int64_t width) {
  double total = 0;
  for (const auto& stage : stages) {
    height = (height + stage.stride - 1) / stage.stride;
    width = (width + stage.stride - 1) / stage.stride;
    const double positions = static_cast<double>(height) * static_cast<double>(width);
    total += positions * 9.0 * static_cast<double>(channels * stage.channels);
    total += positions * 9.0 * static_cast<double>(stage.channels * stage.channels) * stage.repeats;
    channels = stage.channels;
  }
  return total;
}

// External data.
inline constexpr std::array<std::int64_t, 2> kExternalShape = {2, 3};
inline constexpr std::int64_t kExternalScaleOffset = 64;

// `count` pseudo-random values uniform in [-scale, scale), the same on every platform.
inline std::vector<float> pseudo_random_values(std::uint32_t seed, std::size_t count, float scale) {
  std::mt19937 engine(seed);
  std::vector<float> values(count);
  for (auto& value : values) value = scale * static_cast<float>(engine() / 2147483648.0 - 1.0);
  return values;
}

// The swapper's projection before rounding to float16: row-major 512 x 512.
inline std::vector<float> projection_values() {
  return pseudo_random_values(kProjectionSeed, std::size_t{kEmbeddingLength} * kEmbeddingLength,
                              0.0765f);  // sqrt(3 / 512): rows of about unit gain
}

inline std::vector<float> external_bias_values() { return {-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f}; }
inline std::vector<float> external_scale_values() { return {0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f}; }

}  // namespace test_models
