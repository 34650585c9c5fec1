// Model pre- and post-processing timings without a model run, the model runs
// alone on the generated test models, and whole swaps and enhancements on frames
// of 1920x1080 and 3840x2160 with one and four faces. Each benchmark reports the
// mean, median and spread of five repetitions after a warm-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pelora/config.hpp"
#include "pelora/core/detector.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/core/enhancer.hpp"
#include "pelora/core/swapper.hpp"
#include "pelora/inference.hpp"
#include "pelora/pelora.hpp"
#include "pelora/utils.hpp"
#include "test_models.hpp"

namespace {

using pelora::Face;
using pelora::VisionFrame;
using pelora::core::FaceDetector;
using pelora::core::FaceEmbedder;
using pelora::core::FaceEnhancer;
using pelora::core::FaceSwapper;

// The fastest repetition besides the median: on a machine shared with other work
// it is the figure least disturbed by it.
double fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMicrosecond)
      ->MinWarmUpTime(0.2)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", fastest);
}

// A shrunk 1920x1080 frame (640x360) and a full one (640x640) into the 640x640 input.
void BM_DetectorInputTensor(benchmark::State& state) {
  const pelora::GlobalConfig config;
  const FaceDetector detector(config);
  cv::Mat frame(static_cast<int>(state.range(0)), 640, CV_8UC3);
  cv::RNG(1).fill(frame, cv::RNG::UNIFORM, 0, 256);
  for (auto _ : state) benchmark::DoNotOptimize(detector._prepare_detect_frame(frame).data);
}
BENCHMARK(BM_DetectorInputTensor)->ArgName("height")->Arg(360)->Arg(640)->Apply(configure);

// The nine outputs of a 640x640 input with `candidates` anchors of each stride above
// the threshold, decoded and suppressed.
void BM_DetectorDecodeAndSuppress(benchmark::State& state) {
  const pelora::GlobalConfig config;
  const FaceDetector detector(config);
  std::vector<cv::Mat> detection;
  cv::RNG rng(2);
  for (const int columns : {1, 4, 10}) {
    for (const int rows : {12800, 3200, 800}) {
      cv::Mat output(rows, columns, CV_32F);
      rng.fill(output, cv::RNG::UNIFORM, columns == 1 ? 0.0f : 0.5f, columns == 1 ? 0.4f : 3.0f);
      detection.push_back(output);
    }
  }
  for (int stride_index = 0; stride_index < 3; ++stride_index) {
    for (int k = 0; k < state.range(0); ++k) detection[stride_index].at<float>(k * 7) = 0.6f + 0.001f * k;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(detector._select_faces(detector._decode_detection(detection, {640, 640}, 3.0, 3.0)));
  }
}
BENCHMARK(BM_DetectorDecodeAndSuppress)->ArgName("candidates")->Arg(0)->Arg(10)->Arg(100)->Apply(configure);

void BM_EmbedderInputTensor(benchmark::State& state) {
  cv::Mat crop(112, 112, CV_8UC3);
  cv::RNG(3).fill(crop, cv::RNG::UNIFORM, 0, 256);
  for (auto _ : state) benchmark::DoNotOptimize(FaceEmbedder::_prepare_crop_frame(crop).data);
}
BENCHMARK(BM_EmbedderInputTensor)->Apply(configure);

void BM_SwapperPrepareCropFrame(benchmark::State& state) {
  cv::Mat crop(FaceSwapper::_model_size, CV_8UC3);
  cv::RNG(4).fill(crop, cv::RNG::UNIFORM, 0, 256);
  for (auto _ : state) benchmark::DoNotOptimize(FaceSwapper::_prepare_crop_frame(crop).data);
}
BENCHMARK(BM_SwapperPrepareCropFrame)->Apply(configure);

// A model crop (3 planes of the crop size) with values a little beyond the model's nominal range.
cv::Mat model_output(cv::Size size, float low, float high) {
  const int shape[] = {3, size.height, size.width};
  cv::Mat output(3, shape, CV_32F);
  cv::RNG(5).fill(output, cv::RNG::UNIFORM, low, high);
  return output;
}

