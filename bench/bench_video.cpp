// Videos through the jobs, end to end: for a 1920x1080 and a 3840x2160 clip,
// each with one face and without faces (the floor: decode, search, encode),
// the frames per second, the time per frame outside the model runs with its
// share, and the peak resident memory of the job; then the landmark spread with
// and without the smoothing on a still face, and the resident memory along a
// 4K video.
//
// Usage: bench_video [--light] [--frames N] [--at-once 1,0] [--memory-frames N]
//                    [--cases 1080p,2160p,faceless,faceless-2160p]
//   --light          the light test models (default: the heavy ones; build lumaris_heavy_test_models)
//   --frames N       frames per clip (default 60)
//   --at-once LIST   frames worked on at once, each measured; 0 is the service's own choice (default 1,0)
//   --memory-frames  frames of the 4K clip whose resident memory is followed (default 240; 0: skip)
// FACE_VIDEO_PRESET and FACE_VIDEO_CRF apply as in the service.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "base/settings.hpp"
#include "bench_support.hpp"
#include "face/face.hpp"
#include "face/landmark_smoothing.hpp"
#include "media/video_reader.hpp"
#include "pelora/inference.hpp"
#include "testing/face_images.hpp"
#include "testing/video_clips.hpp"

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path models = LUMARIS_HEAVY_TEST_MODELS_DIR;
  std::string models_label = "heavy test models";
  int frames = 60;
  std::vector<int> at_once = {1, 0};
  int memory_frames = 240;
  std::vector<std::string> cases = {"1080p", "2160p", "faceless", "faceless-2160p"};
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> pieces;
  std::stringstream stream(text);
  for (std::string piece; std::getline(stream, piece, ',');) pieces.push_back(piece);
  return pieces;
}

