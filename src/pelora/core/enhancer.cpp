#include "pelora/core/enhancer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <span>
#include <stdexcept>
#include <utility>

#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/models.hpp"
#include "pelora/utils.hpp"

namespace pelora::core {
namespace {

// (v / 255 - 0.5) / 0.5 for every 8-bit sample v, computed in 64-bit floats in that order.
const SampleTable& normalization_table() {
  static const SampleTable table = sample_table([](double sample) { return (sample / 255.0 - 0.5) / 0.5; });
  return table;
}

// The weight of the given frame in the blend, w = 1 - b / 100 for the percentage b.
double given_frame_weight(const GlobalConfig& config) { return 1.0 - config.face_enhancer_blend / 100.0; }

}  // namespace

FaceEnhancer::FaceEnhancer(const GlobalConfig& config)
    : _config(config), _model_session(config, kEnhancerModel.setting, kEnhancerModel.source()) {}

void FaceEnhancer::prepare() { _model_session.prepare(); }

std::string FaceEnhancer::model_path() const { return _model_session.model_path(); }

std::shared_ptr<InferenceSession> FaceEnhancer::session() const { return _model_session.session(); }

VisionFrame FaceEnhancer::enhance_face(const VisionFrame& temp_vision_frame, const Face& target_face) {
  const ProcessedCrop enhanced = _enhance_crop(temp_vision_frame, target_face);
  VisionFrame paste_vision_frame =
      utils::paste_back(temp_vision_frame, enhanced.crop_vision_frame, enhanced.crop_mask, enhanced.affine_matrix);
  // Outside the region the pasted frame is the given one, and so is their blend.
  const double weight = given_frame_weight(_config);
  const cv::Rect region = _blend_region(temp_vision_frame.size(), enhanced, weight);
  if (!region.empty()) {
    _blend_into(temp_vision_frame(region), paste_vision_frame(region), weight, paste_vision_frame(region));
  }
  return paste_vision_frame;
}

void FaceEnhancer::enhance_face_in_place(VisionFrame& temp_vision_frame, const Face& target_face) {
  const ProcessedCrop enhanced = _enhance_crop(temp_vision_frame, target_face);
  const double weight = given_frame_weight(_config);
  const cv::Rect region = _blend_region(temp_vision_frame.size(), enhanced, weight);
  if (!region.empty()) _paste_and_blend_into(temp_vision_frame, enhanced, weight, region);
}

ProcessedCrop FaceEnhancer::_enhance_crop(const VisionFrame& temp_vision_frame, const Face& target_face) {
  auto [crop_vision_frame, affine_matrix] =
      utils::warp_face_by_face_landmark_5(temp_vision_frame, target_face.landmark_5, _model_warp_template, _model_size);
  Mask crop_mask =
      _crop_masks.clipped_box_mask(crop_vision_frame.size(), _config.face_mask_blur, _config.face_mask_padding);
  const cv::Mat crop_blob = _prepare_crop_frame(crop_vision_frame);
  return {_normalize_crop_frame(_forward(crop_blob)), std::move(crop_mask), std::move(affine_matrix)};
}

cv::Mat FaceEnhancer::_prepare_crop_frame(const VisionFrame& crop_vision_frame) {
  const SampleTable& table = normalization_table();
  return rgb_input_blob(crop_vision_frame, _model_size, {&table, &table, &table}, kModelName);
}

VisionFrame FaceEnhancer::_normalize_crop_frame(const cv::Mat& crop_vision_frame) {
  const auto [red, green, blue] = rgb_output_planes(crop_vision_frame, _model_size, kModelName);
  VisionFrame crop(_model_size, CV_8UC3);
  // Clipped to -1 ... 1 (NaN to -1), shifted, halved and scaled, each step in 32-bit
  // floats, then rounded half to even. Halving is the exact multiplication by 0.5,
  // and the vector rounding is the scalar one, so both paths give the same samples.
  const auto sample = [](float value) {
    const float low_clipped = value > -1.0f ? value : -1.0f;
    const float clipped = low_clipped < 1.0f ? low_clipped : 1.0f;
    return cv::saturate_cast<std::uint8_t>((clipped + 1.0f) * 0.5f * 255.0f);
  };
  cv::parallel_for_(
      cv::Range(0, _model_size.height),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const std::size_t begin = static_cast<std::size_t>(y) * _model_size.width;
          std::uint8_t* out = crop.ptr<std::uint8_t>(y);
          int x = 0;
#if CV_SIMD128
          const cv::v_float32x4 low = cv::v_setall_f32(-1.0f);
          const cv::v_float32x4 one = cv::v_setall_f32(1.0f);
          const cv::v_float32x4 half = cv::v_setall_f32(0.5f);
          const cv::v_float32x4 scale = cv::v_setall_f32(255.0f);
          // 16 samples of a plane: v_max gives its second operand for NaN.
          const auto samples = [&](const float* values) {
            cv::v_int32x4 rounded[4];
            for (int k = 0; k < 4; ++k) {
              const cv::v_float32x4 value = cv::v_load(values + 4 * k);
              const cv::v_float32x4 clipped = cv::v_min(cv::v_max(value, low), one);
              rounded[k] = cv::v_round((clipped + one) * half * scale);
            }
            return cv::v_pack_u(cv::v_pack(rounded[0], rounded[1]), cv::v_pack(rounded[2], rounded[3]));
          };
          for (; x + 16 <= _model_size.width; x += 16) {
            cv::v_store_interleave(out + 3 * x, samples(blue + begin + x), samples(green + begin + x),
                                   samples(red + begin + x));
          }
#endif
          for (; x < _model_size.width; ++x) {
            out[3 * x] = sample(blue[begin + x]);
            out[3 * x + 1] = sample(green[begin + x]);
            out[3 * x + 2] = sample(red[begin + x]);
          }
        }
      },
      _model_size.height / 32.0);
  return crop;
}

