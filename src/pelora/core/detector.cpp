#include "pelora/core/detector.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <stdexcept>
#include <string>

#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/models.hpp"
#include "pelora/utils.hpp"

namespace pelora::core {
namespace {

// (v - 127.5) / 128 for every 8-bit sample v; exact in 32-bit floats.
const SampleTable& normalization_table() {
  static const SampleTable table =
      sample_table([](double sample) { return (sample - FaceDetector::kPixelOffset) / FaceDetector::kPixelDivisor; });
  return table;
}

// The frame's samples, each as (v - 127.5) / 128, into the top-left corner of the
// three planes (the frame's own channel order), and the zero padding right of it
// and below it normalised like any other sample, in one pass over the planes' rows.
// v - 127.5 and the multiplication by 1/128 are both exact in 32-bit floats, so the
// vector path gives the table's values.
void normalize_into_planes(const VisionFrame& frame, float* planes, cv::Size plane_size) {
  const SampleTable& table = normalization_table();
  const float padding = table[0];
  const std::size_t plane_area = plane_size.area();
  const auto write_rows = [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* const row = planes + static_cast<std::size_t>(y) * plane_size.width;
      float* const out[3] = {row, row + plane_area, row + 2 * plane_area};
      const int frame_columns = y < frame.rows ? frame.cols : 0;
      for (float* plane_row : out) std::fill(plane_row + frame_columns, plane_row + plane_size.width, padding);
      if (frame_columns == 0) continue;
      const std::uint8_t* pixels = frame.ptr<std::uint8_t>(y);
      int x = 0;
#if CV_SIMD128
      const cv::v_float32x4 offset = cv::v_setall_f32(static_cast<float>(FaceDetector::kPixelOffset));
      const cv::v_float32x4 scale = cv::v_setall_f32(static_cast<float>(1.0 / FaceDetector::kPixelDivisor));
      for (; x + 16 <= frame.cols; x += 16) {
        cv::v_uint8x16 channels[3];
        cv::v_load_deinterleave(pixels + 3 * x, channels[0], channels[1], channels[2]);
        for (int channel = 0; channel < 3; ++channel) {
          cv::v_uint16x8 halves[2];
          cv::v_expand(channels[channel], halves[0], halves[1]);
          for (int half = 0; half < 2; ++half) {
            cv::v_uint32x4 quarters[2];
            cv::v_expand(halves[half], quarters[0], quarters[1]);
            for (int quarter = 0; quarter < 2; ++quarter) {
              const cv::v_float32x4 value = cv::v_cvt_f32(cv::v_reinterpret_as_s32(quarters[quarter]));
              cv::v_store(out[channel] + x + 8 * half + 4 * quarter, (value - offset) * scale);
            }
          }
        }
      }
#endif
      for (; x < frame.cols; ++x) {
        for (int channel = 0; channel < 3; ++channel) out[channel][x] = table[pixels[3 * x + channel]];
      }
    }
  };
  cv::parallel_for_(cv::Range(0, plane_size.height), write_rows, plane_size.height / 16.0);
}

std::string shape_text(const cv::Mat& matrix) {
  return std::to_string(matrix.rows) + " x " + std::to_string(matrix.cols);
}

// Output `index` of a stride must have one row per anchor and `columns` columns.
void check_output(const std::vector<cv::Mat>& detection, std::size_t index, std::size_t anchor_count, int columns) {
  const cv::Mat& output = detection[index];
  if (static_cast<std::size_t>(output.rows) != anchor_count || output.cols != columns) {
    throw std::runtime_error("detector output " + std::to_string(index) + " is " + shape_text(output) + ", expected " +
                             std::to_string(anchor_count) + " x " + std::to_string(columns));
  }
}

// Scaling a distance by its stride is exact in floats, whatever the scale's precision.
static_assert(std::ranges::all_of(FaceDetector::kFeatureStrides,
                                  [](int stride) { return std::has_single_bit(static_cast<unsigned>(stride)); }));

}  // namespace

FaceDetector::FaceDetector(const GlobalConfig& config)
    : _config(config), _model_session(config, kDetectorModel.setting, kDetectorModel.source()) {}

