#include "pelora/config.hpp"

#include <stdexcept>

#include "base/settings.hpp"
#include "pelora/utils.hpp"

namespace pelora {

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
  config.face_detector_model = base::environment_text("FACE_DETECTOR_MODEL");
  config.face_embedder_model = base::environment_text("FACE_EMBEDDER_MODEL");
  config.face_swapper_model = base::environment_text("FACE_SWAPPER_MODEL");
  config.face_enhancer_model = base::environment_text("FACE_ENHANCER_MODEL");
  if (const auto providers = base::environment_text("FACE_INFERENCE_PROVIDERS"))
    config.face_inference_providers = base::split_text(*providers, ',');
  config.face_similarity_threshold =
      base::environment_decimal("FACE_SIMILARITY_THRESHOLD", config.face_similarity_threshold);
  if (auto size = base::environment_text("FACE_DETECTOR_SIZE")) config.face_detector_size = std::move(*size);
  config.face_detector_score = base::environment_decimal("FACE_DETECTOR_SCORE", config.face_detector_score);
  config.face_mask_blur = base::environment_decimal("FACE_MASK_BLUR", config.face_mask_blur);
  const int padding = static_cast<int>(base::environment_integer("FACE_MASK_PADDING", config.face_mask_padding[0]));
  config.face_mask_padding = {padding, padding, padding, padding};
  config.face_enhancer_blend = base::environment_decimal("FACE_ENHANCER_BLEND", config.face_enhancer_blend);
  return config;
}

GlobalConfig& global_config() {
  static GlobalConfig _global_config = config_from_environment();
  return _global_config;
}

namespace {
// Reads the environment while the program starts, before any request is served.
[[maybe_unused]] const GlobalConfig& config_loaded_at_start_up = global_config();
}  // namespace

}  // namespace pelora
