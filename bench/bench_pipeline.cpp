// End-to-end benchmark of one face-swap job on generated images: 1920x1080 and
// 3840x2160, JPEG and PNG, with one face and with four, each face a bright
// square as the test detector sees faces (test_models.hpp).
//
// Every case runs the job's steps one by one through the public functions of
// the modules, in the order of the job (decode, the input's faces, the face
// image's face, the frame copy, swap and enhancement of each matching face,
// encode), and times each step; the model runs are
// timed inside InferenceSession::run, so "outside the model" is exact. The same
// job then runs through the engine's operations (Pelora) and as a whole through
// face::swap_face on new copies of the files, and both must write what the
// stepwise job wrote; the whole job searches a new face image beside the input,
// so its total can be below the sum of the steps. Prints per step the median and the spread (half the
// range) over the repeated runs, the share of the total spent outside the model
// runs and the peak resident memory (of the whole job, its memos included). The
// allocator keeps freed frames for reuse, as in the service, and whole jobs on
// new files first fill the job memos, so that the cases meet the heap of a
// service that has been running: memos that grow move the heap's end on, and the
// next job's frames would land on pages the process has never touched.
//
// Usage: bench_pipeline [--heavy | --models DIR] [--input FILE --face FILE]
//                       [--runs N] [--cases TEXT] [--json FILE] [--fresh-jobs N]
//   --heavy    the heavy test models (build the target lumaris_heavy_test_models)
//   --models   a folder with the four real model files
//   --input, --face   one pair of your own images instead of the generated cases
//   --runs     timed runs per case after one warm-up run (default 7)
//   --cases    only the generated cases whose name contains TEXT, e.g. 3840x2160
//   --json     also write the figures to FILE
//   --fresh-jobs  then N whole jobs on new copies of the first case's files,
//              printing the resident memory, what the memos hold and what the
//              allocator keeps every 10 jobs

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "base/whole_file.hpp"
#include "bench_images.hpp"
#include "bench_support.hpp"
#include "face/face.hpp"
#include "media/image_codec.hpp"
#include "pelora/config.hpp"
#include "pelora/core/detector.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/core/enhancer.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/core/swapper.hpp"
#include "pelora/inference.hpp"
#include "pelora/pelora.hpp"
#include "pelora/utils.hpp"
#include "test_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace core = pelora::core;
namespace utils = pelora::utils;
using pelora::Face;
using pelora::VisionFrame;
using pelora::core::FaceDetector;
using pelora::core::FaceEmbedder;
using pelora::core::FaceEnhancer;
using pelora::core::FaceSwapper;

const std::vector<std::string> kModelFiles = {test_models::kDetectorFile, test_models::kEmbedderFile,
                                              test_models::kSwapperFile, test_models::kEnhancerFile};

// ---------------------------------------------------------------- steps

// The measured steps, in the order they are printed.
enum Step {
  kDecode,
  kDetectModel,
  kDetectResize,
  kDetectRunOverhead,
  kDetectDecoding,
  kEmbedModel,
  kEmbedWarp,
  kEmbedBlob,
  kEmbedRunOverhead,
  kEmbedOutput,
  kFrameCopy,
  kSwapModel,
  kSwapWarp,
  kSwapMask,
  kSwapTensor,
  kSwapRunOverhead,
  kSwapOutput,
  kSwapPaste,
  kEnhanceModel,
  kEnhanceWarp,
  kEnhanceMask,
  kEnhanceTensor,
  kEnhanceRunOverhead,
  kEnhanceOutput,
  kEnhancePaste,
  kEncode,
  kOther,
  kStepCount
};

