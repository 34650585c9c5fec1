// The image codecs of the jobs against OpenCV's: PNG encode (8- and 16-bit),
// JPEG encode and JPEG decode of generated 1080p and 4K frames, each the
// median of several runs, OpenCV's and ours alternating after a warm-up, with
// the encoded sizes. The CPUs are the process's own: run under
// `taskset -c 0,1` for a two-core machine.
//
//   bench_codecs [--runs N] [--json FILE]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "bench_images.hpp"
#include "bench_support.hpp"
#include "face/face.hpp"
#include "media/image_codec.hpp"

namespace {

struct Comparison {
  bench::Summary opencv, ours;
};

// OpenCV's codec and ours, each warmed up (thread pool, allocator, code pages),
// then run alternately so that both see the same drift of the machine.
Comparison compare_runs(int runs, const std::function<void()>& opencv, const std::function<void()>& ours) {
  opencv();
  ours();
  std::vector<double> opencv_samples, our_samples;
  for (int run = 0; run < runs; ++run) {
    auto start = bench::Clock::now();
    opencv();
    opencv_samples.push_back(bench::milliseconds_since(start));
    start = bench::Clock::now();
    ours();
    our_samples.push_back(bench::milliseconds_since(start));
  }
  return {bench::summarise(opencv_samples), bench::summarise(our_samples)};
}

nlohmann::json summary_json(const bench::Summary& summary) {
  return {{"median", summary.median}, {"low", summary.low}, {"high", summary.high}};
}

// Prints one row of the table and adds it to the JSON report.
void print_row(nlohmann::json& report, const char* what, const std::string& size, const Comparison& times,
               std::size_t opencv_bytes, std::size_t our_bytes) {
  const bench::Summary& opencv = times.opencv;
  const bench::Summary& ours = times.ours;
  report.push_back({{"codec", what},
                    {"size", size},
                    {"opencv ms", summary_json(opencv)},
                    {"ours ms", summary_json(ours)},
                    {"opencv bytes", opencv_bytes},
                    {"our bytes", our_bytes}});
  std::printf("%-12s %-10s %9.1f %9.1f %6.2f   %11zu %11zu %7.4f\n", what, size.c_str(), opencv.median, ours.median,
              ours.median / opencv.median, opencv_bytes, our_bytes,
              static_cast<double>(our_bytes) / static_cast<double>(opencv_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  std::string json_path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
      json_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--json FILE]\n", argv[0]);
      return 2;
    }
  }
  face::reuse_freed_frames();  // as the service does
  std::printf("CPUs %d, OpenCV threads %d, load average %s, median of %d runs (ms)\n", bench::available_cpus(),
              cv::getNumThreads(), bench::load_average().c_str(), runs);
  std::printf("%-12s %-10s %9s %9s %6s   %11s %11s %7s\n", "codec", "size", "OpenCV", "ours", "ratio", "OpenCV bytes",
              "our bytes", "ratio");

  nlohmann::json rows = nlohmann::json::array();
  for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
    const cv::Mat frame = bench::input_image(size, 1, 11);
    const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);

    std::vector<std::uint8_t> opencv_png, our_png;
    const auto png = compare_runs(
        runs, [&] { cv::imencode(".png", frame, opencv_png); }, [&] { our_png = media::encode_image(".png", frame); });
    print_row(rows, "PNG encode", label, png, opencv_png.size(), our_png.size());

    cv::Mat deep;
    frame.convertTo(deep, CV_16UC3, 257.0);
    const auto deep_png = compare_runs(
        runs, [&] { cv::imencode(".png", deep, opencv_png); }, [&] { our_png = media::encode_image(".png", deep); });
    print_row(rows, "PNG 16-bit", label, deep_png, opencv_png.size(), our_png.size());

    std::vector<std::uint8_t> opencv_jpeg, our_jpeg;
    const auto jpeg_encode = compare_runs(
        runs, [&] { cv::imencode(".jpg", frame, opencv_jpeg); },
        [&] { our_jpeg = media::encode_image(".jpg", frame); });
    print_row(rows, "JPEG encode", label, jpeg_encode, opencv_jpeg.size(), our_jpeg.size());

    cv::Mat decoded;
    const auto jpeg_decode = compare_runs(
        runs, [&] { decoded = cv::imdecode(opencv_jpeg, cv::IMREAD_UNCHANGED); },
        [&] { decoded = *media::decode_image(opencv_jpeg); });
    print_row(rows, "JPEG decode", label, jpeg_decode, opencv_jpeg.size(), opencv_jpeg.size());
  }
  if (!json_path.empty()) {
    const nlohmann::json report = {{"cpus", bench::available_cpus()}, {"runs", runs}, {"rows", rows}};
    std::ofstream(json_path) << report.dump(2) << '\n';
  }
  return 0;
}
