#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "pelora/typing.hpp"

namespace pelora {

// A "<width>x<height>" setting: its text as given and the resolution parsed from
// it once, when it is set. A text that does not parse is kept with its error,
// which every read of the resolution throws (std::invalid_argument).
class ResolutionSetting {
 public:
  ResolutionSetting(std::string text);  // NOLINT(google-explicit-constructor): assigned as text
  ResolutionSetting(const char* text) : ResolutionSetting(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& text() const { return _text; }
  Resolution resolution() const;

  bool operator==(const std::string& text) const { return _text == text; }

 private:
  std::string _text;
  std::optional<Resolution> _resolution;
  std::string _error;
};

// The engine's settings. The defaults stand beside the fields; the program fills
// the record from its environment once at start-up and hands it to the engine,
// which keeps it by reference: the engine, each model and each session look a
// field up at the moment they need it, so an assignment takes effect at the next
// read. Nothing is range-checked.
struct GlobalConfig {
  std::optional<std::string> face_detector_model;  // FACE_DETECTOR_MODEL; empty or absent: download
  std::optional<std::string> face_embedder_model;  // FACE_EMBEDDER_MODEL
  std::optional<std::string> face_swapper_model;   // FACE_SWAPPER_MODEL
  std::optional<std::string> face_enhancer_model;  // FACE_ENHANCER_MODEL
  std::vector<std::string> face_inference_providers{
      "CPUExecutionProvider"};                      // FACE_INFERENCE_PROVIDERS, split at every comma
  double face_similarity_threshold = 0.5;           // FACE_SIMILARITY_THRESHOLD, cosine similarity
  ResolutionSetting face_detector_size{"640x640"};  // FACE_DETECTOR_SIZE, "<width>x<height>"
  double face_detector_score = 0.5;                 // FACE_DETECTOR_SCORE, minimum detection score
  double face_mask_blur = 0.3;                      // FACE_MASK_BLUR, fraction of the crop width
  Padding face_mask_padding{0, 0, 0, 0};            // FACE_MASK_PADDING, one percentage for all sides
  double face_enhancer_blend = 60.0;                // FACE_ENHANCER_BLEND, percent of the enhanced frame
  long long inference_threads = 0;  // FACE_INFERENCE_THREADS; 0 or less: the process's CPUs (read at the first session)
  bool inference_spinning = false;  // FACE_INFERENCE_SPINNING: the threads spin for work after a run
  std::string models_folder;        // FACE_MODELS_DIR; empty: "models" beside the executable
  std::string models_url;           // FACE_MODELS_URL, base of <base>/<file name>; blank: no downloads
  base::UserFolders user_folders{};  // the home folder and the per-user cache that downloads go to
};

}  // namespace pelora