const std::array<const char*, kStepCount> kStepNames = {
    "decode (read + decode_image, both images)",
    "detection: model run",
    "detection: resize + input blob",
    "detection: around the run (tensor copies)",
    "detection: decoding + suppression",
    "embedding: model run",
    "embedding: warp",
    "embedding: input blob",
    "embedding: around the run",
    "embedding: output + norm",
    "frame copy",
    "swap: model run",
    "swap: warp",
    "swap: box mask",
    "swap: input tensor",
    "swap: around the run (source projection)",
    "swap: output crop",
    "swap: paste-back",
    "enhancement: model run",
    "enhancement: warp",
    "enhancement: box mask",
    "enhancement: input tensor",
    "enhancement: around the run",
    "enhancement: output crop",
    "enhancement: paste-back and blend",
    "encode (encode_image + write)",
    "between the steps (similarity, frees)",
};

constexpr std::array<Step, 4> kModelSteps = {kDetectModel, kEmbedModel, kSwapModel, kEnhanceModel};

// The time of every step in one run of a job, in ms.
struct Run {
  std::array<double, kStepCount> steps{};
  double total = 0;
  int faces_swapped = 0;
  // Pages the kernel supplied during the frame copy: a new frame's first touch.
  double frame_copy_new_pages = 0;

  double sum(std::initializer_list<Step> list) const {
    double value = 0;
    for (const Step step : list) value += steps[step];
    return value;
  }
  double model() const {
    double value = 0;
    for (const Step step : kModelSteps) value += steps[step];
    return value;
  }
};

// Page faults of the process so far that the kernel served without I/O.
long minor_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double counted_run_ms() { return std::chrono::duration<double, std::milli>(pelora::counted_run_time()).count(); }

// Runs `work` and adds its time to `step`, less the model runs inside it, which go to `model_step`.
template <typename Work>
auto timed(Run& run, Step step, Work&& work, std::optional<Step> model_step = std::nullopt) {
  const double model_before = counted_run_ms();
  const auto start = bench::Clock::now();
  auto result = work();
  const double wall = bench::milliseconds_since(start);
  const double model = counted_run_ms() - model_before;
  if (model_step) run.steps[*model_step] += model;
  run.steps[step] += wall - model;
  return result;
}

// ---------------------------------------------------------------- the job, step by step

using Models = pelora::Pelora;

// Read and decoded as the service does (TurboJPEG for colour JPEGs, OpenCV for the rest).
VisionFrame decode(const fs::path& path) {
  std::optional<VisionFrame> frame = media::decode_image(base::read_regular_file(path.string()));
  if (!frame) throw std::runtime_error("cannot decode " + path.string());
  return *frame;
}

// The faces of a frame, as the engine finds them: detection, then one embedding per face.
std::vector<Face> stepwise_faces(Models& models, const VisionFrame& frame, Run& run) {
  struct DetectorInput {
    cv::Mat blob;
    pelora::Resolution size;
    double ratio_width, ratio_height;
  };
  const DetectorInput input = timed(run, kDetectResize, [&] {
    const pelora::Resolution size = models.config.face_detector_size.resolution();
    const VisionFrame temp = utils::resize_frame_resolution(frame, size);
    return DetectorInput{models.detector._prepare_detect_frame(temp), size, static_cast<double>(frame.cols) / temp.cols,
                         static_cast<double>(frame.rows) / temp.rows};
  });
  auto outputs = timed(
      run, kDetectRunOverhead, [&] { return models.detector._forward(input.blob); }, kDetectModel);
  const auto detections = timed(run, kDetectDecoding, [&] {
    return models.detector._select_faces(models.detector._decode_detection(
        FaceDetector::_read_detection(std::move(outputs)), input.size, input.ratio_width, input.ratio_height));
  });

  std::vector<Face> faces;
  for (std::size_t i = 0; i < detections.bounding_boxes.size(); ++i) {
    const VisionFrame crop = timed(run, kEmbedWarp, [&] {
      return utils::warp_face_by_face_landmark_5(frame, detections.face_landmarks_5[i],
                                                 FaceEmbedder::_model_warp_template, FaceEmbedder::_model_size)
          .first;
    });
    const cv::Mat blob = timed(run, kEmbedBlob, [&] { return FaceEmbedder::_prepare_crop_frame(crop); });
    const Ort::Value output = timed(
        run, kEmbedRunOverhead, [&] { return models.embedder._forward(blob); }, kEmbedModel);
    faces.push_back(timed(run, kEmbedOutput, [&] {
      pelora::Embedding embedding = pelora::tensor_to_floats(output);
      pelora::Embedding normed_embedding = FaceEmbedder::_normalize_embedding(embedding);
      return Face{detections.bounding_boxes[i], detections.face_scores[i], detections.face_landmarks_5[i],
                  std::move(embedding), std::move(normed_embedding)};
    }));
  }
  return faces;
}

