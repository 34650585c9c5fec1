#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "base/download.hpp"
#include "pelora/config.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/core/model_session.hpp"
#include "pelora/inference.hpp"
#include "pelora/typing.hpp"

namespace pelora::core {

// Restores detail in a face of a frame with the GFPGAN model: the face is
// aligned to a 512 x 512 crop, restored, pasted back through a blurred box mask
// and the pasted frame mixed with the given one by the blend percentage.
//
// Tensors: "input" 1 x 3 x 512 x 512 RGB in [-1, 1]; "weight" (only when the
// model declares it) the one value 1.0; first output 3 x 512 x 512 RGB,
// nominally in [-1, 1].
class FaceEnhancer {
 public:
  static constexpr const char* kModelName = "FaceEnhancer";  // starts the messages of its errors
  static constexpr const char* kInputName = "input";
  static constexpr const char* kWeightInputName = "weight";
  static constexpr float kWeight = 1.0f;
  static inline const cv::Size _model_size{512, 512};
  static inline const FaceWarpTemplate _model_warp_template{0.37691676, 0.46864664,  //
                                                            0.62285697, 0.46912813,  //
                                                            0.50123859, 0.61331904,  //
                                                            0.39308822, 0.725411,    //
                                                            0.61150205, 0.72490465};

  // Reads `config` (which must outlive it) at every use.
  explicit FaceEnhancer(const GlobalConfig& config);

  // Resolves the model file (downloading it when no path is configured) and
  // opens the session on the first call; later calls keep both.
  void prepare();

  // A new frame: target_face restored and mixed into temp_vision_frame by the blend percentage.
  VisionFrame enhance_face(const VisionFrame& temp_vision_frame, const Face& target_face);
  // The same change made to a frame that the caller owns: it ends as enhance_face's
  // result, and for every usable blend percentage only the pixels around the face are written.
  void enhance_face_in_place(VisionFrame& temp_vision_frame, const Face& target_face);

  // The 512 x 512 8-bit BGR crop as the 1 x 3 x 512 x 512 input blob: 32-bit floats in [-1, 1], RGB planes.
  static cv::Mat _prepare_crop_frame(const VisionFrame& crop_vision_frame);
  // The model's 3 x 512 x 512 crop (32-bit floats, RGB planes) as a 512 x 512 8-bit BGR crop.
  static VisionFrame _normalize_crop_frame(const cv::Mat& crop_vision_frame);
  // temp_vision_frame and paste_vision_frame mixed, the pasted one weighted by the blend percentage.
  VisionFrame _blend_frame(const VisionFrame& temp_vision_frame, const VisionFrame& paste_vision_frame) const;
  // _blend_frame's samples for equal parts of the two frames, with the given frame's
  // weight w, written into `destination` (which may be either of them).
  static void _blend_into(const cv::Mat& temp_region, const cv::Mat& paste_region, double weight, cv::Mat destination);

  // addWeighted computes t w + p (1 - w) in 32-bit floats, each of w and 1 - w and
  // the two products rounded once and the sum once more. For equal samples t = p
  // of 0 ... 255 the result then lies within 255 (2 K + 1) 2^-24 of t, with
  // K = |w| + |1 - w|; while K stays within this bound that is below 0.13, so the
  // rounding gives t back, saturation included: where the pasted frame equals the
  // given one, so does the blend.
  static constexpr double kLocalBlendWeightBound = 4096.0;
  // Whether the blend with the given frame's weight w gives every equal pair of samples back unchanged.
  static bool _blend_keeps_equal_samples(double weight);
  // Where the blend with the given frame's weight w can differ from the given frame:
  // the paste's region, or the whole frame for weights beyond the bound (or not a number).
  static cv::Rect _blend_region(cv::Size frame_size, const ProcessedCrop& enhanced, double weight);
  // The enhanced crop pasted over `region` of temp_vision_frame and blended there
  // with the given frame's weight w, in place.
  static void _paste_and_blend_into(VisionFrame& temp_vision_frame, const ProcessedCrop& enhanced, double weight,
                                    const cv::Rect& region);
  // Runs the model on the input blob; the first batch element of its first output, 3 x 512 x 512 32-bit floats.
  cv::Mat _forward(const cv::Mat& crop_vision_frame);

  // The file the session was opened from, and the session; empty until one is open.
  std::string model_path() const;
  std::shared_ptr<InferenceSession> session() const;

 private:
  const GlobalConfig& _config;
  // The restored crop of target_face with the mask and matrix that paste it back.
  ProcessedCrop _enhance_crop(const VisionFrame& temp_vision_frame, const Face& target_face);

  ModelSession _model_session;
  CropMasks _crop_masks;
};

}  // namespace pelora::core
