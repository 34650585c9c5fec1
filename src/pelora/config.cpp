#include "pelora/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "pelora/text.hpp"
#include "pelora/utils.hpp"

namespace pelora {
namespace {

std::optional<std::string> get_text(const char* key) {
  const char* text = std::getenv(key);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// The text without the white space around it, or nothing when that leaves it empty.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text || pelora::trimmed(*text, kWhiteSpace).empty()) return std::nullopt;
  return std::string(pelora::trimmed(*text, kWhiteSpace));
}

bool is_decimal_number(const std::string& text) {
  // strtod also reads hexadecimal numbers, which the float rule does not accept.
  std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return !(text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X'));
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// The variable `key` as an integer (the whole text, blanks around it allowed),
// or `value` when it is unset or does not convert.
long long get_int(const char* key, long long value) {
  const auto text = trimmed(get_text(key));
  if (!text) return value;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end != text->c_str() + text->size()) return value;
  return parsed;
}

// The same for a floating-point number; "inf" and "nan" are accepted.
double get_float(const char* key, double value) {
  const auto text = trimmed(get_text(key));
  if (!text || !is_decimal_number(*text)) return value;
  char* end = nullptr;
  const double parsed = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return value;
  return parsed;
}

// The variable's text as it stands, or `value` when it is unset.
std::string get_string(const char* key, std::string value) { return get_text(key).value_or(std::move(value)); }

}  // namespace

ResolutionSetting::ResolutionSetting(std::string text) : _text(std::move(text)) {
  try {
    _resolution = utils::unpack_resolution(_text);
  } catch (const std::invalid_argument& error) {
    _error = error.what();
  }
}

Resolution ResolutionSetting::resolution() const {
  if (!_resolution) throw std::invalid_argument(_error);
  return *_resolution;
}

GlobalConfig config_from_environment() {
  GlobalConfig config;
  config.face_detector_model = get_text("FACE_DETECTOR_MODEL");
  config.face_embedder_model = get_text("FACE_EMBEDDER_MODEL");
  config.face_swapper_model = get_text("FACE_SWAPPER_MODEL");
  config.face_enhancer_model = get_text("FACE_ENHANCER_MODEL");
  if (const auto providers = get_text("FACE_INFERENCE_PROVIDERS"))
    config.face_inference_providers = split(*providers, ',');
  config.face_similarity_threshold = get_float("FACE_SIMILARITY_THRESHOLD", config.face_similarity_threshold);
  if (auto size = get_text("FACE_DETECTOR_SIZE")) config.face_detector_size = std::move(*size);
  config.face_detector_score = get_float("FACE_DETECTOR_SCORE", config.face_detector_score);
  config.face_mask_blur = get_float("FACE_MASK_BLUR", config.face_mask_blur);
  const int padding = static_cast<int>(get_int("FACE_MASK_PADDING", config.face_mask_padding[0]));
  config.face_mask_padding = {padding, padding, padding, padding};
  config.face_enhancer_blend = get_float("FACE_ENHANCER_BLEND", config.face_enhancer_blend);
  return config;
}

ServiceSettings service_settings_from_environment() {
  ServiceSettings settings;
  if (const auto host = get_text("FACE_SERVER_HOST"); host && !host->empty()) settings.server_host = *host;
  settings.server_port = get_int("FACE_SERVER_PORT", settings.server_port);
  settings.request_timeout_seconds = get_float("FACE_SERVER_REQUEST_TIMEOUT", settings.request_timeout_seconds);
  settings.allowed_origins = get_string("FACE_SERVER_ALLOWED_ORIGINS", settings.allowed_origins);
  settings.inference_threads = get_int("FACE_INFERENCE_THREADS", settings.inference_threads);
  settings.inference_spinning = get_int("FACE_INFERENCE_SPINNING", 0) != 0;
  settings.models_folder = get_string("FACE_MODELS_DIR", settings.models_folder);
  if (const long long budget = get_int("FACE_MEMO_BUDGET_MB", settings.memo_budget_mib); budget >= 0) {
    settings.memo_budget_mib = budget;
  }
  settings.memory_release_seconds = get_float("FACE_MEMORY_RELEASE_SECONDS", settings.memory_release_seconds);
  settings.max_image_pixels = get_int("FACE_MAX_IMAGE_PIXELS", settings.max_image_pixels);
  settings.log_level = get_string("FACE_LOG_LEVEL", settings.log_level);
  settings.state_home = get_string("XDG_STATE_HOME", settings.state_home);
  settings.cache_home = get_string("XDG_CACHE_HOME", settings.cache_home);
  settings.home = get_string("HOME", settings.home);
  return settings;
}

GlobalConfig& global_config() {
  static GlobalConfig _global_config = config_from_environment();
  return _global_config;
}

ServiceSettings& service_settings() {
  static ServiceSettings _service_settings = service_settings_from_environment();
  return _service_settings;
}

namespace {
// Reads the environment while the program starts, before any request is served.
[[maybe_unused]] const GlobalConfig& config_loaded_at_start_up = global_config();
[[maybe_unused]] const ServiceSettings& settings_loaded_at_start_up = service_settings();
}  // namespace

}  // namespace pelora