// Swaps target_face in temp_vision_frame in place, as the engine does.
// The clipped masks that the models keep, kept here for the steps.
core::CropMasks& crop_masks() {
  static core::CropMasks masks;
  return masks;
}

void stepwise_swap(Models& models, VisionFrame& temp_vision_frame, const Face& source_face, const Face& target_face,
                   Run& run) {
  auto [crop_vision_frame, affine_matrix] = timed(run, kSwapWarp, [&] {
    return utils::warp_face_by_face_landmark_5(temp_vision_frame, target_face.landmark_5,
                                               FaceSwapper::_model_warp_template, FaceSwapper::_model_size);
  });
  pelora::Mask crop_mask = timed(run, kSwapMask, [&] {
    return crop_masks().clipped_box_mask(crop_vision_frame.size(), models.config.face_mask_blur,
                                         models.config.face_mask_padding);
  });
  const cv::Mat blob = timed(run, kSwapTensor, [&] { return FaceSwapper::_prepare_crop_frame(crop_vision_frame); });
  const cv::Mat output = timed(
      run, kSwapRunOverhead, [&] { return models.swapper._forward(blob, source_face); }, kSwapModel);
  const core::ProcessedCrop swapped = timed(run, kSwapOutput, [&] {
    return core::ProcessedCrop{FaceSwapper::_normalize_crop_frame(output), crop_mask, affine_matrix};
  });
  timed(run, kSwapPaste, [&] {
    core::paste_back_in_place(temp_vision_frame, swapped);
    return true;
  });
}

// Enhances target_face in temp_vision_frame in place, as the engine does: the
// paste-back and the blend over the region that they can change.
void stepwise_enhance(Models& models, VisionFrame& temp_vision_frame, const Face& target_face, Run& run) {
  auto [crop_vision_frame, affine_matrix] = timed(run, kEnhanceWarp, [&] {
    return utils::warp_face_by_face_landmark_5(temp_vision_frame, target_face.landmark_5,
                                               FaceEnhancer::_model_warp_template, FaceEnhancer::_model_size);
  });
  pelora::Mask crop_mask = timed(run, kEnhanceMask, [&] {
    return crop_masks().clipped_box_mask(crop_vision_frame.size(), models.config.face_mask_blur,
                                         models.config.face_mask_padding);
  });
  const cv::Mat blob = timed(run, kEnhanceTensor, [&] { return FaceEnhancer::_prepare_crop_frame(crop_vision_frame); });
  const cv::Mat output = timed(
      run, kEnhanceRunOverhead, [&] { return models.enhancer._forward(blob); }, kEnhanceModel);
  const core::ProcessedCrop enhanced = timed(run, kEnhanceOutput, [&] {
    return core::ProcessedCrop{FaceEnhancer::_normalize_crop_frame(output), crop_mask, affine_matrix};
  });
  const double weight = 1.0 - models.config.face_enhancer_blend / 100.0;
  const cv::Rect region = FaceEnhancer::_blend_region(temp_vision_frame.size(), enhanced, weight);
  if (region.empty()) return;
  timed(run, kEnhancePaste, [&] {
    FaceEnhancer::_paste_and_blend_into(temp_vision_frame, enhanced, weight, region);
    return true;
  });
}

