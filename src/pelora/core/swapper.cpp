#include "pelora/core/swapper.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <stdexcept>
#include <utility>

#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/models.hpp"
#include "pelora/utils.hpp"

namespace pelora::core {
namespace {

// (v / 255 - mean) / standard deviation of each RGB channel for every 8-bit
// sample v, computed in 64-bit floats in that order.
const std::array<SampleTable, 3>& normalization_tables() {
  static const std::array<SampleTable, 3> tables = [] {
    std::array<SampleTable, 3> values;
    for (int channel = 0; channel < 3; ++channel) {
      values[channel] = sample_table([channel](double sample) {
        return (sample / 255.0 - FaceSwapper::_model_mean[channel]) / FaceSwapper::_model_standard_deviation[channel];
      });
    }
    return values;
  }();
  return tables;
}

}  // namespace

FaceSwapper::FaceSwapper(const GlobalConfig& config)
    : _config(config),
      _model_session(config, kSwapperModel.setting, kSwapperModel.source(),
                     [this](const std::string& model_path) { _read_model(model_path); }) {}

void FaceSwapper::prepare() { _model_session.prepare(); }

void FaceSwapper::_read_model(const std::string& model_path) {
  std::shared_ptr<const ModelArray> model = load_last_initializer(model_path);
  auto model_values = std::make_shared<const std::vector<float>>(model->to_floats());
  _model = std::move(model);
  _model_values = std::move(model_values);
}

std::string FaceSwapper::model_path() const { return _model_session.model_path(); }

std::shared_ptr<InferenceSession> FaceSwapper::session() const { return _model_session.session(); }

std::shared_ptr<const ModelArray> FaceSwapper::model() const { return _model_session.session() ? _model : nullptr; }

VisionFrame FaceSwapper::swap_face(const VisionFrame& temp_vision_frame, const Face& source_face,
                                   const Face& target_face) {
  const ProcessedCrop swapped = _swap_crop(temp_vision_frame, source_face, target_face);
  return utils::paste_back(temp_vision_frame, swapped.crop_vision_frame, swapped.crop_mask, swapped.affine_matrix);
}

void FaceSwapper::swap_face_in_place(VisionFrame& temp_vision_frame, const Face& source_face, const Face& target_face) {
  paste_back_in_place(temp_vision_frame, _swap_crop(temp_vision_frame, source_face, target_face));
}

ProcessedCrop FaceSwapper::_swap_crop(const VisionFrame& temp_vision_frame, const Face& source_face,
                                      const Face& target_face) {
  auto [crop_vision_frame, affine_matrix] =
      utils::warp_face_by_face_landmark_5(temp_vision_frame, target_face.landmark_5, _model_warp_template, _model_size);
  Mask crop_mask =
      _crop_masks.clipped_box_mask(crop_vision_frame.size(), _config.face_mask_blur, _config.face_mask_padding);
  const cv::Mat crop_blob = _prepare_crop_frame(crop_vision_frame);
  return {_normalize_crop_frame(_forward(crop_blob, source_face)), std::move(crop_mask), std::move(affine_matrix)};
}

cv::Mat FaceSwapper::_prepare_crop_frame(const VisionFrame& crop_vision_frame) {
  const auto& tables = normalization_tables();
  return rgb_input_blob(crop_vision_frame, _model_size, {&tables[0], &tables[1], &tables[2]}, kModelName);
}

VisionFrame FaceSwapper::_normalize_crop_frame(const cv::Mat& crop_vision_frame) {
  const auto [red, green, blue] = rgb_output_planes(crop_vision_frame, _model_size, kModelName);
  VisionFrame bgr(_model_size, CV_32FC3);
  const std::size_t plane = _model_size.area();
  float* out = bgr.ptr<float>();
  // Clipped to 0 ... 1 (NaN to 0), then scaled, in 32-bit floats.
  const auto scaled = [](float value) {
    const float low_clipped = value > 0.0f ? value : 0.0f;
    return (low_clipped < 1.0f ? low_clipped : 1.0f) * 255.0f;
  };
  for (std::size_t pixel = 0; pixel < plane; ++pixel, out += 3) {
    out[0] = scaled(blue[pixel]);
    out[1] = scaled(green[pixel]);
    out[2] = scaled(red[pixel]);
  }
  return bgr;
}

std::vector<float> FaceSwapper::_prepare_source_embedding(const Face& source_face) const {
  if (!_model_session.session()) {
    throw std::logic_error("FaceSwapper: the projection matrix is read when the model is prepared, which it is not");
  }
  const ModelArray* const model = _model.get();
  if (model->shape.size() != 2) {
    throw std::runtime_error("FaceSwapper: the projection matrix has shape " + shape_text(model->shape) +
                             ", expected two dimensions");
  }
  const auto& embedding = source_face.embedding;
  const std::size_t rows = model->shape[0];
  const std::size_t cols = model->shape[1];
  if (embedding.size() != rows) {
    throw std::invalid_argument("FaceSwapper: the source face's embedding has " + std::to_string(embedding.size()) +
                                " values, the projection matrix " + std::to_string(rows) + " rows");
  }
  const std::vector<float>& matrix = *_model_values;
  // e . W and |e|, in 32-bit floats.
  std::vector<float> projected(cols, 0.0f);
  float square_sum = 0.0f;
  for (std::size_t row = 0; row < rows; ++row) {
    const float value = embedding[row];
    const float* matrix_row = matrix.data() + row * cols;
    for (std::size_t col = 0; col < cols; ++col) projected[col] += value * matrix_row[col];
    square_sum += value * value;
  }
  const float norm = std::sqrt(square_sum);
  for (float& value : projected) value /= norm;
  return projected;
}

cv::Mat FaceSwapper::_forward(const cv::Mat& crop_vision_frame, const Face& source_face) {
  const std::vector<std::int64_t> target_shape = {1, 3, _model_size.height, _model_size.width};
  check_blob(crop_vision_frame, target_shape, kModelName, "the target blob");
  const auto source_tensor = [&](ONNXTensorElementDataType element_type) {
    const std::vector<float> source = _prepare_source_embedding(source_face);
    const std::int64_t shape[] = {1, static_cast<std::int64_t>(source.size())};
    return make_tensor(source, shape, element_type);
  };
  const auto target_tensor = [&](ONNXTensorElementDataType element_type) {
    return make_tensor_view(blob_values(crop_vision_frame), target_shape, element_type);
  };
  std::vector<Ort::Value> outputs = _model_session.run([&](const InferenceSession& session) {
    return declared_inputs(session, {{kSourceInputName, source_tensor}, {kTargetInputName, target_tensor}});
  });
  if (outputs.empty()) throw std::runtime_error("FaceSwapper: the model gave no output");
  return first_crop(std::move(outputs.front()), _model_size, kModelName);
}

}  // namespace pelora::core