// A still camera: a textured background and, unless faceless, one face mark that
// shakes by up to a pixel from frame to frame, as a detector's points do.
video_clips::Clip clip_of(int width, int height, int frames, bool face) {
  cv::Mat background(height, width, CV_8UC3);
  cv::randu(background, 10, 40);
  cv::GaussianBlur(background, background, cv::Size(0, 0), 2);
  // A mark the detector takes at its 640-pixel input: 48 pixels there.
  const int side = 48 * width / 640;
  auto jitter = std::make_shared<std::mt19937>(7);
  return {.container = "mp4", .width = width, .height = height, .frames = frames, .fps = 30, .draw = [=](int) {
            cv::Mat frame = background.clone();
            if (face) {
              std::uniform_int_distribution<int> shake(-1, 1);
              const cv::Rect mark(width / 3 + shake(*jitter), height / 3 + shake(*jitter), side, side);
              frame(mark).setTo(cv::Scalar::all(255));
            }
            return frame;
          }};
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double run_ms() { return std::chrono::duration<double, std::milli>(pelora::counted_run_time()).count(); }

struct Run {
  double wall_ms;
  double model_ms;  // summed over the threads that ran models
  double cpu_ms;
  double peak_mib;    // the process's peak resident memory during the job
  double psnr_db;     // of the output's frames against the input's
  double output_mib;  // the output file
};

// The mean PSNR of the frames of `output` against those of `input`: what the
// re-encoding loses where nothing was swapped.
double mean_psnr(const fs::path& input, const fs::path& output) {
  media::VideoReader from(input.string());
  media::VideoReader to(output.string());
  double sum = 0;
  int count = 0;
  while (auto original = from.next()) {
    auto written = to.next();
    if (!written) break;
    sum += cv::PSNR(original->bgr, written->bgr);
    ++count;
  }
  return count == 0 ? NAN : sum / count;
}

Run swap_once(face::Jobs& jobs, const fs::path& input, const fs::path& face_image, int copy) {
  const fs::path copy_path = input.parent_path() / (input.stem().string() + "-" + std::to_string(copy) + ".mp4");
  fs::copy_file(input, copy_path, fs::copy_options::overwrite_existing);
  bench::reset_peak_resident();
  const double model_before = run_ms();
  const double cpu_before = cpu_seconds();
  const auto start = bench::Clock::now();
  const face::JobOutcome outcome = jobs.swap_face(copy_path.string(), face_image.string());
  const double wall = bench::milliseconds_since(start);
  if (!outcome.output_path) throw std::runtime_error("the video job failed: " + outcome.failure_reason);
  const Run run{wall,
                run_ms() - model_before,
                (cpu_seconds() - cpu_before) * 1000,
                bench::peak_resident_mib(),
                mean_psnr(input, *outcome.output_path),
                static_cast<double>(fs::file_size(*outcome.output_path)) / (1 << 20)};
  fs::remove(*outcome.output_path);
  fs::remove(copy_path);
  return run;
}

// The mean frame-to-frame movement of the five landmarks (pixels) that the
// paste-back would use, as detected and as smoothed at the strength.
double landmark_spread(face::Jobs& jobs, const fs::path& clip, double strength) {
  media::VideoReader reader(clip.string());
  face::LandmarkSmoother smoother(strength);
  const auto anyone = [](const pelora::Face&, const pelora::Face&) { return true; };
  std::vector<pelora::Face> previous;
  double sum = 0;
  int count = 0;
  while (auto frame = reader.next()) {
    std::vector<pelora::Face> faces = smoother.smooth(frame->seconds, jobs.engine.get_many_faces(frame->bgr), anyone);
    if (!faces.empty() && !previous.empty()) {
      for (int point = 0; point < 5; ++point) {
        sum += cv::norm(cv::Point2d(faces[0].landmark_5(point, 0), faces[0].landmark_5(point, 1)) -
                        cv::Point2d(previous[0].landmark_5(point, 0), previous[0].landmark_5(point, 1)));
        ++count;
      }
    }
    previous = std::move(faces);
  }
  return count == 0 ? 0 : sum / count;
}

void follow_memory(face::Jobs& jobs, const fs::path& clip, const fs::path& face_image, int frames) {
  std::atomic<bool> done{false};
  std::vector<double> samples;
  std::thread sampler([&] {
    while (!done) {
      samples.push_back(bench::status_mib("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  const Run run = swap_once(jobs, clip, face_image, 0);
  done = true;
  sampler.join();
  std::printf("\nresident memory along a %d-frame 3840x2160 video (%.1f s, %.2f frames/s), MiB:\n", frames,
              run.wall_ms / 1000, frames / (run.wall_ms / 1000));
  const std::size_t n = samples.size();
  for (const double at : {0.1, 0.25, 0.5, 0.75, 0.9}) {
    std::printf("  at %3.0f %%: %7.1f\n", at * 100, samples[std::min(n - 1, static_cast<std::size_t>(at * n))]);
  }
  std::printf("  peak (VmHWM): %7.1f\n", run.peak_mib);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto value = [&] {
      if (i + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
      return std::string(argv[++i]);
    };
    if (argument == "--light") {
      options.models = LUMARIS_TEST_MODELS_DIR;
      options.models_label = "light test models";
    } else if (argument == "--frames") {
      options.frames = std::stoi(value());
    } else if (argument == "--at-once") {
      options.at_once.clear();
      for (const std::string& piece : split(value())) options.at_once.push_back(std::stoi(piece));
    } else if (argument == "--memory-frames") {
      options.memory_frames = std::stoi(value());
    } else if (argument == "--cases") {
      options.cases = split(value());
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argument.c_str());
      return 2;
    }
  }
  bench::model_folder(
      options.models,
      {test_models::kDetectorFile, test_models::kEmbedderFile, test_models::kSwapperFile, test_models::kEnhancerFile},
      "build the target lumaris_heavy_test_models first");
  face_images::TemporaryFolder folder("bench-video");
  face_images::TemporaryFolder models("bench-video-models");
  for (const char* name : {test_models::kDetectorFile, test_models::kEmbedderFile, test_models::kSwapperFile,
                           test_models::kEnhancerFile}) {
    fs::create_symlink(options.models / name, models.path() / name);
  }
  pelora::GlobalConfig engine_settings;
  engine_settings.models_folder = models.path().string();
  // As the service does at start-up: freed frames' memory is kept for the next ones.
  face::reuse_freed_frames();
  // The video settings as the service reads them (FACE_VIDEO_PRESET, FACE_VIDEO_CRF, ...).
  const face::VideoSettings settings = app::read_service_settings(base::process_environment).jobs.video;
  cv::Mat face_image = face_images::dark(160, 160);
  face_images::draw_face(face_image, {80, 80}, face_images::Identity::kTinted);
  const fs::path face_path = folder.path() / "face.png";
  face_images::write_image(face_path, face_image);

  // The clips first: what writing them takes is not the jobs' memory.
  struct Case {
    std::string name;
    fs::path clip;
  };
  std::vector<Case> cases;
  for (const std::string& name : options.cases) {
    const bool faceless = name.starts_with("faceless");
    const bool large = name.ends_with("2160p");
    const fs::path clip = folder.path() / (name + ".mp4");
    video_clips::write_clip(clip.string(),
                            clip_of(large ? 3840 : 1920, large ? 2160 : 1080, options.frames, !faceless));
    cases.push_back({name, clip});
  }
  const fs::path memory_clip = folder.path() / "memory.mp4";
  if (options.memory_frames > 0) {
    video_clips::write_clip(memory_clip.string(), clip_of(3840, 2160, options.memory_frames, true));
  }

  std::printf("bench_video: %s, %d CPUs, x264 preset %s, CRF %d, load %s\n", options.models_label.c_str(),
              bench::available_cpus(), settings.preset.c_str(), settings.crf, bench::load_average().c_str());
  // One set of models for every job, as in the service.
  face::Jobs jobs(engine_settings, {.memo_budget_mib = 0, .video = settings});
  if (jobs.load_models().success == false) throw std::runtime_error("the models did not load");
  pelora::enable_run_timing(true);
  face::release_freed_frames();
  std::printf("resident memory with the models loaded: %.1f MiB\n", bench::status_mib("VmRSS"));
  // PSNR: of the output's frames against the input's, which tells what the
  // re-encoding loses where no face is swapped.
  std::printf("\n%-14s %7s %9s %9s %11s %13s %9s %9s %9s %8s %9s\n", "case", "at once", "frames/s", "ms/frame",
              "model ms/fr", "outside ms/fr", "outside %", "CPU ms/fr", "peak MiB", "PSNR dB", "out MiB");
  for (const Case& c : cases) {
    for (const int at_once : options.at_once) {
      jobs.video.frames_at_once = at_once;
      const Run run = swap_once(jobs, c.clip, face_path, at_once);
      face::release_freed_frames();
      const double frames = options.frames;
      const double per_frame = run.wall_ms / frames;
      const double model = run.model_ms / frames;
      // With one frame at once the model runs of a frame are one after another on
      // its worker: what is left of the frame's time is spent outside them.
      const double outside = at_once == 1 ? per_frame - model : NAN;
      const std::string label = at_once > 0 ? std::to_string(at_once) : "auto";
      std::printf("%-14s %7s %9.1f %9.1f %11.1f %13.1f %9.0f %9.1f %9.0f %8.1f %9.1f\n", c.name.c_str(), label.c_str(),
                  frames / (run.wall_ms / 1000), per_frame, model, outside, 100 * outside / per_frame,
                  run.cpu_ms / frames, run.peak_mib, run.psnr_db, run.output_mib);
    }
    if (c.name == "1080p") {
      const double strength = settings.smoothing > 0 ? settings.smoothing : 1;
      std::printf(
          "%-14s landmark spread on a still face, px per frame: %.3f without smoothing, %.3f with (strength %.1f)\n",
          "", landmark_spread(jobs, c.clip, 0), landmark_spread(jobs, c.clip, strength), strength);
    }
    fs::remove(c.clip);
  }
  if (options.memory_frames > 0) {
    jobs.video.frames_at_once = options.at_once.back();
    follow_memory(jobs, memory_clip, face_path, options.memory_frames);
  }
  return 0;
}