bool is_similar_face(const Face& face, const Face& reference_face, double threshold) {
  double similarity = 0;
  for (std::size_t i = 0; i < face.normed_embedding.size(); ++i) {
    similarity += static_cast<double>(face.normed_embedding[i]) * reference_face.normed_embedding.at(i);
  }
  return similarity > threshold;
}

struct Case {
  std::string name;
  fs::path input, face;
  int faces_drawn = -1;  // -1: not known (images given by the user)
};

// The job for one (input, face image) pair, step by step, writing `output`.
void stepwise_job(Models& models, const Case& job, const fs::path& output, Run& run) {
  const auto start = bench::Clock::now();
  const VisionFrame vision_frame = timed(run, kDecode, [&] { return decode(job.input); });
  const std::vector<Face> input_faces = stepwise_faces(models, vision_frame, run);
  const VisionFrame face_frame = timed(run, kDecode, [&] { return decode(job.face); });
  const std::vector<Face> face_faces = stepwise_faces(models, face_frame, run);
  if (face_faces.empty()) throw std::runtime_error("no face in " + job.face.string());

  const long faults_before = minor_page_faults();
  VisionFrame temp_vision_frame = timed(run, kFrameCopy, [&] { return utils::copy_frame(vision_frame); });
  run.frame_copy_new_pages = static_cast<double>(minor_page_faults() - faults_before);
  for (const Face& face : input_faces) {
    if (!is_similar_face(face, input_faces.front(), models.config.face_similarity_threshold)) continue;
    stepwise_swap(models, temp_vision_frame, face_faces.front(), face, run);
    stepwise_enhance(models, temp_vision_frame, face, run);
    ++run.faces_swapped;
  }
  timed(run, kEncode, [&] {
    face::_write_image(output.string(), temp_vision_frame);
    return true;
  });
  run.total = bench::milliseconds_since(start);
  double steps = 0;
  for (const double value : run.steps) steps += value;
  run.steps[kOther] = run.total - steps;
}

// The total and model time of a job run another way than step by step.
struct WholeRun {
  double total = 0;
  double model = 0;
};

// Times `work` into a WholeRun.
template <typename Work>
void timed_whole(WholeRun& run, Work&& work) {
  const double model_before = counted_run_ms();
  const auto start = bench::Clock::now();
  work();
  run.total = bench::milliseconds_since(start);
  run.model = counted_run_ms() - model_before;
}

// The job through the engine's operations, as the face-swap job calls them.
void engine_job(Models& engine, const Case& job, const fs::path& output, WholeRun& run) {
  timed_whole(run, [&] {
    const VisionFrame vision_frame = decode(job.input);
    const std::vector<Face> input_faces = engine.get_many_faces(vision_frame);
    const std::optional<Face> source_face = engine.get_one_face(decode(job.face));
    std::vector<pelora::FaceReplacement> replacements;
    if (!input_faces.empty()) {
      std::vector<Face> target_faces;
      for (const Face& face : input_faces) {
        if (engine.is_similar_face(face, input_faces.front())) target_faces.push_back(face);
      }
      if (!source_face) throw std::runtime_error("the source image shows no face");
      replacements.push_back({*source_face, std::move(target_faces)});
    }
    face::_write_image(output.string(), engine.replace_faces(vision_frame, replacements));
  });
}

// The whole job on new copies of the two files, so that none of its memos knows them.
void whole_job(face::Jobs& jobs, const Case& job, const fs::path& folder, int number, const fs::path& output,
               WholeRun& run) {
  const std::string stem = "job_" + std::to_string(number);
  const fs::path input = folder / (stem + job.input.extension().string());
  const fs::path face_image = folder / (stem + "_face" + job.face.extension().string());
  fs::copy_file(job.input, input, fs::copy_options::overwrite_existing);
  fs::copy_file(job.face, face_image, fs::copy_options::overwrite_existing);
  std::optional<std::string> written;
  timed_whole(run, [&] { written = jobs.swap_face(input.string(), face_image.string()).output_path; });
  if (!written) throw std::runtime_error("the job failed on " + job.input.string());
  fs::rename(*written, output);
  fs::remove(input);
  fs::remove(face_image);
}

