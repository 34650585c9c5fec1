#include "app/service_info.hpp"

#include <algorithm>
#include <cmath>

#include "app/command_line.hpp"
#include "app/task_board.hpp"
#include "app/task_events.hpp"
#include "app/task_results.hpp"
#include "app/task_routes.hpp"
#include "face/choice.hpp"
#include "media/image_codec.hpp"
#include "media/video.hpp"

namespace app {
namespace {

// The image extensions that the jobs may be given; each is listed when this build writes it back.
constexpr const char* kImageExtensions[] = {".jpg", ".jpeg", ".jpe", ".png", ".webp", ".tif", ".tiff", ".bmp",
                                            ".dib", ".pbm",  ".pgm", ".ppm", ".pnm",  ".sr",  ".ras"};

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

void ServiceInfo::list_routes(const std::vector<Route>& routes) {
  _routes.clear();
  for (const Route& route : routes) {
    for (const std::string& method : route.methods) _routes.emplace_back(method, route.rule);
  }
}

std::optional<ModelFileDigest> ServiceInfo::digest(const pelora::ModelFile& file, const std::string& path) const {
  const std::optional<base::FileStamp> stamp = base::file_stamp(path);
  if (!stamp) return std::nullopt;
  {
    std::lock_guard lock(_mutex);
    if (const auto known = _digests.find(path); known != _digests.end() && known->second.first == *stamp) {
      return known->second.second;
    }
  }
  std::optional<ModelFileDigest> read = model_file_digest(file, path);
  // A file that changed while it was read is read again at the next request.
  if (read && base::file_stamp(path) == stamp) {
    std::lock_guard lock(_mutex);
    _digests[path] = {*stamp, *read};
  }
  return read;
}

Json ServiceInfo::model(const EngineModel& model) const {
  const auto session = model.session();
  std::optional<std::string> path;
  if (session) {
    path = model.model_path();
  } else if (const auto& configured = _settings.engine.*model.file.setting; configured && !configured->empty()) {
    path = *configured;
  } else {
    path = face::prepared_model_path(_jobs.models_folder(), model.file);
  }
  const std::optional<ModelFileDigest> read = path ? digest(model.file, *path) : std::nullopt;
  Json answer{{"file", model.file.file_name},
              {"path", nullable(path)},
              {"loaded", session != nullptr},
              {"size", read ? Json(read->size) : Json(nullptr)},
              {"sha256", read ? Json(read->sha256) : Json(nullptr)},
              {"releaseDigest", read ? Json(read->release) : Json(nullptr)},
              {"providers", Json::array()},
              {"providersNotUsed", Json::array()}};
  if (session) {
    const pelora::Placement placement = session->placement();
    answer["providers"] = placement.providers;
    answer["providersNotUsed"] = providers_not_used(placement);
  }
  return answer;
}

Reply ServiceInfo::info(const Request&) const {
  Json models = Json::array();
  bool loaded = true;
  for (const EngineModel& engine_model : _models) {
    models.push_back(model(engine_model));
    loaded = loaded && models.back()["loaded"].get<bool>();
  }
  const face::JobSettings& jobs = _settings.jobs;
  const pelora::GlobalConfig& engine = _settings.engine;
  const UploadSettings& uploads = _uploads.settings();
  const IntakeSettings intake = intake_settings(_settings.server);

  Json images = Json::array();
  for (const char* extension : kImageExtensions) {
    if (media::has_image_encoder(extension)) images.push_back(extension);
  }
  Json routes = Json::array();
  for (const auto& [method, rule] : _routes) routes.push_back({{"method", method}, {"path", rule}});

  return {200,
          Json{
              {"version", version_text()},
              {"modelsLoaded", loaded},
              {"modelsFolder", _jobs.models_folder()},
              {"providersRequested", engine.face_inference_providers},
              {"models", std::move(models)},
              {"limits",
               {{"maxImagePixels", _jobs.max_image_pixels()},
                {"maxInputBytes", _jobs.max_input_bytes()},
                {"maxUploadBytes", uploads.max_bytes},
                {"uploadsBudgetBytes", uploads.budget_bytes},
                {"uploadsKeptSeconds", uploads.kept_for.count()},
                {"uploadsAtOnce", Uploads::kMostAtOnce},
                {"requestTimeoutSeconds", static_cast<double>(intake.request_timeout.count()) / 1000},
                {"taskBodyBytes", kMaxTaskBodyBytes},
                {"tasksWaitingOrRunning", TaskBoard::kMostActive},
                {"queuedJobs", intake.max_queued_jobs},
                {"jpegScans", media::kMaxJpegScans},
                {"followers", TaskEvents::kMostFollowers},
                {"pairs", face::kMostPairs},
                {"largestPreview", TaskResults::kLargestPreview}}},
              {"thresholds",
               {{"similarity", engine.face_similarity_threshold},
                {"detectorScore", engine.face_detector_score},
                {"detectorSize", engine.face_detector_size.text()},
                {"maskBlur", engine.face_mask_blur},
                {"maskPadding", engine.face_mask_padding[0]},
                {"enhancerBlend", engine.face_enhancer_blend}}},
              {"video", {{"crf", jobs.video.crf}, {"preset", jobs.video.preset}, {"smoothing", jobs.video.smoothing}}},
              {"takes",
               {{"imageExtensions", std::move(images)},
                {"videoExtensions", media::kVideoExtensions},
                {"uploadTypes", Uploads::named_types()}}},
              {"routes", std::move(routes)},
          }};
}

}  // namespace app