void FaceDetector::prepare() { _model_session.prepare(); }

std::string FaceDetector::model_path() const { return _model_session.model_path(); }

std::shared_ptr<InferenceSession> FaceDetector::session() const { return _model_session.session(); }

FaceDetections FaceDetector::detect_faces(const VisionFrame& vision_frame) {
  return _select_faces(_detect_with_scrfd(vision_frame));
}

FaceDetections FaceDetector::_select_faces(FaceDetections candidates) const {
  for (BoundingBox& bounding_box : candidates.bounding_boxes) {
    bounding_box = utils::normalize_bounding_box(bounding_box);
  }
  const std::vector<int> keep_indices =
      utils::apply_nms(candidates.bounding_boxes, candidates.face_scores, _config.face_detector_score, kNmsThreshold);
  FaceDetections faces;
  for (const int index : keep_indices) {
    faces.bounding_boxes.push_back(candidates.bounding_boxes[index]);
    faces.face_scores.push_back(candidates.face_scores[index]);
    faces.face_landmarks_5.push_back(candidates.face_landmarks_5[index]);
  }
  return faces;
}

FaceDetections FaceDetector::_detect_with_scrfd(const VisionFrame& vision_frame) {
  const Resolution face_detector_size = _config.face_detector_size.resolution();
  const VisionFrame temp_vision_frame = utils::resize_frame_resolution(vision_frame, face_detector_size);
  const double ratio_height = static_cast<double>(vision_frame.rows) / temp_vision_frame.rows;
  const double ratio_width = static_cast<double>(vision_frame.cols) / temp_vision_frame.cols;
  const cv::Mat detect_vision_frame = _prepare_detect_frame(temp_vision_frame);
  std::vector<Ort::Value> detection = _forward(detect_vision_frame);
  return _decode_detection(_read_detection(std::move(detection)), face_detector_size, ratio_width, ratio_height);
}

cv::Mat FaceDetector::_prepare_detect_frame(const VisionFrame& temp_vision_frame) const {
  const Resolution face_detector_size = _config.face_detector_size.resolution();
  if (temp_vision_frame.empty() || temp_vision_frame.type() != CV_8UC3 ||
      temp_vision_frame.cols > face_detector_size.width || temp_vision_frame.rows > face_detector_size.height) {
    throw std::invalid_argument(
        "the detector takes an 8-bit 3-channel frame within " + std::to_string(face_detector_size.width) + "x" +
        std::to_string(face_detector_size.height) + ", got " + std::to_string(temp_vision_frame.cols) + "x" +
        std::to_string(temp_vision_frame.rows) + " with " + std::to_string(temp_vision_frame.channels()) + " channels");
  }
  const int shape[] = {1, 3, face_detector_size.height, face_detector_size.width};
  cv::Mat blob(4, shape, CV_32F);
  normalize_into_planes(temp_vision_frame, blob.ptr<float>(), face_detector_size);
  return blob;
}

std::vector<cv::Mat> FaceDetector::_read_detection(std::vector<Ort::Value> outputs) {
  std::vector<cv::Mat> detection;
  detection.reserve(outputs.size());
  for (Ort::Value& output : outputs) {
    std::vector<std::int64_t> shape = tensor_shape(output);
    if (shape.size() == 3 && shape.front() == 1) shape.erase(shape.begin());
    if (shape.size() != 2) {
      throw std::runtime_error("detector output " + std::to_string(detection.size()) + " has " +
                               std::to_string(shape.size()) + " dimensions, expected rows x columns");
    }
    const int sizes[] = {static_cast<int>(shape[0]), static_cast<int>(shape[1])};
    // Float outputs are read where the runtime wrote them; others are converted.
    if (output.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      detection.push_back(float_matrix_owning(std::move(output), sizes));
      continue;
    }
    cv::Mat matrix(sizes[0], sizes[1], CV_32F);
    const std::vector<float> values = tensor_to_floats(output);
    std::copy(values.begin(), values.end(), matrix.ptr<float>());
    detection.push_back(matrix);
  }
  return detection;
}