bool same_file(const fs::path& a, const fs::path& b) {
  const auto bytes = [](const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  };
  return bytes(a) == bytes(b);
}

// ---------------------------------------------------------------- generated images

std::vector<Case> generated_cases(const fs::path& folder, const std::string& filter) {
  std::vector<Case> cases;
  for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
    for (const std::string format : {"jpg", "png"}) {
      for (const int faces : {1, 4}) {
        const std::string resolution = std::to_string(size.width) + "x" + std::to_string(size.height);
        const std::string name =
            resolution + " " + format + " " + std::to_string(faces) + (faces == 1 ? " face" : " faces");
        if (name.find(filter) == std::string::npos) continue;
        Case job{name, folder / ("input_" + resolution + "_" + std::to_string(faces) + "." + format),
                 folder / ("face." + format), faces};
        bench::write_image(job.input, bench::input_image(size, faces, 1000 + cases.size()));
        if (!fs::exists(job.face)) bench::write_image(job.face, bench::face_image());
        cases.push_back(job);
      }
    }
  }
  return cases;
}

// ---------------------------------------------------------------- report

struct Row {
  std::string name;
  std::function<double(const Run&)> value;
};

const std::vector<Row>& summary_rows() {
  static const std::vector<Row> rows = {
      {"decode", [](const Run& r) { return r.steps[kDecode]; }},
      {"detection: model runs", [](const Run& r) { return r.steps[kDetectModel]; }},
      {"detection: outside the model",
       [](const Run& r) {
         return r.sum({kDetectResize, kDetectRunOverhead, kDetectDecoding});
       }},
      {"embedding: model runs", [](const Run& r) { return r.steps[kEmbedModel]; }},
      {"embedding: outside the model",
       [](const Run& r) {
         return r.sum({kEmbedWarp, kEmbedBlob, kEmbedRunOverhead, kEmbedOutput});
       }},
      {"frame copy", [](const Run& r) { return r.steps[kFrameCopy]; }},
      {"swap: model runs", [](const Run& r) { return r.steps[kSwapModel]; }},
      {"swap: outside the model, no paste-back",
       [](const Run& r) {
         return r.sum({kSwapWarp, kSwapMask, kSwapTensor, kSwapRunOverhead, kSwapOutput});
       }},
      {"enhancement: model runs", [](const Run& r) { return r.steps[kEnhanceModel]; }},
      {"enhancement: outside, no paste-back/blend",
       [](const Run& r) {
         return r.sum({kEnhanceWarp, kEnhanceMask, kEnhanceTensor, kEnhanceRunOverhead, kEnhanceOutput});
       }},
      {"paste-backs and blends",
       [](const Run& r) {
         return r.sum({kSwapPaste, kEnhancePaste});
       }},
      {"encode", [](const Run& r) { return r.steps[kEncode]; }},
      {"between the steps (similarity, frees)", [](const Run& r) { return r.steps[kOther]; }},
      {"total", [](const Run& r) { return r.total; }},
      {"  model runs", [](const Run& r) { return r.model(); }},
      {"  outside the model", [](const Run& r) { return r.total - r.model(); }},
      {"  outside, decode+encode excluded, per face",
       [](const Run& r) {
         return (r.total - r.model() - r.steps[kDecode] - r.steps[kEncode]) / std::max(1, r.faces_swapped);
       }},
  };
  return rows;
}

struct CaseResult {
  Case job;
  std::vector<Run> runs;
  std::vector<WholeRun> engine_runs, job_runs;
  double peak_resident_mib = 0;
  bool same_output = false;
};

std::string cell(const bench::Summary& summary, const char* format = "%.2f") {
  char median[32], spread[32];
  std::snprintf(median, sizeof median, format, summary.median);
  std::snprintf(spread, sizeof spread, format, (summary.high - summary.low) / 2.0);
  return std::string(median) + " ±" + spread;
}