void BM_SwapperNormalizeCropFrame(benchmark::State& state) {
  const cv::Mat output = model_output(FaceSwapper::_model_size, -0.2f, 1.2f);
  for (auto _ : state) benchmark::DoNotOptimize(FaceSwapper::_normalize_crop_frame(output).data);
}
BENCHMARK(BM_SwapperNormalizeCropFrame)->Apply(configure);

void BM_EnhancerPrepareCropFrame(benchmark::State& state) {
  cv::Mat crop(FaceEnhancer::_model_size, CV_8UC3);
  cv::RNG(6).fill(crop, cv::RNG::UNIFORM, 0, 256);
  for (auto _ : state) benchmark::DoNotOptimize(FaceEnhancer::_prepare_crop_frame(crop).data);
}
BENCHMARK(BM_EnhancerPrepareCropFrame)->Apply(configure);

void BM_EnhancerNormalizeCropFrame(benchmark::State& state) {
  const cv::Mat output = model_output(FaceEnhancer::_model_size, -1.2f, 1.2f);
  for (auto _ : state) benchmark::DoNotOptimize(FaceEnhancer::_normalize_crop_frame(output).data);
}
BENCHMARK(BM_EnhancerNormalizeCropFrame)->Apply(configure);

std::string test_model(const char* file) { return (std::filesystem::path(LUMARIS_TEST_MODELS_DIR) / file).string(); }

// Engine settings on the test models.
pelora::GlobalConfig test_models_config() {
  pelora::GlobalConfig config;
  config.face_detector_model = test_model(test_models::kDetectorFile);
  config.face_embedder_model = test_model(test_models::kEmbedderFile);
  config.face_swapper_model = test_model(test_models::kSwapperFile);
  config.face_enhancer_model = test_model(test_models::kEnhancerFile);
  return config;
}

// A frame of the given width (16:9) showing `faces` (1 or 4) bright squares that
// the test detector reports as faces, on a dark textured background. In the
// 640x360 detector input each square is 80 pixels wide, centred on an anchor of
// stride 32, with more than a square's side of dark gap between squares.
VisionFrame faces_frame(int width, int faces) {
  const int height = width * 9 / 16;
  const double ratio = width / 640.0;
  VisionFrame frame(height, width, CV_8UC3);
  cv::RNG(8).fill(frame, cv::RNG::UNIFORM, 0, 24);
  const std::vector<cv::Point> one = {{320, 192}};
  const std::vector<cv::Point> four = {{160, 96}, {480, 96}, {160, 288}, {480, 288}};
  const int side = static_cast<int>(80 * ratio);
  for (const cv::Point& centre : faces == 1 ? one : four) {
    const cv::Point frame_centre(static_cast<int>(centre.x * ratio), static_cast<int>(centre.y * ratio));
    cv::rectangle(frame, cv::Rect(frame_centre.x - side / 2, frame_centre.y - side / 2, side, side),
                  cv::Scalar::all(255), cv::FILLED);
  }
  return frame;
}

// The engine on the test models, prepared, and the faces of a frame, which must be
// as many as were drawn.
struct FaceScene {
  pelora::GlobalConfig config = test_models_config();
  pelora::Pelora engine{config};
  VisionFrame frame;
  std::vector<Face> faces;

  FaceScene(int width, int face_count) : frame(faces_frame(width, face_count)) {
    engine.prepare();
    faces = engine.get_many_faces(frame);
  }
  bool complete(benchmark::State& state) const {
    if (static_cast<int>(faces.size()) == static_cast<int>(state.range(1))) return true;
    state.SkipWithError("the test detector found another number of faces");
    return false;
  }
};

void frame_arguments(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"width", "faces"});
  for (const int width : {1920, 3840}) {
    for (const int faces : {1, 4}) benchmark->Args({width, faces});
  }
  benchmark->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinWarmUpTime(0.3)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", fastest);
}

