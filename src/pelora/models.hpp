#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pelora/config.hpp"

namespace pelora {

// What identifies a model's file when no path is configured for it: its name
// at the models location and the digest it must have.
struct ModelSource {
  const char* file_name;
  const char* sha256;           // null: taken unverified
  std::uint64_t max_bytes = 0;  // a download longer than this is refused; 0: no bound
};

// One of the four models: its file name (in the models folder and at the models
// location), the setting that names its path, its SHA-256 digest and its size.
struct ModelFile {
  const char* file_name;
  std::optional<std::string> GlobalConfig::*setting;
  const char* sha256;
  double megabytes;  // about; shown to the user and bounding a download at twice as much

  constexpr ModelSource source() const {
    return {file_name, sha256, static_cast<std::uint64_t>(megabytes * 2'000'000)};
  }
};

// The four models, the one place that names their files, settings, digests and sizes.
inline constexpr ModelFile kDetectorModel{"scrfd_2.5g.onnx", &GlobalConfig::face_detector_model,
                                          "2c07342347cef21a619c49dd5664fb8c09570ae9eda5bff3e385c11eafc45ada", 3.3};
inline constexpr ModelFile kEmbedderModel{"arcface_w600k_r50.onnx", &GlobalConfig::face_embedder_model,
                                          "f1f79dc3b0b79a69f94799af1fffebff09fbd78fd96a275fd8f0cbbea23270d1", 174};
inline constexpr ModelFile kSwapperModel{"inswapper_128_fp16.onnx", &GlobalConfig::face_swapper_model,
                                         "c4eccca86ad177586c85c28bf1a64a9d9ed237e283a15818d831f7facfd3f420", 278};
inline constexpr ModelFile kEnhancerModel{"gfpgan_1.4.onnx", &GlobalConfig::face_enhancer_model,
                                          "accc4757b26bdb89b32b4d3500d4f79c9dff97c1dd7c7104bf9dcb95e3311385", 340};

// The four models in the order the engine prepares them.
inline constexpr std::array<ModelFile, 4> kModelFiles{kDetectorModel, kEmbedderModel, kSwapperModel, kEnhancerModel};

// The folder the service loads the models from, absolute: the models folder
// setting when it is not empty, else "models" beside the executable, else for an
// installed program <prefix>/share/lumaris/models when that is there.
std::string models_folder(const std::string& setting);

// Where a model file is fetched from: "<models_url>/<file name>", or absent when
// the models location is blank and nothing may be downloaded.
std::optional<std::string> model_location(const std::string& models_url, const std::string& file_name);

// What to do when a model's file is not in the models folder and no location serves it.
std::string models_hint(const std::string& models_folder);

// The reason given for a model file that is not at `path`: it names the file and says what to do.
std::string missing_model_reason(const std::string& path, const std::string& models_folder);

// The configured path as it stands; when it is absent or empty, the model's file
// downloaded from the settings' models location into the per-user cache and
// verified. Without a location it throws the missing model's reason.
std::string resolve_model_path(const std::optional<std::string>& configured_path, const ModelSource& source,
                               const GlobalConfig& config);

}  // namespace pelora