VisionFrame FaceEnhancer::_blend_frame(const VisionFrame& temp_vision_frame,
                                       const VisionFrame& paste_vision_frame) const {
  VisionFrame blended;
  const double weight = given_frame_weight(_config);
  cv::addWeighted(temp_vision_frame, weight, paste_vision_frame, 1.0 - weight, 0.0, blended);
  return blended;
}

void FaceEnhancer::_blend_into(const cv::Mat& temp_region, const cv::Mat& paste_region, double weight,
                               cv::Mat destination) {
  cv::addWeighted(temp_region, weight, paste_region, 1.0 - weight, 0.0, destination);
}

bool FaceEnhancer::_blend_keeps_equal_samples(double weight) {
  return std::isfinite(weight) && std::abs(weight) + std::abs(1.0 - weight) <= kLocalBlendWeightBound;
}

cv::Rect FaceEnhancer::_blend_region(cv::Size frame_size, const ProcessedCrop& enhanced, double weight) {
  if (!_blend_keeps_equal_samples(weight)) return cv::Rect(cv::Point(0, 0), frame_size);
  return utils::paste_back_region(frame_size, enhanced.crop_vision_frame, enhanced.crop_mask, enhanced.affine_matrix);
}

void FaceEnhancer::_paste_and_blend_into(VisionFrame& temp_vision_frame, const ProcessedCrop& enhanced, double weight,
                                         const cv::Rect& region) {
  const auto paste_and_blend = [&](const cv::Rect& rows, cv::Mat& paste) {
    paste.create(rows.size(), CV_8UC3);
    utils::paste_back_into(temp_vision_frame, enhanced.crop_vision_frame, enhanced.crop_mask, enhanced.affine_matrix,
                           rows, paste);
    _blend_into(temp_vision_frame(rows), paste, weight, temp_vision_frame(rows));
  };
  // The whole frame is also the region of a matrix beyond the paste's fixed-point
  // range, whose paste warps the whole frame whatever part it is asked for: once.
  if (region.size() == temp_vision_frame.size()) {
    cv::Mat paste;
    paste_and_blend(region, paste);
    return;
  }
  // Bands of rows are pasted and blended in parallel, each while its pixels are in
  // cache. A pixel's paste reads the frame at that pixel alone, so a band written
  // back never changes what another band reads.
  constexpr int kBandRows = 16;
  cv::parallel_for_(cv::Range(0, (region.height + kBandRows - 1) / kBandRows), [&](const cv::Range& bands) {
    cv::Mat paste;
    for (int band = bands.start; band < bands.end; ++band) {
      const int top = region.y + band * kBandRows;
      paste_and_blend(cv::Rect(region.x, top, region.width, std::min(kBandRows, region.br().y - top)), paste);
    }
  });
}

cv::Mat FaceEnhancer::_forward(const cv::Mat& crop_vision_frame) {
  const std::vector<std::int64_t> input_shape = {1, 3, _model_size.height, _model_size.width};
  check_blob(crop_vision_frame, input_shape, kModelName, "the input blob");
  const auto input_tensor = [&](ONNXTensorElementDataType element_type) {
    return make_tensor_view(blob_values(crop_vision_frame), input_shape, element_type);
  };
  const auto weight_tensor = [](ONNXTensorElementDataType element_type) {
    const float weight[] = {kWeight};
    const std::int64_t shape[] = {1};
    return make_tensor(weight, shape, element_type);
  };
  std::vector<Ort::Value> outputs = _model_session.run([&](const InferenceSession& session) {
    return declared_inputs(session, {{kInputName, input_tensor}, {kWeightInputName, weight_tensor}});
  });
  if (outputs.empty()) throw std::runtime_error("FaceEnhancer: the model gave no output");
  return first_crop(std::move(outputs.front()), _model_size, kModelName);
}

}  // namespace pelora::core
