// The face-swap job on the generated test models: a whole job on a new pair, a
// repeated pair (one memo lookup) and the output write alone (encode, write
// an unnamed file, flush, name it, rename it over the output). Each benchmark reports the mean,
// median and spread of five repetitions after a warm-up.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "face/face.hpp"
#include "testing/face_images.hpp"
#include "testing/test_jobs.hpp"

namespace {

using face_images::Identity;

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
}

// A 640x480 input with two faces of one person and a face image, in a folder of
// their own; the models are loaded once.
struct Workspace {
  Workspace() {
    if (!jobs.jobs.load_models().success) std::abort();
    input = face_images::dark(640, 480);
    face_images::draw_face(input, {160, 240}, Identity::kPlain);
    face_images::draw_face(input, {480, 240}, Identity::kPlain);
    cv::Mat face_image = face_images::dark(160, 160);
    face_images::draw_face(face_image, {80, 80}, Identity::kTinted);
    face_images::write_image(folder / "face.png", face_image);
    face_images::write_image(folder / "input.png", input);
  }
  face_images::TemporaryFolder folder{"bench-face-jobs"};
  test_support::TestJobs jobs{{}, test_support::test_models_folder(folder.path() / "models")};
  cv::Mat input;
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

void BM_SwapFaceNewPair(benchmark::State& state) {
  Workspace& space = workspace();
  static int pair = 0;  // across runs of the benchmark: every pair is new
  for (auto _ : state) {
    state.PauseTiming();
    const std::string input = space.folder / ("input_" + std::to_string(pair++) + ".png");
    std::filesystem::copy_file(space.folder / "input.png", input);
    state.ResumeTiming();
    benchmark::DoNotOptimize(space.jobs.jobs.swap_face(input, space.folder / "face.png").output_path);
  }
}
BENCHMARK(BM_SwapFaceNewPair)->Apply(configure);

void BM_SwapFaceRepeatedPair(benchmark::State& state) {
  Workspace& space = workspace();
  const std::string input = space.folder / "input.png";
  const std::string face_path = space.folder / "face.png";
  space.jobs.jobs.swap_face(input, face_path).output_path;
  for (auto _ : state) benchmark::DoNotOptimize(space.jobs.jobs.swap_face(input, face_path).output_path);
}
BENCHMARK(BM_SwapFaceRepeatedPair)->Apply(configure)->Unit(benchmark::kMicrosecond);

void BM_WriteImage(benchmark::State& state) {
  Workspace& space = workspace();
  const std::string output = space.folder / "written.png";
  for (auto _ : state) face::_write_image(output, space.input);
}
BENCHMARK(BM_WriteImage)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
