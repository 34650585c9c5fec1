#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/download.hpp"
#include "pelora/config.hpp"
#include "pelora/core/model_session.hpp"
#include "pelora/inference.hpp"
#include "pelora/typing.hpp"

namespace pelora::core {

// Turns a face into an identity vector with ArcFace (w600k, R50). The model takes
// a 1 x 3 x 112 x 112 tensor "input" (RGB, samples in -1 ... 1) of the face aligned
// to the template, and gives a 1 x N embedding as its first output.
class FaceEmbedder {
 public:
  static constexpr const char* kModelName = "FaceEmbedder";  // starts the messages of its errors
  static inline const Resolution _model_size{112, 112};
  static constexpr const char* kInputName = "input";
  // The two eyes, the nose tip and the two mouth corners, as fractions of the crop.
  static inline const FaceWarpTemplate _model_warp_template{0.34191607, 0.46157411,  //
                                                            0.65653393, 0.45983393,  //
                                                            0.500225,   0.64050536,  //
                                                            0.37097589, 0.82469196,  //
                                                            0.63151696, 0.82325089};

  // Opens its session with `config`, which must outlive it.
  explicit FaceEmbedder(const GlobalConfig& config);

  // Resolves the model file (downloading it when no path is configured) and
  // opens the session on the first call; later calls keep both.
  void prepare();

  // (embedding, normed_embedding) of the face at face_landmark_5 in the frame.
  std::pair<Embedding, Embedding> calc_embedding(const VisionFrame& temp_vision_frame,
                                                 const FaceLandmark5& face_landmark_5);

  // The aligned 112 x 112 crop as the model input: 1 x 3 x 112 x 112 floats,
  // RGB planes, every sample v as v / 127.5 - 1.
  static cv::Mat _prepare_crop_frame(const VisionFrame& crop_vision_frame);
  // The embedding divided by its Euclidean norm.
  static Embedding _normalize_embedding(const Embedding& embedding);

  // Runs the model on the input blob; its first output.
  Ort::Value _forward(const cv::Mat& crop_vision_frame);

  // The file the session was opened from, and the session; empty until one is open.
  std::string model_path() const;
  std::shared_ptr<InferenceSession> session() const;

 private:
  ModelSession _model_session;
};

}  // namespace pelora::core