FaceDetections FaceDetector::_decode_detection(const std::vector<cv::Mat>& detection, Resolution face_detector_size,
                                               double ratio_width, double ratio_height) const {
  if (detection.size() != kFeatureStrides.size() * kFeatureMapChannel) {
    throw std::runtime_error("the detector model gave " + std::to_string(detection.size()) + " outputs, expected " +
                             std::to_string(kFeatureStrides.size() * kFeatureMapChannel));
  }
  FaceDetections candidates;
  for (std::size_t index = 0; index < kFeatureStrides.size(); ++index) {
    const int feature_stride = kFeatureStrides[index];
    const cv::Mat& scores = detection[index];
    if (scores.cols != 1) {
      throw std::runtime_error("detector output " + std::to_string(index) + " is " + shape_text(scores) +
                               ", expected one score column");
    }
    // Compared in the scores' own precision, as the suppression step compares them.
    const auto face_detector_score = static_cast<float>(_config.face_detector_score);
    std::vector<int> keep_indices;
    for (int row = 0; row < scores.rows; ++row) {
      if (scores.at<float>(row) >= face_detector_score) keep_indices.push_back(row);
    }
    if (keep_indices.empty()) continue;

    const int stride_height = face_detector_size.height / feature_stride;
    const int stride_width = face_detector_size.width / feature_stride;
    const auto anchors = _anchors.get(feature_stride, kAnchorTotal, stride_height, stride_width);
    const std::size_t box_index = index + kFeatureMapChannel;
    const std::size_t landmark_index = index + 2 * kFeatureMapChannel;
    check_output(detection, index, anchors->size(), 1);
    check_output(detection, box_index, anchors->size(), 4);
    check_output(detection, landmark_index, anchors->size(), 10);

    // Only the kept anchors are decoded: each row's decoding depends on that row
    // alone. The distances are scaled by the stride in floats (a power of two, so
    // exactly), as the whole output scaled at once would be.
    Anchors kept_anchors;
    std::vector<float> bounding_box_raw, face_landmark_5_raw;
    kept_anchors.reserve(keep_indices.size());
    bounding_box_raw.reserve(4 * keep_indices.size());
    face_landmark_5_raw.reserve(10 * keep_indices.size());
    const auto scaled = [&](const cv::Mat& output, int row, std::vector<float>& into) {
      const float* values = output.ptr<float>(row);
      for (int column = 0; column < output.cols; ++column) {
        into.push_back(values[column] * static_cast<float>(feature_stride));
      }
    };
    for (const int row : keep_indices) {
      kept_anchors.push_back((*anchors)[row]);
      scaled(detection[box_index], row, bounding_box_raw);
      scaled(detection[landmark_index], row, face_landmark_5_raw);
    }
    const std::vector<BoundingBox> bounding_boxes = utils::distance_to_bounding_box(kept_anchors, bounding_box_raw);
    const std::vector<FaceLandmark5> face_landmarks_5 =
        utils::distance_to_face_landmark_5(kept_anchors, face_landmark_5_raw);
    for (std::size_t kept = 0; kept < keep_indices.size(); ++kept) {
      const int row = keep_indices[kept];
      const BoundingBox& box = bounding_boxes[kept];
      candidates.bounding_boxes.emplace_back(box[0] * ratio_width, box[1] * ratio_height, box[2] * ratio_width,
                                             box[3] * ratio_height);
      candidates.face_scores.push_back(scores.at<float>(row));
      FaceLandmark5 face_landmark_5 = face_landmarks_5[kept];
      for (int point = 0; point < 5; ++point) {
        face_landmark_5(point, 0) *= ratio_width;
        face_landmark_5(point, 1) *= ratio_height;
      }
      candidates.face_landmarks_5.push_back(face_landmark_5);
    }
  }
  return candidates;
}

std::vector<Ort::Value> FaceDetector::_forward(const cv::Mat& detect_vision_frame) {
  return _model_session.run(single_input(kInputName, detect_vision_frame, kModelName));
}

}  // namespace pelora::core
