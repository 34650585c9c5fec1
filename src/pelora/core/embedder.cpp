#include "pelora/core/embedder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/models.hpp"
#include "pelora/utils.hpp"

namespace pelora::core {
namespace {

// v / 127.5 - 1 for every 8-bit sample v, computed in 64-bit floats.
const SampleTable& normalization_table() {
  static const SampleTable table = sample_table([](double sample) { return sample / 127.5 - 1.0; });
  return table;
}

}  // namespace

FaceEmbedder::FaceEmbedder(const GlobalConfig& config)
    : _model_session(config, kEmbedderModel.setting, kEmbedderModel.source()) {}

void FaceEmbedder::prepare() { _model_session.prepare(); }

std::string FaceEmbedder::model_path() const { return _model_session.model_path(); }

std::shared_ptr<InferenceSession> FaceEmbedder::session() const { return _model_session.session(); }

std::pair<Embedding, Embedding> FaceEmbedder::calc_embedding(const VisionFrame& temp_vision_frame,
                                                             const FaceLandmark5& face_landmark_5) {
  const VisionFrame crop_vision_frame =
      utils::warp_face_by_face_landmark_5(temp_vision_frame, face_landmark_5, _model_warp_template, _model_size).first;
  const cv::Mat crop_blob = _prepare_crop_frame(crop_vision_frame);
  Embedding embedding = tensor_to_floats(_forward(crop_blob));
  Embedding normed_embedding = _normalize_embedding(embedding);
  return {std::move(embedding), std::move(normed_embedding)};
}

cv::Mat FaceEmbedder::_prepare_crop_frame(const VisionFrame& crop_vision_frame) {
  const SampleTable& table = normalization_table();
  return rgb_input_blob(crop_vision_frame, _model_size, {&table, &table, &table}, kModelName);
}

Embedding FaceEmbedder::_normalize_embedding(const Embedding& embedding) {
  double squares = 0.0;
  for (const float value : embedding) squares += static_cast<double>(value) * value;
  const auto norm = static_cast<float>(std::sqrt(squares));
  Embedding normed_embedding(embedding.size());
  std::transform(embedding.begin(), embedding.end(), normed_embedding.begin(),
                 [norm](float value) { return value / norm; });
  return normed_embedding;
}

Ort::Value FaceEmbedder::_forward(const cv::Mat& crop_vision_frame) {
  std::vector<Ort::Value> outputs = _model_session.run(single_input(kInputName, crop_vision_frame, kModelName));
  if (outputs.empty()) throw std::runtime_error("the embedder model gave no output");
  return std::move(outputs.front());
}

}  // namespace pelora::core
