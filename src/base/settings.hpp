#pragma once

#include <optional>
#include <string>
#include <vector>

// Settings read from the environment: how a variable's text becomes a value,
// and the service's own settings beside the engine's.
namespace base {

// The variable's text as it stands, or absent when it is unset.
std::optional<std::string> environment_text(const char* key);
// The variable as an integer (the whole text, blanks around it allowed), or
// `value` when it is unset or does not convert.
long long environment_integer(const char* key, long long value);
// The same for a decimal floating-point number; "inf" and "nan" are accepted.
double environment_decimal(const char* key, double value);
// The variable's text as it stands, or `value` when it is unset.
std::string environment_string(const char* key, std::string value);
// The pieces of text between the separators; an empty text is one empty piece.
std::vector<std::string> split_text(const std::string& text, char separator);

// The service's own settings, beside the engine's: the address it serves, its
// limits, where it keeps its files. Filled like GlobalConfig, once at start-up.
struct ServiceSettings {
  std::string server_host = "0.0.0.0";     // FACE_SERVER_HOST; empty: the default
  long long server_port = 8023;            // FACE_SERVER_PORT
  double request_timeout_seconds = 10.0;   // FACE_SERVER_REQUEST_TIMEOUT, per request
  std::string allowed_origins;             // FACE_SERVER_ALLOWED_ORIGINS, comma-separated origins
  long long inference_threads = 0;         // FACE_INFERENCE_THREADS; 0 or less: the process's CPUs
  bool inference_spinning = false;         // FACE_INFERENCE_SPINNING, a non-zero integer lets threads spin
  std::string models_folder;               // FACE_MODELS_DIR; empty: "models" beside the executable
  std::string models_url;                  // FACE_MODELS_URL, base of <base>/<file name>; blank: no downloads
  long long memo_budget_mib = 1024;        // FACE_MEMO_BUDGET_MB; a negative value keeps the default
  double memory_release_seconds = 10.0;    // FACE_MEMORY_RELEASE_SECONDS; negative: never
  long long max_image_pixels = 1LL << 27;  // FACE_MAX_IMAGE_PIXELS, per decoded image or video frame
  long long video_crf = 18;                // FACE_VIDEO_CRF, x264's quality (VP9 takes it + 13)
  std::string video_preset = "medium";     // FACE_VIDEO_PRESET, x264's speed preset
  double video_smoothing = 1.0;            // FACE_VIDEO_SMOOTHING, landmark smoothing strength; 0: off
  std::string log_level;                   // FACE_LOG_LEVEL, an spdlog level name; empty: info
  std::string state_home;                  // XDG_STATE_HOME; only an absolute path is used
  std::string cache_home;                  // XDG_CACHE_HOME; empty: ~/.cache
  std::string home;                        // HOME; empty: the user's home in the password database
  std::string data_home;                   // XDG_DATA_HOME; only an absolute path is used
  std::string uploads_folder;              // FACE_UPLOADS_DIR; empty: $XDG_DATA_HOME/lumaris/uploads
  long long max_upload_mib = 2048;         // FACE_MAX_UPLOAD_MB, per upload
  long long uploads_budget_mib = 10240;    // FACE_UPLOADS_BUDGET_MB, for the uploads folder
};

// The record as the process environment sets it.
ServiceSettings service_settings_from_environment();

// The shared record of the process, read from the environment when the program starts.
ServiceSettings& service_settings();

}  // namespace base