// Wall time per face, in seconds.
void per_face(benchmark::State& state, std::size_t faces) {
  state.counters["per_face"] = benchmark::Counter(static_cast<double>(state.iterations() * faces),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The swapper's swap_face for every face of the frame, each on the given frame.
void BM_SwapperSwapFace(benchmark::State& state) {
  FaceScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!scene.complete(state)) return;
  for (auto _ : state) {
    for (const Face& face : scene.faces) {
      benchmark::DoNotOptimize(scene.engine.swapper.swap_face(scene.frame, scene.faces.front(), face).data);
    }
  }
  per_face(state, scene.faces.size());
}
BENCHMARK(BM_SwapperSwapFace)->Apply(frame_arguments);

void BM_EnhancerEnhanceFace(benchmark::State& state) {
  FaceScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!scene.complete(state)) return;
  for (auto _ : state) {
    for (const Face& face : scene.faces) {
      benchmark::DoNotOptimize(scene.engine.enhancer.enhance_face(scene.frame, face).data);
    }
  }
  per_face(state, scene.faces.size());
}
BENCHMARK(BM_EnhancerEnhanceFace)->Apply(frame_arguments);

// The facade's swap_face as the jobs call it: the frame's strongest face is the
// reference, so every face of the frame is swapped and enhanced.
void BM_FacadeSwapFace(benchmark::State& state) {
  FaceScene scene(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!scene.complete(state)) return;
  const std::optional<Face> reference = scene.faces.front();
  pelora::enable_run_timing(true);
  const auto runs_before = pelora::counted_run_time();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(scene.engine.swap_face(scene.frame, reference, reference).data);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const std::chrono::duration<double> in_runs = pelora::counted_run_time() - runs_before;
  pelora::enable_run_timing(false);
  per_face(state, scene.faces.size());
  // Wall time outside Ort::Session::Run, per face, in seconds.
  state.counters["outside_runs_per_face"] =
      (elapsed - in_runs).count() / static_cast<double>(state.iterations() * scene.faces.size());
}
BENCHMARK(BM_FacadeSwapFace)->Apply(frame_arguments);

// The model runs alone, on the tensors of the frame's first face: subtracted
// from the figures above they leave the work outside the models.
void BM_ModelRuns(benchmark::State& state) {
  FaceScene scene(1920, 1);
  if (scene.faces.empty()) return state.SkipWithError("the test detector found no face");
  const Face& face = scene.faces.front();
  const int model = static_cast<int>(state.range(0));
  const auto crop_of = [&](const pelora::FaceWarpTemplate& warp_template, cv::Size size) {
    return pelora::utils::warp_face_by_face_landmark_5(scene.frame, face.landmark_5, warp_template, size).first;
  };
  const VisionFrame shrunk = pelora::utils::resize_frame_resolution(scene.frame, {640, 640});
  const cv::Mat detector_input = scene.engine.detector._prepare_detect_frame(shrunk);
  const cv::Mat embedder_input =
      FaceEmbedder::_prepare_crop_frame(crop_of(FaceEmbedder::_model_warp_template, FaceEmbedder::_model_size));
  const cv::Mat swapper_input =
      FaceSwapper::_prepare_crop_frame(crop_of(FaceSwapper::_model_warp_template, FaceSwapper::_model_size));
  const cv::Mat enhancer_input =
      FaceEnhancer::_prepare_crop_frame(crop_of(FaceEnhancer::_model_warp_template, FaceEnhancer::_model_size));
  for (auto _ : state) {
    switch (model) {
      case 0:
        benchmark::DoNotOptimize(scene.engine.detector._forward(detector_input));
        break;
      case 1:
        benchmark::DoNotOptimize(scene.engine.embedder._forward(embedder_input));
        break;
      case 2:
        benchmark::DoNotOptimize(scene.engine.swapper._forward(swapper_input, face).data);
        break;
      default:
        benchmark::DoNotOptimize(scene.engine.enhancer._forward(enhancer_input).data);
        break;
    }
  }
  state.SetLabel(std::vector<const char*>{"detector", "embedder", "swapper", "enhancer"}[model]);
}
BENCHMARK(BM_ModelRuns)
    ->ArgName("model")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinWarmUpTime(0.2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