template <typename Sample, typename Value>
bench::Summary summarise(const std::vector<Sample>& runs, Value value) {
  std::vector<double> samples;
  for (const Sample& run : runs) samples.push_back(value(run));
  return bench::summarise(samples);
}

using RowText = std::pair<std::string, std::function<std::string(const CaseResult&)>>;

void print_table(const std::string& title, const std::vector<CaseResult>& results, const std::vector<RowText>& rows) {
  std::printf("\n%s\n%-44s", title.c_str(), "ms: median ±half-range");
  for (const auto& result : results) std::printf(" %21s", result.job.name.c_str());
  std::printf("\n");
  for (const auto& [name, text] : rows) {
    std::printf("%-44s", name.c_str());
    for (const auto& result : results) std::printf(" %21s", text(result).c_str());
    std::printf("\n");
  }
}

double outside_share(const Run& run) { return 100.0 * (run.total - run.model()) / run.total; }

void print_report(const std::vector<CaseResult>& results) {
  std::vector<RowText> rows;
  for (const Row& row : summary_rows()) {
    rows.push_back({row.name, [&row](const CaseResult& r) { return cell(summarise(r.runs, row.value)); }});
  }
  rows.push_back({"  share outside the model, %",
                  [](const CaseResult& r) { return cell(summarise(r.runs, outside_share), "%.1f"); }});
  for (const auto& [name, member] : {std::pair{"engine operations", &CaseResult::engine_runs},
                                     std::pair{"whole job (face::swap_face)", &CaseResult::job_runs}}) {
    rows.push_back({std::string(name) + ": total", [member](const CaseResult& r) {
                      return cell(summarise(r.*member, [](const WholeRun& run) { return run.total; }));
                    }});
    rows.push_back({std::string(name) + ": outside the model", [member](const CaseResult& r) {
                      return cell(summarise(r.*member, [](const WholeRun& run) { return run.total - run.model; }));
                    }});
  }
  rows.push_back({"frame copy: new pages touched", [](const CaseResult& r) {
                    return cell(summarise(r.runs, [](const Run& run) { return run.frame_copy_new_pages; }), "%.0f");
                  }});
  rows.push_back({"faces swapped", [](const CaseResult& r) { return std::to_string(r.runs.front().faces_swapped); }});
  rows.push_back({"peak resident memory, MiB", [](const CaseResult& r) {
                    char text[32];
                    std::snprintf(text, sizeof text, "%.0f", r.peak_resident_mib);
                    return std::string(text);
                  }});
  print_table("Job", results, rows);

  std::vector<RowText> details;
  for (int step = 0; step < kStepCount; ++step) {
    details.push_back({kStepNames[step], [step](const CaseResult& r) {
                         return cell(summarise(r.runs, [step](const Run& run) { return run.steps[step]; }), "%.3f");
                       }});
  }
  print_table("Steps", results, details);
}

nlohmann::json summary_json(const bench::Summary& summary) {
  return {{"median_ms", summary.median}, {"low_ms", summary.low}, {"high_ms", summary.high}};
}

nlohmann::json report_json(const std::vector<CaseResult>& results) {
  nlohmann::json cases = nlohmann::json::array();
  for (const CaseResult& result : results) {
    nlohmann::json summary, steps, whole;
    for (const Row& row : summary_rows()) summary[row.name] = summary_json(summarise(result.runs, row.value));
    summary["share outside the model, %"] = summary_json(summarise(result.runs, outside_share));
    const bench::Summary new_pages = summarise(result.runs, [](const Run& run) { return run.frame_copy_new_pages; });
    summary["frame copy: new pages touched"] = {
        {"median", new_pages.median}, {"low", new_pages.low}, {"high", new_pages.high}};
    for (int step = 0; step < kStepCount; ++step) {
      steps[kStepNames[step]] =
          summary_json(summarise(result.runs, [step](const Run& run) { return run.steps[step]; }));
    }
    for (const auto& [name, member] :
         {std::pair{"engine", &CaseResult::engine_runs}, std::pair{"job", &CaseResult::job_runs}}) {
      whole[name] = {
          {"total", summary_json(summarise(result.*member, [](const WholeRun& run) { return run.total; }))},
          {"outside the model",
           summary_json(summarise(result.*member, [](const WholeRun& run) { return run.total - run.model; }))}};
    }
    cases.push_back({{"name", result.job.name},
                     {"faces_swapped", result.runs.front().faces_swapped},
                     {"summary", summary},
                     {"steps", steps},
                     {"whole", whole},
                     {"peak_resident_mib", result.peak_resident_mib},
                     {"same_output", result.same_output}});
  }
  return cases;
}

