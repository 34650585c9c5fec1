#include "base/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/text.hpp"

namespace base {
namespace {

// The text without the white space around it, or nothing when that leaves it empty.
std::optional<std::string> without_blanks(const std::optional<std::string>& text) {
  if (!text || trimmed(*text, kWhiteSpace).empty()) return std::nullopt;
  return std::string(trimmed(*text, kWhiteSpace));
}

bool is_decimal_number(const std::string& text) {
  // strtod also reads hexadecimal numbers, which the float rule does not accept.
  std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return !(text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X'));
}

}  // namespace

std::optional<std::string> environment_text(const char* key) {
  const char* text = std::getenv(key);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

long long environment_integer(const char* key, long long value) {
  const auto text = without_blanks(environment_text(key));
  if (!text) return value;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end != text->c_str() + text->size()) return value;
  return parsed;
}

double environment_decimal(const char* key, double value) {
  const auto text = without_blanks(environment_text(key));
  if (!text || !is_decimal_number(*text)) return value;
  char* end = nullptr;
  const double parsed = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return value;
  return parsed;
}

std::string environment_string(const char* key, std::string value) {
  return environment_text(key).value_or(std::move(value));
}

std::vector<std::string> split_text(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

ServiceSettings service_settings_from_environment() {
  ServiceSettings settings;
  if (const auto host = environment_text("FACE_SERVER_HOST"); host && !host->empty()) settings.server_host = *host;
  settings.server_port = environment_integer("FACE_SERVER_PORT", settings.server_port);
  settings.request_timeout_seconds =
      environment_decimal("FACE_SERVER_REQUEST_TIMEOUT", settings.request_timeout_seconds);
  settings.allowed_origins = environment_string("FACE_SERVER_ALLOWED_ORIGINS", settings.allowed_origins);
  settings.inference_threads = environment_integer("FACE_INFERENCE_THREADS", settings.inference_threads);
  settings.inference_spinning = environment_integer("FACE_INFERENCE_SPINNING", 0) != 0;
  settings.models_folder = environment_string("FACE_MODELS_DIR", settings.models_folder);
  settings.models_url = without_blanks(environment_text("FACE_MODELS_URL")).value_or(settings.models_url);
  if (const long long budget = environment_integer("FACE_MEMO_BUDGET_MB", settings.memo_budget_mib); budget >= 0) {
    settings.memo_budget_mib = budget;
  }
  settings.memory_release_seconds = environment_decimal("FACE_MEMORY_RELEASE_SECONDS", settings.memory_release_seconds);
  settings.max_image_pixels = environment_integer("FACE_MAX_IMAGE_PIXELS", settings.max_image_pixels);
  settings.video_crf = environment_integer("FACE_VIDEO_CRF", settings.video_crf);
  if (const auto preset = environment_text("FACE_VIDEO_PRESET"); preset && !preset->empty()) {
    settings.video_preset = *preset;
  }
  settings.video_smoothing = environment_decimal("FACE_VIDEO_SMOOTHING", settings.video_smoothing);
  settings.log_level = environment_string("FACE_LOG_LEVEL", settings.log_level);
  settings.state_home = environment_string("XDG_STATE_HOME", settings.state_home);
  settings.cache_home = environment_string("XDG_CACHE_HOME", settings.cache_home);
  settings.home = environment_string("HOME", settings.home);
  settings.data_home = environment_string("XDG_DATA_HOME", settings.data_home);
  settings.uploads_folder = environment_string("FACE_UPLOADS_DIR", settings.uploads_folder);
  settings.max_upload_mib = environment_integer("FACE_MAX_UPLOAD_MB", settings.max_upload_mib);
  settings.uploads_budget_mib = environment_integer("FACE_UPLOADS_BUDGET_MB", settings.uploads_budget_mib);
  return settings;
}

ServiceSettings& service_settings() {
  static ServiceSettings _service_settings = service_settings_from_environment();
  return _service_settings;
}

namespace {
// Reads the environment while the program starts, before any request is served.
[[maybe_unused]] const ServiceSettings& settings_loaded_at_start_up = service_settings();
}  // namespace

}  // namespace base
