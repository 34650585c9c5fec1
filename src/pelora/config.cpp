#include "pelora/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pelora/text.hpp"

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

}  // namespace

long long _get_int(const char* key, long long value) {
  const auto text = trimmed(get_text(key));
  if (!text) return value;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text->c_str(), &end, 10);
  if (errno != 0 || end != text->c_str() + text->size()) return value;
  return parsed;
}

double _get_float(const char* key, double value) {
  const auto text = trimmed(get_text(key));
  if (!text || !is_decimal_number(*text)) return value;
  char* end = nullptr;
  const double parsed = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return value;
  return parsed;
}

GlobalConfig::GlobalConfig()
    : face_detector_model(get_text("FACE_DETECTOR_MODEL")),
      face_embedder_model(get_text("FACE_EMBEDDER_MODEL")),
      face_swapper_model(get_text("FACE_SWAPPER_MODEL")),
      face_enhancer_model(get_text("FACE_ENHANCER_MODEL")),
      face_inference_providers(split(get_text("FACE_INFERENCE_PROVIDERS").value_or("CPUExecutionProvider"), ',')),
      face_similarity_threshold(_get_float("FACE_SIMILARITY_THRESHOLD", 0.5)),
      face_detector_size(get_text("FACE_DETECTOR_SIZE").value_or("640x640")),
      face_detector_score(_get_float("FACE_DETECTOR_SCORE", 0.5)),
      face_mask_blur(_get_float("FACE_MASK_BLUR", 0.3)),
      face_mask_padding([] {
        const int padding = static_cast<int>(_get_int("FACE_MASK_PADDING", 0));
        return Padding{padding, padding, padding, padding};
      }()),
      face_enhancer_blend(_get_float("FACE_ENHANCER_BLEND", 60.0)) {}

GlobalConfig& global_config() {
  static GlobalConfig _global_config;
  return _global_config;
}

namespace {
// Reads the environment while the program starts, before any request is served.
[[maybe_unused]] const GlobalConfig& loaded_at_start_up = global_config();
}  // namespace

}  // namespace pelora