// ---------------------------------------------------------------- main

struct Options {
  fs::path models = LUMARIS_TEST_MODELS_DIR;
  std::string models_label = "light test models";
  std::optional<fs::path> input, face;
  int runs = 7;
  std::string filter;
  std::string json_path;
  int fresh_jobs = 0;
};

Options parse(int argc, char** argv) {
  Options options;
  const auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--heavy") {
      options.models = LUMARIS_HEAVY_TEST_MODELS_DIR;
      options.models_label = "heavy test models";
    } else if (argument == "--models") {
      options.models = value(i);
      options.models_label = "models of " + options.models.string();
    } else if (argument == "--input") {
      options.input = value(i);
    } else if (argument == "--face") {
      options.face = value(i);
    } else if (argument == "--runs") {
      options.runs = std::max(1, std::stoi(value(i)));
    } else if (argument == "--cases") {
      options.filter = value(i);
    } else if (argument == "--json") {
      options.json_path = value(i);
    } else if (argument == "--fresh-jobs") {
      options.fresh_jobs = std::max(0, std::stoi(value(i)));
    } else {
      throw std::invalid_argument("unknown argument " + argument);
    }
  }
  if (options.input.has_value() != options.face.has_value()) {
    throw std::invalid_argument("--input and --face go together");
  }
  return options;
}

// One case: a warm-up of each way to run the job, whose outputs must be equal,
// then the timed runs, the three ways in turn.
CaseResult run_case(face::Jobs& jobs, const Case& job, const fs::path& folder, int runs) {
  Models& engine = jobs.engine;
  CaseResult result{job};
  const std::string extension = job.input.extension().string();
  const fs::path stepwise_output = folder / ("stepwise" + extension);
  const fs::path engine_output = folder / ("engine" + extension);
  const fs::path job_output = folder / ("job" + extension);
  static int job_number = 0;

  bench::reset_peak_resident();
  Run warm_up;
  WholeRun whole_warm_up;
  stepwise_job(engine, job, stepwise_output, warm_up);
  engine_job(engine, job, engine_output, whole_warm_up);
  whole_job(jobs, job, folder, ++job_number, job_output, whole_warm_up);
  result.same_output = same_file(stepwise_output, engine_output) && same_file(stepwise_output, job_output);
  for (int i = 0; i < runs; ++i) {
    stepwise_job(engine, job, stepwise_output, result.runs.emplace_back());
    engine_job(engine, job, engine_output, result.engine_runs.emplace_back());
    whole_job(jobs, job, folder, ++job_number, job_output, result.job_runs.emplace_back());
  }
  result.peak_resident_mib = bench::peak_resident_mib();
  return result;
}

// Whole jobs on new copies of the first case's files until the job memos hold as
// many images as they ever keep.
void fill_job_memos(face::Jobs& jobs, const std::vector<Case>& cases, const fs::path& folder) {
  if (cases.empty()) return;
  constexpr int kJobsThatFillTheMemos = 12;  // each job remembers two decoded images
  const fs::path output = folder / ("filling" + cases.front().input.extension().string());
  for (int number = 1; number <= kJobsThatFillTheMemos; ++number) {
    WholeRun run;
    whole_job(jobs, cases.front(), folder, 200000 + number, output, run);
  }
}

