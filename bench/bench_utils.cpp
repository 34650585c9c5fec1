// Crop warp, paste-back and box-mask timings. Each benchmark reports the mean, median and
// spread of five repetitions after a warm-up.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pelora/affine_warp.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/utils.hpp"
#include "testing/paste_back_reference.hpp"

namespace {

using pelora::Mask;
using pelora::Matrix;
using pelora::VisionFrame;

// One face of a frame: the crop covers a quarter of the frame's height, turned a
// little, as the swapper (128, float output) and the enhancer (512, 8-bit output)
// paste it back.
struct PasteScene {
  VisionFrame frame;
  VisionFrame crop;
  Mask mask;
  Matrix matrix;
};

PasteScene make_scene(cv::Size frame_size, int crop_side) {
  cv::RNG rng(7);
  PasteScene scene;
  scene.frame = VisionFrame(frame_size, CV_8UC3);
  rng.fill(scene.frame, cv::RNG::UNIFORM, 0, 256);
  const int crop_type = crop_side <= 128 ? CV_32FC3 : CV_8UC3;
  scene.crop = VisionFrame(crop_side, crop_side, crop_type);
  rng.fill(scene.crop, cv::RNG::UNIFORM, 0, 255);
  scene.mask = pelora::utils::create_static_box_mask({crop_side, crop_side}, 0.3, {0, 0, 0, 0});
  const double scale = frame_size.height / 4.0 / crop_side;
  const double angle = 0.2;
  const double a = scale * std::cos(angle);
  const double b = scale * std::sin(angle);
  const cv::Point2d centre(frame_size.width * 0.55, frame_size.height * 0.45);
  const double half = crop_side / 2.0;
  // Crop to frame: turned and scaled about the crop's centre, which lands on `centre`.
  const cv::Matx23d crop_to_frame(a, -b, centre.x - (a - b) * half, b, a, centre.y - (b + a) * half);
  cv::invertAffineTransform(cv::Mat(crop_to_frame), scene.matrix);
  return scene;
}

void paste_arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"width", "height", "crop"});
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (const int crop : {128, 512}) benchmark->Args({width, height, crop});
  }
  benchmark->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
}

PasteScene scene_of(const benchmark::State& state) {
  return make_scene({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))},
                    static_cast<int>(state.range(2)));
}

void BM_PasteBackRegion(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelora::utils::paste_back(scene.frame, scene.crop, scene.mask, scene.matrix));
  }
}
BENCHMARK(BM_PasteBackRegion)->Apply(paste_arguments);

// Only the footprint, pasted into a buffer of its size: the swapper's and the
// enhancer's share of a paste, without the copy of the frame.
void BM_PasteBackInto(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  const cv::Rect region = pelora::utils::paste_back_region(scene.frame.size(), scene.crop, scene.mask, scene.matrix);
  cv::Mat destination(region.size(), CV_8UC3);
  for (auto _ : state) {
    pelora::utils::paste_back_into(scene.frame, scene.crop, scene.mask, scene.matrix, region, destination);
    benchmark::DoNotOptimize(destination.data);
  }
  state.counters["footprint_pixels"] = static_cast<double>(region.area());
}
BENCHMARK(BM_PasteBackInto)->Apply(paste_arguments);

// The plain algorithm: both warps over the whole frame and a per-pixel blend.
void BM_PasteBackFullFrameReference(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelora::testing::reference_paste_back(scene.frame, scene.crop, scene.mask, scene.matrix));
  }
}
BENCHMARK(BM_PasteBackFullFrameReference)->Apply(paste_arguments);

