#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/download.hpp"
#include "pelora/config.hpp"

namespace pelora {

// One of the four models: its file name (in the models folder and in the
// release), the setting that names its path and where it is published.
struct ModelFile {
  const char* file_name;
  std::optional<std::string> GlobalConfig::*setting;
  base::ModelSource source;
};

// The four models, the one place that names their files, settings and digests.
inline constexpr ModelFile kDetectorModel{
    "scrfd_2.5g.onnx",
    &GlobalConfig::face_detector_model,
    {"https://github.com/facefusion/facefusion-assets/releases/download/models-3.0.0/scrfd_2.5g.onnx",
     "2c07342347cef21a619c49dd5664fb8c09570ae9eda5bff3e385c11eafc45ada"}};
inline constexpr ModelFile kEmbedderModel{
    "arcface_w600k_r50.onnx",
    &GlobalConfig::face_embedder_model,
    {"https://github.com/facefusion/facefusion-assets/releases/download/models-3.0.0/arcface_w600k_r50.onnx",
     "f1f79dc3b0b79a69f94799af1fffebff09fbd78fd96a275fd8f0cbbea23270d1"}};
inline constexpr ModelFile kSwapperModel{
    "inswapper_128_fp16.onnx",
    &GlobalConfig::face_swapper_model,
    {"https://github.com/facefusion/facefusion-assets/releases/download/models-3.0.0/inswapper_128_fp16.onnx",
     "c4eccca86ad177586c85c28bf1a64a9d9ed237e283a15818d831f7facfd3f420"}};
inline constexpr ModelFile kEnhancerModel{
    "gfpgan_1.4.onnx",
    &GlobalConfig::face_enhancer_model,
    {"https://github.com/facefusion/facefusion-assets/releases/download/models-3.0.0/gfpgan_1.4.onnx",
     "accc4757b26bdb89b32b4d3500d4f79c9dff97c1dd7c7104bf9dcb95e3311385"}};

// The four models in the order the engine prepares them.
inline constexpr std::array<ModelFile, 4> kModelFiles{kDetectorModel, kEmbedderModel, kSwapperModel, kEnhancerModel};

}  // namespace pelora
