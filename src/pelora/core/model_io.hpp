#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/memo.hpp"
#include "pelora/core/model_session.hpp"
#include "pelora/inference.hpp"
#include "pelora/typing.hpp"

// What the four models share around their sessions: the arrays at the model
// boundary, their checks, and the paste-back of processed crops.
namespace pelora::core {

// The box masks of a model's crops (utils::create_static_box_mask) clipped to
// 0 ... 1, each made once for its size, blur and padding and then shared: never
// modify one.
class CropMasks {
 public:
  Mask clipped_box_mask(cv::Size crop_size, double face_mask_blur, const Padding& face_mask_padding);

 private:
  base::Memo<std::tuple<int, int, double, Padding>, Mask> _masks;
};

// A processed crop with the mask and the matrix that paste it back into the frame
// that it was warped from.
struct ProcessedCrop {
  VisionFrame crop_vision_frame;
  Mask crop_mask;
  Matrix affine_matrix;
};

// utils::paste_back of the crop into the frame itself, over the region that the
// paste can change (utils::paste_back_region); the frame ends as paste_back's result.
void paste_back_in_place(VisionFrame& temp_vision_frame, const ProcessedCrop& crop);

// What each 8-bit sample becomes in one plane of a model's input.
using SampleTable = std::array<float, 256>;

// The table of formula(v) for every sample v, computed in 64-bit floats and then
// rounded to 32 bits, so that a lookup gives exactly what the formula gives.
template <typename Formula>
SampleTable sample_table(Formula formula) {
  SampleTable table{};
  for (int sample = 0; sample < 256; ++sample) table[sample] = static_cast<float>(formula(static_cast<double>(sample)));
  return table;
}

// Writes an 8-bit 3-channel frame into three planes of 32-bit floats in one pass:
// plane p takes channel channels[p] of every pixel through tables[p]. The planes lie
// one after the other from `planes`, each plane_size (at least the frame's size)
// with rows of plane_size.width floats; the frame fills their top-left corner and
// the rest of each plane is left as it is.
void lookup_planes(const VisionFrame& frame, const std::array<int, 3>& channels,
                   const std::array<const SampleTable*, 3>& tables, float* planes, cv::Size plane_size);

// A model's 8-bit BGR crop of crop_size as its 1 x 3 x height x width input blob
// of RGB planes, each plane's samples through its own table; fails like check_crop.
cv::Mat rgb_input_blob(const VisionFrame& crop_vision_frame, cv::Size crop_size,
                       const std::array<const SampleTable*, 3>& tables, const char* model);

// The three planes of a model's 3 x height x width output crop of RGB floats.
struct RgbPlanes {
  const float* red;
  const float* green;
  const float* blue;
};
// The planes of the output crop; fails like check_blob unless it has crop_size.
RgbPlanes rgb_output_planes(const cv::Mat& crop_vision_frame, cv::Size crop_size, const char* model);

// "[1, 3, 128, 128]".
std::string shape_text(std::span<const std::int64_t> shape);
std::vector<std::int64_t> blob_shape(const cv::Mat& blob);

// Messages start with `model`, the model class's name.

// Fails with std::invalid_argument unless the blob holds continuous 32-bit floats
// of exactly the given shape; `what` names the blob in the message.
void check_blob(const cv::Mat& blob, const std::vector<std::int64_t>& shape, const char* model, const char* what);

// Fails with std::invalid_argument unless the crop is 8-bit BGR of the model's crop size.
void check_crop(const cv::Mat& crop_vision_frame, cv::Size crop_size, const char* model);

// The float blob as the session's input `name`, in the element type the session
// declares for it (over the blob's own memory for float inputs: the blob must
// outlive the run); fails when the session has no such input.
Ort::Value make_input(const InferenceSession& session, const std::string& name, const cv::Mat& blob, const char* model);

// The feeds of a model with the one input `name`: make_input of the blob, which
// must outlive the run.
ModelSession::FeedBuilder single_input(const char* name, const cv::Mat& blob, const char* model);

// An input that a model may declare: its name, and its tensor made in the element
// type that the session declares for it.
struct OptionalInput {
  const char* name;
  std::function<Ort::Value(ONNXTensorElementDataType element_type)> tensor;
};

// The feeds of those `inputs` that the session declares, in the session's order;
// the others are left out.
Feeds declared_inputs(const InferenceSession& session, std::initializer_list<OptionalInput> inputs);

// A blob's elements as the floats of a tensor view.
std::span<const float> blob_values(const cv::Mat& blob);

// A float tensor's first values as a float matrix of `sizes`, over the tensor's
// own buffer: the matrix owns the tensor, which goes when the last matrix over it
// does.
cv::Mat float_matrix_owning(Ort::Value tensor, std::span<const int> sizes);

// The first batch element of an output that holds 3 x height x width crops behind
// any number of leading (batch) axes, as a 3 x height x width blob of 32-bit floats
// (float16 and double outputs are converted). A float output is not copied: the
// matrix shows the tensor's own buffer and keeps the tensor until it goes.
cv::Mat first_crop(Ort::Value output, cv::Size crop_size, const char* model);

}  // namespace pelora::core
