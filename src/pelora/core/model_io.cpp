#include "pelora/core/model_io.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "base/memo.hpp"
#include "pelora/utils.hpp"

namespace pelora::core {

Mask CropMasks::clipped_box_mask(cv::Size crop_size, double face_mask_blur, const Padding& face_mask_padding) {
  // NaN would break the memo's ordering; it is rejected before the lookup.
  if (std::isnan(face_mask_blur)) throw std::invalid_argument("face mask blur is not a number");
  return _masks.get_or_compute(std::tuple{crop_size.width, crop_size.height, face_mask_blur, face_mask_padding}, [&] {
    Mask crop_mask;
    cv::max(utils::create_static_box_mask(crop_size, face_mask_blur, face_mask_padding), 0.0, crop_mask);
    cv::min(crop_mask, 1.0, crop_mask);
    return crop_mask;
  });
}

void paste_back_in_place(VisionFrame& temp_vision_frame, const ProcessedCrop& crop) {
  const cv::Rect region =
      utils::paste_back_region(temp_vision_frame.size(), crop.crop_vision_frame, crop.crop_mask, crop.affine_matrix);
  if (region.empty()) return;
  utils::paste_back_into(temp_vision_frame, crop.crop_vision_frame, crop.crop_mask, crop.affine_matrix, region,
                         temp_vision_frame(region));
}

void lookup_planes(const VisionFrame& frame, const std::array<int, 3>& channels,
                   const std::array<const SampleTable*, 3>& tables, float* planes, cv::Size plane_size) {
  CV_Assert(frame.type() == CV_8UC3 && frame.cols <= plane_size.width && frame.rows <= plane_size.height);
  const std::size_t plane_area = plane_size.area();
  const SampleTable& first = *tables[0];
  const SampleTable& second = *tables[1];
  const SampleTable& third = *tables[2];
  const auto [c0, c1, c2] = channels;
  const auto write_rows = [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* pixel = frame.ptr<std::uint8_t>(y);
      float* out0 = planes + static_cast<std::size_t>(y) * plane_size.width;
      float* out1 = out0 + plane_area;
      float* out2 = out1 + plane_area;
      for (int x = 0; x < frame.cols; ++x, pixel += 3) {
        out0[x] = first[pixel[c0]];
        out1[x] = second[pixel[c1]];
        out2[x] = third[pixel[c2]];
      }
    }
  };
  // Small crops are not worth handing to other threads.
  constexpr int kParallelArea = 128 * 128;
  if (frame.cols * frame.rows <= kParallelArea) {
    write_rows(cv::Range(0, frame.rows));
  } else {
    cv::parallel_for_(cv::Range(0, frame.rows), write_rows, frame.rows / 16.0);
  }
}

cv::Mat rgb_input_blob(const VisionFrame& crop_vision_frame, cv::Size crop_size,
                       const std::array<const SampleTable*, 3>& tables, const char* model) {
  check_crop(crop_vision_frame, crop_size, model);
  const int shape[] = {1, 3, crop_size.height, crop_size.width};
  cv::Mat blob(4, shape, CV_32F);
  // RGB plane c comes from BGR channel 2 - c.
  lookup_planes(crop_vision_frame, {2, 1, 0}, tables, blob.ptr<float>(), crop_size);
  return blob;
}

RgbPlanes rgb_output_planes(const cv::Mat& crop_vision_frame, cv::Size crop_size, const char* model) {
  check_blob(crop_vision_frame, {3, crop_size.height, crop_size.width}, model, "the model's crop");
  const std::size_t plane = crop_size.area();
  const float* red = crop_vision_frame.ptr<float>();
  return {red, red + plane, red + 2 * plane};
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t index = 0; index < shape.size(); ++index) {
    text += (index ? ", " : "") + std::to_string(shape[index]);
  }
  return text + "]";
}

std::vector<std::int64_t> blob_shape(const cv::Mat& blob) { return {blob.size.p, blob.size.p + blob.dims}; }

void check_blob(const cv::Mat& blob, const std::vector<std::int64_t>& shape, const char* model, const char* what) {
  if (blob.type() != CV_32F || !blob.isContinuous() || blob_shape(blob) != shape) {
    throw std::invalid_argument(std::string(model) + ": " + what + " must be 32-bit floats of shape " +
                                shape_text(shape) + ", got " + shape_text(blob_shape(blob)) + " of type " +
                                std::to_string(blob.type()));
  }
}

