#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "base/download.hpp"
#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/core/model_session.hpp"
#include "pelora/inference.hpp"
#include "pelora/typing.hpp"

namespace pelora::core {

// Puts the identity of a source face onto a target face of a frame with the
// inswapper model: the target is aligned to a 128 x 128 crop, the source
// embedding is projected through the matrix stored in the model file, and the
// swapped crop is pasted back through a blurred box mask.
//
// Tensors: "target" 1 x 3 x 128 x 128 RGB in [0, 1]; "source" 1 x M, the
// projected identity; first output 3 x 128 x 128 RGB, nominally in [0, 1].
class FaceSwapper {
 public:
  static constexpr const char* kModelName = "FaceSwapper";  // starts the messages of its errors
  static inline const cv::Size _model_size{128, 128};
  // Per channel, in the model's RGB order.
  static constexpr double _model_mean[3] = {0.0, 0.0, 0.0};
  static constexpr double _model_standard_deviation[3] = {1.0, 1.0, 1.0};
  static inline const FaceWarpTemplate _model_warp_template{0.36167656, 0.40387734,  //
                                                            0.63696719, 0.40235469,  //
                                                            0.50019687, 0.56044219,  //
                                                            0.38710391, 0.72160547,  //
                                                            0.61507734, 0.72034453};
  static constexpr const char* kSourceInputName = "source";
  static constexpr const char* kTargetInputName = "target";

  // Reads `config` (which must outlive it) at every use.
  explicit FaceSwapper(const GlobalConfig& config);

  // Resolves the model file (downloading it when no path is configured), opens
  // the session and reads the matrix on the first call; later calls keep them.
  void prepare();

  // A new frame with target_face's region carrying source_face's identity.
  VisionFrame swap_face(const VisionFrame& temp_vision_frame, const Face& source_face, const Face& target_face);
  // The same change made to a frame that the caller owns: it ends as swap_face's result,
  // only the pixels around the face are written.
  void swap_face_in_place(VisionFrame& temp_vision_frame, const Face& source_face, const Face& target_face);

  // The 128 x 128 8-bit BGR crop as the 1 x 3 x 128 x 128 target blob: 32-bit floats, RGB planes.
  static cv::Mat _prepare_crop_frame(const VisionFrame& crop_vision_frame);
  // The model's 3 x 128 x 128 crop (32-bit floats, RGB planes) as a 128 x 128 BGR crop of
  // unrounded 32-bit floats in [0, 255].
  static VisionFrame _normalize_crop_frame(const cv::Mat& crop_vision_frame);
  // (e . W) / |e| for the raw embedding e of source_face and the model's matrix W.
  std::vector<float> _prepare_source_embedding(const Face& source_face) const;
  // Runs the model on the target blob and source_face; the first batch element of its first
  // output, 3 x 128 x 128 32-bit floats.
  cv::Mat _forward(const cv::Mat& crop_vision_frame, const Face& source_face);

  // The file the session was opened from, the session and the matrix; empty until prepared.
  std::string model_path() const;
  std::shared_ptr<InferenceSession> session() const;
  std::shared_ptr<const ModelArray> model() const;

 private:
  // The swapped crop of target_face with the mask and matrix that paste it back.
  ProcessedCrop _swap_crop(const VisionFrame& temp_vision_frame, const Face& source_face, const Face& target_face);
  // Reads the matrix while the session is being opened; a failure leaves both unopened.
  void _read_model(const std::string& model_path);

  // Written only by _read_model, before the session is published, and read only
  // once the session is open: the session's lock orders the two.
  std::shared_ptr<const ModelArray> _model;
  // _model's elements as 32-bit floats, converted once when it is read.
  std::shared_ptr<const std::vector<float>> _model_values;
  const GlobalConfig& _config;
  ModelSession _model_session;
  CropMasks _crop_masks;
};

}  // namespace pelora::core