// What the C library's allocator holds: blocks in use (heap and mmap) and free
// heap it keeps for later blocks (glibc; zeros elsewhere).
struct HeapFigures {
  double in_use_mib = 0;
  double free_mib = 0;
};

HeapFigures heap_figures() {
#ifdef __GLIBC__
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20), static_cast<double>(info.fordblks) / (1 << 20)};
#else
  return {};
#endif
}

// Whole jobs on new copies of the case's files, as a service meets them one after
// another; every 10 jobs prints what stays resident and who holds it.
void fresh_jobs(face::Jobs& jobs, const Case& job, const fs::path& folder, int count) {
  std::printf("\nFresh jobs on %s: resident memory after N jobs\n", job.name.c_str());
  std::printf("%6s %14s %14s %22s %22s\n", "jobs", "resident MiB", "memos MiB", "allocator in use MiB",
              "allocator free MiB");
  const fs::path output = folder / ("fresh" + job.input.extension().string());
  for (int number = 1; number <= count; ++number) {
    WholeRun run;
    whole_job(jobs, job, folder, 100000 + number, output, run);
    if (number % 10 != 0 && number != count) continue;
    const HeapFigures heap = heap_figures();
    std::printf("%6d %14.0f %14.1f %22.1f %22.1f\n", number, bench::status_mib("VmRSS"),
                static_cast<double>(jobs.memo_budget().held()) / (1 << 20), heap.in_use_mib, heap.free_mib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    face::reuse_freed_frames();  // as the service does
    bench::model_folder(
        options.models, kModelFiles,
        options.models == LUMARIS_HEAVY_TEST_MODELS_DIR ? "build the target lumaris_heavy_test_models first" : "");
    pelora::GlobalConfig engine_settings;
    engine_settings.models_folder = fs::absolute(options.models).string();
    face::Jobs jobs(engine_settings, {});
    if (!jobs.load_models().success)
      throw std::runtime_error("the models of " + options.models.string() + " do not load");
    pelora::enable_run_timing(true);

    const bench::ScratchFolder scratch("lumaris_bench_pipeline");
    std::vector<Case> cases;
    if (options.input) {
      cases.push_back({options.input->filename().string(), *options.input, *options.face});
    } else {
      cases = generated_cases(scratch.path(), options.filter);
    }
    std::printf("bench_pipeline: %s, ONNX Runtime %s, %d CPUs available, load average %s, %d runs per case\n",
                options.models_label.c_str(), Ort::GetVersionString().c_str(), bench::available_cpus(),
                bench::load_average().c_str(), options.runs);

    fill_job_memos(jobs, cases, scratch.path());
    std::vector<CaseResult> results;
    bool sound = true;
    for (const Case& job : cases) {
      results.push_back(run_case(jobs, job, scratch.path(), options.runs));
      const CaseResult& result = results.back();
      if (!result.same_output) {
        std::fprintf(stderr, "%s: the stepwise job, the engine and the whole job wrote different files\n",
                     job.name.c_str());
        sound = false;
      }
      const int swapped = result.runs.front().faces_swapped;
      if (job.faces_drawn >= 0 && swapped != job.faces_drawn) {
        std::fprintf(stderr, "%s: %d faces drawn, %d swapped\n", job.name.c_str(), job.faces_drawn, swapped);
        sound = false;
      }
    }
    print_report(results);
    if (options.fresh_jobs > 0 && !cases.empty()) fresh_jobs(jobs, cases.front(), scratch.path(), options.fresh_jobs);
    if (!options.json_path.empty()) {
      const nlohmann::json report = {{"models", options.models.string()},
                                     {"onnxruntime", Ort::GetVersionString()},
                                     {"cpus", bench::available_cpus()},
                                     {"load_average", bench::load_average()},
                                     {"runs", options.runs},
                                     {"cases", report_json(results)}};
      std::ofstream(options.json_path) << report.dump(2) << '\n';
    }
    return sound ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "bench_pipeline: " << error.what() << '\n';
    return 1;
  }
}