void check_crop(const cv::Mat& crop_vision_frame, cv::Size crop_size, const char* model) {
  if (crop_vision_frame.type() != CV_8UC3 || crop_vision_frame.size() != crop_size) {
    throw std::invalid_argument(
        std::string(model) + ": the crop must be 8-bit BGR of " + std::to_string(crop_size.width) + " x " +
        std::to_string(crop_size.height) + ", got " + std::to_string(crop_vision_frame.cols) + " x " +
        std::to_string(crop_vision_frame.rows) + " of type " + std::to_string(crop_vision_frame.type()));
  }
}

Ort::Value make_input(const InferenceSession& session, const std::string& name, const cv::Mat& blob,
                      const char* model) {
  const auto& names = session.input_names();
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end())
    throw std::runtime_error(std::string(model) + ": the model has no input named \"" + name + "\"");
  return make_tensor_view(blob_values(blob), blob_shape(blob),
                          session.input_element_type(static_cast<std::size_t>(found - names.begin())));
}

ModelSession::FeedBuilder single_input(const char* name, const cv::Mat& blob, const char* model) {
  return [name, &blob, model](const InferenceSession& session) {
    Feeds feeds;
    feeds.emplace_back(name, make_input(session, name, blob, model));
    return feeds;
  };
}

Feeds declared_inputs(const InferenceSession& session, std::initializer_list<OptionalInput> inputs) {
  Feeds feeds;
  const auto& names = session.input_names();
  for (std::size_t index = 0; index < names.size(); ++index) {
    for (const OptionalInput& input : inputs) {
      if (names[index] == input.name) feeds.emplace_back(names[index], input.tensor(session.input_element_type(index)));
    }
  }
  return feeds;
}

std::span<const float> blob_values(const cv::Mat& blob) { return {blob.ptr<float>(), blob.total()}; }

namespace {

// Lets a cv::Mat own the tensor whose buffer it shows: the tensor goes when the
// last matrix over it does. It never allocates; a matrix over a tensor that is
// made anew takes the default allocator.
class TensorOwner final : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return nullptr;
  }
  bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
  void deallocate(cv::UMatData* data) const override {
    if (data == nullptr) return;
    delete static_cast<Ort::Value*>(data->userdata);
    delete data;
  }
};

}  // namespace

cv::Mat float_matrix_owning(Ort::Value tensor, std::span<const int> sizes) {
  // Never destroyed: matrices may still be released while the process exits.
  static const auto* const owner = new TensorOwner;
  float* const values = tensor.GetTensorMutableData<float>();
  cv::Mat matrix(static_cast<int>(sizes.size()), sizes.data(), CV_32F, values);
  auto record = std::make_unique<cv::UMatData>(owner);
  record->userdata = new Ort::Value(std::move(tensor));
  record->data = record->origdata = reinterpret_cast<uchar*>(values);
  record->size = matrix.total() * sizeof(float);
  record->refcount = 1;
  matrix.u = record.release();
  return matrix;
}

cv::Mat first_crop(Ort::Value output, cv::Size crop_size, const char* model) {
  const auto shape = tensor_shape(output);
  const std::size_t rank = shape.size();
  if (rank < 3 || shape[rank - 3] != 3 || shape[rank - 2] != crop_size.height || shape[rank - 1] != crop_size.width) {
    throw std::runtime_error(std::string(model) + ": the model's output has shape " + shape_text(shape) +
                             ", expected a batch of 3 x " + std::to_string(crop_size.height) + " x " +
                             std::to_string(crop_size.width) + " crops");
  }
  const int crop_shape[] = {3, crop_size.height, crop_size.width};
  // A float output is shown where it lies (the enhancer's is 3 MB, its copy took
  // about 0.25 ms); others go through the conversion.
  if (output.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return float_matrix_owning(std::move(output), crop_shape);
  }
  cv::Mat crop(3, crop_shape, CV_32F);
  const std::vector<float> values = tensor_to_floats(output);
  std::memcpy(crop.ptr<float>(), values.data(), crop.total() * sizeof(float));
  return crop;
}

}  // namespace pelora::core
