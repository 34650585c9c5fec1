#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "base/download.hpp"
#include "pelora/config.hpp"
#include "pelora/core/model_session.hpp"
#include "pelora/inference.hpp"
#include "pelora/typing.hpp"
#include "pelora/utils.hpp"

namespace pelora::core {

// Three parallel lists: element k of each describes the same face.
struct FaceDetections {
  std::vector<BoundingBox> bounding_boxes;
  std::vector<float> face_scores;
  std::vector<FaceLandmark5> face_landmarks_5;
};

// Finds faces with SCRFD 2.5G. The model takes a 1 x 3 x height x width tensor
// "input" (the frame's own BGR order) and gives nine outputs, one row per anchor:
// scores (1 column) for strides 8, 16, 32, then box distances (4 columns: left,
// top, right, bottom), then landmark distances (10 columns, x and y alternating),
// all distances in units of the stride.
class FaceDetector {
 public:
  static constexpr const char* kModelName = "FaceDetector";  // starts the messages of its errors
  static constexpr std::array<int, 3> kFeatureStrides{8, 16, 32};
  static constexpr int kFeatureMapChannel = 3;
  static constexpr int kAnchorTotal = 2;
  static constexpr double kNmsThreshold = 0.1;
  static constexpr double kPixelOffset = 127.5;
  static constexpr double kPixelDivisor = 128.0;
  static constexpr const char* kInputName = "input";

  // Reads `config` (which must outlive it) at every use.
  explicit FaceDetector(const GlobalConfig& config);

  // Resolves the model file (downloading it when no path is configured) and
  // opens the session on the first call; later calls keep both.
  void prepare();

  // The faces of the frame in its own pixels, strongest first, overlapping
  // duplicates removed.
  FaceDetections detect_faces(const VisionFrame& vision_frame);
  // Every candidate that reaches the score setting, before normalisation and suppression.
  FaceDetections _detect_with_scrfd(const VisionFrame& vision_frame);
  // The candidates with their boxes normalised, after suppression at the score
  // setting and the overlap threshold, in the order of suppression (by descending score).
  FaceDetections _select_faces(FaceDetections candidates) const;

  // The model input for an already shrunk frame: a 1 x 3 x height x width float
  // blob of the detector size, the frame at its top-left, zero padding elsewhere,
  // every sample v as (v - 127.5) / 128.
  cv::Mat _prepare_detect_frame(const VisionFrame& temp_vision_frame) const;
  // The candidates of the nine outputs (each rows x columns, 32-bit float) whose
  // score reaches the score setting, mapped back to the original frame by the ratios.
  FaceDetections _decode_detection(const std::vector<cv::Mat>& detection, Resolution face_detector_size,
                                   double ratio_width, double ratio_height) const;
  // The outputs of a run as rows x columns float matrices; a leading dimension of 1
  // is dropped. Float outputs are not copied: each matrix keeps its tensor.
  static std::vector<cv::Mat> _read_detection(std::vector<Ort::Value> outputs);

  // Runs the model on the input blob; the outputs in the session's order.
  std::vector<Ort::Value> _forward(const cv::Mat& detect_vision_frame);

  // The file the session was opened from, and the session; empty until one is open.
  std::string model_path() const;
  std::shared_ptr<InferenceSession> session() const;

 private:
  const GlobalConfig& _config;
  ModelSession _model_session;
  mutable utils::StaticAnchors _anchors;  // a cache: decoding is const
};

}  // namespace pelora::core
