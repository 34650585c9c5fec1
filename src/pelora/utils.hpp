#pragma once

#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/memo.hpp"
#include "pelora/paste_back.hpp"
#include "pelora/typing.hpp"

namespace pelora::utils {

// Detection decoding.

// "640x480" -> (640, 480); anything but two integers joined by one "x" throws std::invalid_argument.
Resolution unpack_resolution(const std::string& resolution);
// The frame shrunk to fit max_resolution (bilinear), or the very same frame when it fits.
VisionFrame resize_frame_resolution(const VisionFrame& vision_frame, Resolution max_resolution);
// Anchor points of one feature map, a new table at every call.
std::shared_ptr<const Anchors> create_static_anchors(int feature_stride, int anchor_total, int stride_height,
                                                     int stride_width);
// The anchor tables that create_static_anchors makes, each made once and then
// shared read-only by every caller of this object.
class StaticAnchors {
 public:
  std::shared_ptr<const Anchors> get(int feature_stride, int anchor_total, int stride_height, int stride_width);

 private:
  base::Memo<std::tuple<int, int, int, int>, std::shared_ptr<const Anchors>> _tables;
};
// Row-major N x 4 distances (left, top, right, bottom) from each point to N boxes.
std::vector<BoundingBox> distance_to_bounding_box(const Anchors& points, std::span<const float> distance);
// Row-major N x 10 distances (x, y alternating) from each point to N landmark sets.
std::vector<FaceLandmark5> distance_to_face_landmark_5(const Anchors& points, std::span<const float> distance);
BoundingBox normalize_bounding_box(const BoundingBox& bounding_box);
// Indices of the boxes kept by non-maximum suppression, by descending score.
std::vector<int> apply_nms(const std::vector<BoundingBox>& bounding_boxes, const std::vector<float>& face_scores,
                           double score_threshold, double nms_threshold);

// A copy of the frame made by bands of rows in parallel: a frame of several
// megabytes is copied, and its new pages first touched, by all the threads at once.
VisionFrame copy_frame(const VisionFrame& vision_frame);

// Landmark alignment, masks and paste-back.

Matrix estimate_matrix_by_face_landmark_5(const FaceLandmark5& face_landmark_5, const FaceWarpTemplate& warp_template,
                                          cv::Size crop_size);
// The aligned crop of crop_size and the matrix that made it.
std::pair<VisionFrame, Matrix> warp_face_by_face_landmark_5(const VisionFrame& temp_vision_frame,
                                                            const FaceLandmark5& face_landmark_5,
                                                            const FaceWarpTemplate& warp_template, cv::Size crop_size);
// A new mask at every call; a blur that is not a number throws std::invalid_argument.
Mask create_static_box_mask(cv::Size crop_size, double face_mask_blur, const Padding& face_mask_padding);

}  // namespace pelora::utils
