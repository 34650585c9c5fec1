#include "app/self_check.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "app/model_facts.hpp"
#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "face/face.hpp"
#include "pelora/inference.hpp"
#include "pelora/models.hpp"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameSide = 640;
constexpr int kMarkSide = 80;
constexpr std::size_t kEmbeddingSize = 512;

// A dark frame with one bright square mark in its middle: the kind of image the
// project's small test models see a face in; real models find none and still run.
pelora::VisionFrame generated_frame() {
  pelora::VisionFrame frame(kFrameSide, kFrameSide, CV_8UC3, cv::Scalar(24, 24, 24));
  const int corner = (kFrameSide - kMarkSide) / 2;
  cv::rectangle(frame, cv::Rect(corner, corner, kMarkSide, kMarkSide), cv::Scalar(255, 255, 255), cv::FILLED);
  return frame;
}

// A face on the mark, with eyes, nose and mouth corners where a face would have
// them, and a uniform identity until the embedder gives it its own (so that the
// swapper still runs when the embedder did not).
pelora::Face generated_face() {
  constexpr double kCentre = kFrameSide / 2.0;
  constexpr double kHalf = kMarkSide / 2.0;
  pelora::Face face{};
  face.bounding_box = {kCentre - kHalf, kCentre - kHalf, kCentre + kHalf, kCentre + kHalf};
  face.score = 1.0f;
  const double points[5][2] = {{-0.32, -0.08}, {0.32, -0.08}, {0.0, 0.16}, {-0.26, 0.46}, {0.26, 0.46}};
  for (int k = 0; k < 5; ++k) {
    face.landmark_5(k, 0) = kCentre + points[k][0] * kHalf;
    face.landmark_5(k, 1) = kCentre + points[k][1] * kHalf;
  }
  face.embedding.assign(kEmbeddingSize, 1.0f);
  face.normed_embedding.assign(kEmbeddingSize, 1.0f / std::sqrt(static_cast<float>(kEmbeddingSize)));
  return face;
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string milliseconds_text(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", milliseconds);
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

// How each of the engine's models is run once, in their order.
std::vector<std::function<void(const pelora::VisionFrame&, pelora::Face&)>> first_runs(pelora::Pelora& engine) {
  return {
      [&](const pelora::VisionFrame& frame, pelora::Face&) { engine.detector.detect_faces(frame); },
      [&](const pelora::VisionFrame& frame, pelora::Face& face) {
        std::tie(face.embedding, face.normed_embedding) = engine.embedder.calc_embedding(frame, face.landmark_5);
      },
      [&](const pelora::VisionFrame& frame, pelora::Face& face) { engine.swapper.swap_face(frame, face, face); },
      [&](const pelora::VisionFrame& frame, pelora::Face& face) { engine.enhancer.enhance_face(frame, face); },
  };
}

void report_file(std::ostream& out, const pelora::ModelFile& file, const std::string& path) {
  out << "  path:      " << path << "\n";
  // Preparing the model says what is wrong with a file that can't be read.
  const std::optional<ModelFileDigest> digest = model_file_digest(file, path);
  if (!digest) return;
  out << "  size:      " << digest->size << " bytes\n";
  if (digest->release) {
    out << "  sha256:    " << digest->sha256 << " (the release's digest)\n";
  } else {
    out << "  sha256:    " << digest->sha256 << "\n"
        << "  WARNING:   the release's digest is " << file.sha256 << "; this may be another release of the model\n";
  }
}

void report_placement(std::ostream& out, const pelora::Placement& placement) {
  out << "  provider:  " << (placement.providers.empty() ? "not reported by ONNX Runtime" : joined(placement.providers))
      << "\n";
  const auto unused = std::find_if(placement.requested.begin(), placement.requested.end(), [&](const auto& name) {
    return std::find(placement.providers.begin(), placement.providers.end(), name) == placement.providers.end();
  });
  if (!placement.fallback_cause.empty()) {
    out << "  fell back: " << joined(placement.requested) << " requested; " << placement.fallback_cause << "\n";
  } else if (unused != placement.requested.end() && *unused != "CPUExecutionProvider") {
    out << "  unused:    " << *unused << " was requested, but ONNX Runtime placed no node on it\n";
  }
}

}  // namespace

int run_self_check(std::ostream& out, const pelora::GlobalConfig& engine_settings,
                   const face::JobSettings& job_settings) {
  // Jobs of its own, remembering nothing: nothing that the check opens or remembers is left to a service.
  pelora::GlobalConfig config = engine_settings;
  face::JobSettings settings = job_settings;
  settings.memo_budget_mib = 0;
  face::Jobs jobs(config, settings);
  out << "lumaris-server --check\n"
      << "models folder: " << jobs.models_folder() << "\n"
      << "models location: " << jobs.engine.config.models_url
      << (jobs.engine.config.models_url.empty() ? "(none: FACE_MODELS_URL is unset)" : "") << "\n"
      << "providers requested: " << joined(jobs.engine.config.face_inference_providers) << "\n";
  const pelora::VisionFrame frame = generated_frame();
  pelora::Face face = generated_face();
  std::vector<std::string> failures;
  std::vector<std::string> unused;  // each provider asked for before the CPU that a model did not run on, once
  const auto runs = first_runs(jobs.engine);
  const std::vector<EngineModel> models = engine_models(jobs.engine);
  for (std::size_t index = 0; index < models.size(); ++index) {
    const EngineModel& model = models[index];
    out << model.file.file_name << "\n";
    // The check is a boundary like POST /prepare: each model's failure is reported and the next one checked.
    try {
      const std::optional<std::string> path = face::prepared_model_path(jobs.models_folder(), model.file);
      jobs.engine.config.*model.file.setting = path;
      if (path) {
        report_file(out, model.file, *path);
      } else if (const auto location = pelora::model_location(jobs.engine.config.models_url, model.file.file_name)) {
        out << "  from:      " << *location << "\n";
      }
      const auto load_start = Clock::now();
      model.prepare();
      const double load_time = milliseconds_since(load_start);
      const pelora::Placement placement = model.session()->placement();
      report_placement(out, placement);
      for (std::string line : providers_not_used(placement)) {
        if (std::find(unused.begin(), unused.end(), line) == unused.end()) unused.push_back(std::move(line));
      }
      out << "  load:      " << milliseconds_text(load_time) << "\n";
      const auto run_start = Clock::now();
      runs[index](frame, face);
      out << "  first run: " << milliseconds_text(milliseconds_since(run_start)) << "\n";
    } catch (...) {
      const std::string reason = async_tasks::reason_of(std::current_exception());
      base::log().warn("--check: {} failed: {}", model.file.file_name,
                       async_tasks::describe_failure(std::current_exception()));
      out << "  FAILED:    " << reason << "\n";
      failures.push_back(std::string(model.file.file_name) + ": " + reason);
    }
    out.flush();
  }
  // With every model open, loading them as POST /prepare does only confirms it; then one whole swap.
  if (failures.empty()) {
    const face::LoadOutcome loaded = jobs.load_models();
    if (!loaded.success) failures.push_back("loading the models as POST /prepare does: " + loaded.failure_reason);
  }
  if (failures.empty()) {
    try {
      const auto swap_start = Clock::now();
      const auto reference = jobs.engine.get_one_face(frame);
      const pelora::VisionFrame swapped = jobs.engine.swap_face(frame, reference.value_or(face), face);
      const double swap_time = milliseconds_since(swap_start);
      cv::Mat difference;
      cv::absdiff(frame, swapped, difference);
      out << "whole swap: " << milliseconds_text(swap_time) << " for a " << frame.cols << "x" << frame.rows
          << " image, " << (reference ? "a face found" : "no face found (real models see none in it)") << ", "
          << cv::countNonZero(difference.reshape(1)) << " samples changed\n";
    } catch (...) {
      base::log().warn("--check: the whole swap failed: {}", async_tasks::describe_failure(std::current_exception()));
      failures.push_back("whole swap: " + async_tasks::reason_of(std::current_exception()));
    }
  }
  if (failures.empty() && !unused.empty()) {
    out << "check ran, but not on every provider asked for:";
    for (const std::string& line : unused) out << "\n  " << line;
    out << "\n" << std::flush;
    return 3;
  }
  if (failures.empty()) {
    out << "check passed: every model ran\n" << std::flush;
    return 0;
  }
  out << "check failed: " << failures.front() << "\n" << std::flush;
  return 1;
}

}  // namespace app
