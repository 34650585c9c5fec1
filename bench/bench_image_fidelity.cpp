// What the image layouts and the metadata cost a job on a 3840x2160 photo:
// the working frame of each layout there and back (a face-sized region
// changed), and reading and writing EXIF, an ICC profile and XMP. Each
// benchmark reports the mean, median and spread of five repetitions after a
// warm-up.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "media/image_codec.hpp"
#include "media/image_metadata.hpp"
#include "media/working_frame.hpp"
#include "testing/metadata_images.hpp"

namespace {

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2)->Repetitions(5)->ReportAggregatesOnly(true);
}

const cv::Size kPhoto(3840, 2160);

cv::Mat photo(int type) {
  cv::Mat image(kPhoto, type);
  cv::randu(image, 0, CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255);
  return image;
}

struct Layout {
  const char* name;
  int type;
  int orientation;
};
const Layout kLayouts[] = {
    {"bgr", CV_8UC3, 1},  {"bgr_turned", CV_8UC3, 6}, {"bgra", CV_8UC4, 1},
    {"grey", CV_8UC1, 1}, {"bgr16", CV_16UC3, 1},     {"bgra16_turned", CV_16UC4, 6},
};

void BM_WorkingFrameThereAndBack(benchmark::State& state) {
  const Layout& layout = kLayouts[state.range(0)];
  state.SetLabel(layout.name);
  const media::StoredImage image{photo(layout.type), {.orientation = layout.orientation}};
  cv::Mat swapped = media::WorkingFrame(image).frame().clone();
  swapped(cv::Rect(1000, 500, 400, 400)).setTo(cv::Scalar(1, 2, 3));
  for (auto _ : state) {
    const media::WorkingFrame working(image);
    benchmark::DoNotOptimize(working.to_stored(swapped).data);
  }
}
BENCHMARK(BM_WorkingFrameThereAndBack)->Apply(configure)->DenseRange(0, std::size(kLayouts) - 1);

const char* const kFormats[] = {".jpg", ".png", ".webp", ".tiff"};

std::vector<std::uint8_t> encoded_photo(const char* extension) {
  // A smooth photo-like image keeps the encoders quick and the files small.
  cv::Mat small(27, 48, CV_8UC3);
  cv::randu(small, 0, 255);
  cv::Mat image;
  cv::resize(small, image, kPhoto, 0, 0, cv::INTER_LINEAR);
  return media::encode_image(extension, image);
}

void BM_ReadMetadata(benchmark::State& state) {
  const char* extension = kFormats[state.range(0)];
  state.SetLabel(extension);
  const std::vector<std::uint8_t> file = metadata_images::with_metadata(
      encoded_photo(extension), {.orientation = 6, .icc_profile = true, .xmp = true, .thumbnail = true});
  for (auto _ : state) benchmark::DoNotOptimize(media::read_image_metadata(file).exif.data());
}
BENCHMARK(BM_ReadMetadata)->Apply(configure)->DenseRange(0, std::size(kFormats) - 1);

void BM_WriteMetadata(benchmark::State& state) {
  const char* extension = kFormats[state.range(0)];
  state.SetLabel(extension);
  const std::vector<std::uint8_t> encoded = encoded_photo(extension);
  const media::ImageMetadata metadata = media::read_image_metadata(
      metadata_images::with_metadata(encoded, {.orientation = 6, .icc_profile = true, .xmp = true, .thumbnail = true}));
  for (auto _ : state) benchmark::DoNotOptimize(media::with_image_metadata(encoded, metadata).data());
}
BENCHMARK(BM_WriteMetadata)->Apply(configure)->DenseRange(0, std::size(kFormats) - 1);

}  // namespace

BENCHMARK_MAIN();