// Only the two full-frame warps: what any full-frame version pays before blending.
void BM_PasteBackFullFrameWarpsOnly(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  cv::Mat inverse_matrix;
  cv::invertAffineTransform(scene.matrix, inverse_matrix);
  for (auto _ : state) {
    cv::Mat inverse_mask;
    cv::Mat inverse_crop;
    cv::warpAffine(scene.mask, inverse_mask, inverse_matrix, scene.frame.size());
    cv::warpAffine(scene.crop, inverse_crop, inverse_matrix, scene.frame.size(), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(inverse_mask.data);
    benchmark::DoNotOptimize(inverse_crop.data);
  }
}
BENCHMARK(BM_PasteBackFullFrameWarpsOnly)->Apply(paste_arguments);

// The alternative to the hand-sampled warp: both warps over the footprint only,
// with the inverse matrix translated to the footprint's corner, and the blend in
// OpenCV's array operations (truncation emulated by rounding half a level lower).
VisionFrame translated_region_paste(const VisionFrame& frame, const VisionFrame& crop, const Mask& mask,
                                    const Matrix& matrix, const cv::Rect& region) {
  cv::Mat inverse_matrix;
  cv::invertAffineTransform(matrix, inverse_matrix);
  inverse_matrix.at<double>(0, 2) -= region.x;
  inverse_matrix.at<double>(1, 2) -= region.y;
  cv::Mat warped_mask;
  cv::warpAffine(mask, warped_mask, inverse_matrix, region.size());
  cv::Mat warped_crop;
  cv::warpAffine(crop, warped_crop, inverse_matrix, region.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  warped_crop.convertTo(warped_crop, CV_32F);
  cv::Mat frame_part;
  frame(region).convertTo(frame_part, CV_32F);
  cv::Mat weight = cv::min(cv::max(warped_mask, 0.0), 1.0);
  cv::cvtColor(weight, weight, cv::COLOR_GRAY2BGR);
  cv::Mat blended = weight.mul(warped_crop) + (cv::Scalar::all(1.0) - weight).mul(frame_part);
  VisionFrame result = pelora::utils::copy_frame(frame);
  blended.convertTo(result(region), CV_8U, 1.0, -0.5);
  return result;
}

double max_difference(const VisionFrame& a, const VisionFrame& b) { return cv::norm(a, b, cv::NORM_INF); }

// Reports, beside its time, the largest difference in any sample from the
// whole-frame paste, for the noise crop and for the crop blurred by side / 128.
void BM_PasteBackTranslatedRegionWarp(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  const cv::Rect region = pelora::utils::paste_back_region(scene.frame.size(), scene.crop, scene.mask, scene.matrix);
  for (auto _ : state) {
    benchmark::DoNotOptimize(translated_region_paste(scene.frame, scene.crop, scene.mask, scene.matrix, region).data);
  }
  const auto difference_of = [&](const VisionFrame& crop) {
    return max_difference(translated_region_paste(scene.frame, crop, scene.mask, scene.matrix, region),
                          pelora::testing::reference_paste_back(scene.frame, crop, scene.mask, scene.matrix));
  };
  VisionFrame blurred_crop;
  cv::GaussianBlur(scene.crop, blurred_crop, cv::Size(0, 0), scene.crop.cols / 128.0);
  state.counters["max_difference"] = difference_of(scene.crop);
  state.counters["blurred_max_difference"] = difference_of(blurred_crop);
}
BENCHMARK(BM_PasteBackTranslatedRegionWarp)->Apply(paste_arguments);

// A face's crop out of the frame, as the embedder (112), the swapper (128) and the
// enhancer (512) take it: OpenCV's warpAffine, whose rows run on one to four
// threads, against warp_affine, the same pixels with its rows on all threads.
void crop_arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"width", "height", "crop"});
  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    for (const int crop : {112, 128, 512}) benchmark->Args({width, height, crop});
  }
  benchmark->Unit(benchmark::kMicrosecond)->MinWarmUpTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
}

void BM_CropWarpOpenCv(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  const cv::Size crop_size(scene.crop.cols, scene.crop.rows);
  for (auto _ : state) {
    VisionFrame crop;
    cv::warpAffine(scene.frame, crop, scene.matrix, crop_size, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(crop.data);
  }
}
BENCHMARK(BM_CropWarpOpenCv)->Apply(crop_arguments);

void BM_CropWarp(benchmark::State& state) {
  const PasteScene scene = scene_of(state);
  const cv::Size crop_size(scene.crop.cols, scene.crop.rows);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelora::utils::warp_affine(scene.frame, scene.matrix, crop_size).data);
  }
}
BENCHMARK(BM_CropWarp)->Apply(crop_arguments);

// Every call builds and blurs a mask.
void BM_BoxMaskCold(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelora::utils::create_static_box_mask({side, side}, 0.3, {0, 0, 0, 0}).data);
  }
}
BENCHMARK(BM_BoxMaskCold)
    ->ArgName("crop")
    ->Arg(128)
    ->Arg(512)
    ->Iterations(40)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

void BM_BoxMaskMemoised(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  pelora::core::CropMasks masks;
  masks.clipped_box_mask({side, side}, 0.3, {0, 0, 0, 0});
  for (auto _ : state) {
    benchmark::DoNotOptimize(masks.clipped_box_mask({side, side}, 0.3, {0, 0, 0, 0}).data);
  }
}
BENCHMARK(BM_BoxMaskMemoised)
    ->ArgName("crop")
    ->Arg(128)
    ->Arg(512)
    ->MinWarmUpTime(0.1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
