#include "app/settings.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "base/text.hpp"

namespace app {
namespace {

using Row = base::Setting<ServiceSettings>;

void read_decimal(double& field, const std::string& text) { field = base::parse_decimal(text, field); }
void read_integer(long long& field, const std::string& text) { field = base::parse_integer(text, field); }

// The rows in the order --help lists them.
const Row kTable[] = {
    {"FACE_SERVER_HOST", "0.0.0.0", "address to listen on",
     [](ServiceSettings& s, const std::string& text) {
       if (!text.empty()) s.server.host = text;
     }},
    {"FACE_SERVER_PORT", "8023", "port to listen on",
     [](ServiceSettings& s, const std::string& text) { read_integer(s.server.port, text); }},
    {"FACE_SERVER_REQUEST_TIMEOUT", "10", "seconds a client has to send a whole request",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.server.request_timeout_seconds, text); }},
    {"FACE_SERVER_ALLOWED_ORIGINS", "every origin", "comma-separated origins a browser may call from",
     [](ServiceSettings& s, const std::string& text) { s.server.allowed_origins = text; }},
    {"FACE_SERVER_MAX_QUEUED", "64", "jobs that may wait for their turn; one more answers 503",
     [](ServiceSettings& s, const std::string& text) { read_integer(s.server.max_queued, text); }},
    {"FACE_MODELS_DIR", "models beside the program", "folder of the four model files that POST /prepare loads",
     [](ServiceSettings& s, const std::string& text) { s.engine.models_folder = text; }},
    {"FACE_MODELS_URL", "(none: nothing is downloaded)",
     "https://, http:// or file:// base that serves <base>/<file name> for a model not in the folder",
     [](ServiceSettings& s, const std::string& text) { s.engine.models_url = base::trimmed(text, base::kWhiteSpace); }},
    {"FACE_MEMO_BUDGET_MB", "1024", "MiB the remembered images and frames may take; negative: the default",
     [](ServiceSettings& s, const std::string& text) {
       if (const long long budget = base::parse_integer(text, s.jobs.memo_budget_mib); budget >= 0) {
         s.jobs.memo_budget_mib = budget;
       }
     }},
    {"FACE_MEMORY_RELEASE_SECONDS", "10", "seconds without a job before freed memory goes back; negative: never",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.server.memory_release_seconds, text); }},
    {"FACE_MAX_IMAGE_PIXELS", "134217728", "most pixels an image may declare",
     [](ServiceSettings& s, const std::string& text) {
       read_integer(s.jobs.max_image_pixels, text);
       s.jobs.video.max_frame_pixels = s.jobs.max_image_pixels;
     }},
    {"FACE_MAX_INPUT_MB", "0", "MiB an image file may hold; 0 or less: 8 bytes a pixel of the pixel limit and 64",
     [](ServiceSettings& s, const std::string& text) { read_integer(s.jobs.max_input_mib, text); }},
    {"FACE_VIDEO_CRF", "18", "x264's quality of a swapped video (VP9 takes it + 13)",
     [](ServiceSettings& s, const std::string& text) {
       s.jobs.video.crf = static_cast<int>(base::parse_integer(text, s.jobs.video.crf));
     }},
    {"FACE_VIDEO_PRESET", "veryfast", "x264's speed preset for a swapped video",
     [](ServiceSettings& s, const std::string& text) {
       if (!text.empty()) s.jobs.video.preset = text;
     }},
    {"FACE_VIDEO_SMOOTHING", "1", "strength of the landmark smoothing across a video's frames; 0: off",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.jobs.video.smoothing, text); }},
    {"FACE_UPLOADS_DIR", "$XDG_DATA_HOME/lumaris/uploads", "folder that POST /uploads stores files in",
     [](ServiceSettings& s, const std::string& text) { s.server.uploads_folder = text; }},
    {"FACE_MAX_UPLOAD_MB", "2048", "largest upload, MiB",
     [](ServiceSettings& s, const std::string& text) { read_integer(s.server.max_upload_mib, text); }},
    {"FACE_UPLOADS_BUDGET_MB", "10240", "MiB the uploads folder may hold; the oldest uploads go first",
     [](ServiceSettings& s, const std::string& text) { read_integer(s.server.uploads_budget_mib, text); }},
    {"FACE_DETECTOR_MODEL", "(none: the models folder)", "detector file used before POST /prepare",
     [](ServiceSettings& s, const std::string& text) { s.engine.face_detector_model = text; }},
    {"FACE_EMBEDDER_MODEL", "(none: the models folder)", "embedder file used before POST /prepare",
     [](ServiceSettings& s, const std::string& text) { s.engine.face_embedder_model = text; }},
    {"FACE_SWAPPER_MODEL", "(none: the models folder)", "swapper file used before POST /prepare",
     [](ServiceSettings& s, const std::string& text) { s.engine.face_swapper_model = text; }},
    {"FACE_ENHANCER_MODEL", "(none: the models folder)", "enhancer file used before POST /prepare",
     [](ServiceSettings& s, const std::string& text) { s.engine.face_enhancer_model = text; }},
    {"FACE_INFERENCE_PROVIDERS", "CPUExecutionProvider", "execution providers in order, comma-separated",
     [](ServiceSettings& s, const std::string& text) {
       s.engine.face_inference_providers = base::split_text(text, ',');
     }},
    {"FACE_INFERENCE_THREADS", "one per usable CPU", "threads of the models' runs",
     [](ServiceSettings& s, const std::string& text) { read_integer(s.engine.inference_threads, text); }},
    {"FACE_INFERENCE_SPINNING", "0", "1 lets those threads spin for work after a run",
     [](ServiceSettings& s, const std::string& text) {
       s.engine.inference_spinning = base::parse_integer(text, 0) != 0;
     }},
    {"FACE_SIMILARITY_THRESHOLD", "0.5", "cosine similarity above which a face is the reference's person",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.engine.face_similarity_threshold, text); }},
    {"FACE_DETECTOR_SIZE", "640x640", "size the detector sees, <width>x<height>",
     [](ServiceSettings& s, const std::string& text) { s.engine.face_detector_size = text; }},
    {"FACE_DETECTOR_SCORE", "0.5", "minimum detection score",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.engine.face_detector_score, text); }},
    {"FACE_MASK_BLUR", "0.3", "blur of the paste-back mask, fraction of the crop width",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.engine.face_mask_blur, text); }},
    {"FACE_MASK_PADDING", "0", "padding of the paste-back mask, percent of each side",
     [](ServiceSettings& s, const std::string& text) {
       const int padding = static_cast<int>(base::parse_integer(text, s.engine.face_mask_padding[0]));
       s.engine.face_mask_padding = {padding, padding, padding, padding};
     }},
    {"FACE_ENHANCER_BLEND", "60", "percent of the enhanced face in the result",
     [](ServiceSettings& s, const std::string& text) { read_decimal(s.engine.face_enhancer_blend, text); }},
    {"FACE_LOG_LEVEL", "info", "trace, debug, info, warning, error, critical or off",
     [](ServiceSettings& s, const std::string& text) { s.log.level = text; }},
    {"XDG_STATE_HOME", "~/.local/state", "folder of the log (its lumaris folder), when absolute",
     [](ServiceSettings& s, const std::string& text) { s.log.folders.state_home = text; }},
    {"XDG_CACHE_HOME", "~/.cache", "folder of the download cache (its pelora folder)",
     [](ServiceSettings& s, const std::string& text) { s.log.folders.cache_home = text; }},
    {"XDG_DATA_HOME", "~/.local/share", "folder of the uploads (its lumaris/uploads folder), when absolute",
     [](ServiceSettings& s, const std::string& text) { s.log.folders.data_home = text; }},
};

}  // namespace

std::span<const base::Setting<ServiceSettings>> settings_table() { return kTable; }

IntakeSettings intake_settings(const ServerSettings& server) {
  IntakeSettings settings;
  const double seconds = server.request_timeout_seconds;
  if (std::isfinite(seconds) && seconds > 0 && seconds < 1e6) {
    settings.request_timeout = std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)));
  }
  if (server.max_queued > 0) settings.max_queued_jobs = static_cast<std::size_t>(server.max_queued);
  for (std::string_view rest = server.allowed_origins; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (const auto origin = base::trimmed(rest.substr(0, comma)); !origin.empty())
      settings.allowed_origins.emplace_back(origin);
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return settings;
}

ServiceSettings read_service_settings(const base::Environment& environment) {
  ServiceSettings settings = base::read_settings(settings_table(), environment);
  // HOME is the system's, not a setting of the service: it places "~".
  settings.log.folders.home = environment("HOME").value_or("");
  settings.engine.user_folders = settings.log.folders;
  return settings;
}

}  // namespace app
