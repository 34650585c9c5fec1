#pragma once

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <vector>

namespace pelora {

// An image, height x width x 3 samples of 8 bits in BGR order; also a face crop.
using VisionFrame = cv::Mat;
// A face box x1, y1, x2, y2 in frame pixels.
using BoundingBox = cv::Vec4d;
// Five facial points (x, y): both eyes, the nose tip, both mouth corners, left to right in the image.
using FaceLandmark5 = cv::Matx<double, 5, 2>;
// A model's five reference points as fractions of the crop's width (x) and height (y).
using FaceWarpTemplate = cv::Matx<double, 5, 2>;
// A face identity vector as the embedder produces it.
using Embedding = std::vector<float>;
// A 2 x 3 affine matrix of 64-bit floats from frame to crop coordinates; empty when none could be estimated.
using Matrix = cv::Mat;
// A crop-sized weight per pixel in 0 ... 1, 32-bit floats.
using Mask = cv::Mat;
// (width, height).
using Resolution = cv::Size;
// Per-side percentages: top, right, bottom, left.
using Padding = std::array<int, 4>;
// Anchor points (x, y) of one feature map, grid row by grid row, the anchors of a position consecutive.
using Anchors = std::vector<std::array<std::int64_t, 2>>;

struct Face {
  BoundingBox bounding_box;
  float score;
  FaceLandmark5 landmark_5;
  Embedding embedding;
  Embedding normed_embedding;
};

// One identity put onto chosen faces of a frame: source_face is put in, each of
// target_faces (faces found in that frame) is replaced.
struct FaceReplacement {
  Face source_face;
  std::vector<Face> target_faces;
};

// Raised when a model has no session after preparing it; carries no message.
class AssertionError : public std::logic_error {
 public:
  AssertionError() : std::logic_error("") {}
};

}  // namespace pelora
