#include "pelora/pelora.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "async_tasks/interruption.hpp"
#include "pelora/utils.hpp"

namespace pelora {
Pelora::Pelora(GlobalConfig& settings)
    : config(settings), detector(settings), embedder(settings), swapper(settings), enhancer(settings) {}

void Pelora::prepare(bool detection_only) {
  detector.prepare();
  embedder.prepare();
  if (detection_only) return;
  swapper.prepare();
  enhancer.prepare();
}

std::vector<Face> Pelora::get_many_faces(const VisionFrame& vision_frame) {
  return _create_faces(vision_frame, detector.detect_faces(vision_frame));
}

std::optional<Face> Pelora::get_one_face(const VisionFrame& vision_frame) {
  std::vector<Face> faces = get_many_faces(vision_frame);
  if (faces.empty()) return std::nullopt;
  return std::move(faces.front());
}

VisionFrame Pelora::swap_face(const VisionFrame& vision_frame, const std::optional<Face>& reference_face,
                              const std::optional<Face>& source_face) {
  std::vector<Face> target_faces =
      _select_target_faces(get_many_faces(vision_frame), reference_face ? &*reference_face : nullptr);
  if (target_faces.empty()) return utils::copy_frame(vision_frame);
  if (!source_face) throw std::invalid_argument("swap_face needs a source face to swap in");
  return replace_faces(vision_frame, {FaceReplacement{*source_face, std::move(target_faces)}});
}

// The copy is the only full-frame write of a swap: the swaps and enhancements then
// change the copy in place around each face, which gives the very pixels that
// chaining their frame-returning forms would give.
VisionFrame Pelora::replace_faces(const VisionFrame& vision_frame, const std::vector<FaceReplacement>& replacements) {
  VisionFrame temp_vision_frame = utils::copy_frame(vision_frame);
  for (const FaceReplacement& replacement : replacements) {
    for (const Face& target_face : replacement.target_faces) {
      async_tasks::check_stop();
      swapper.swap_face_in_place(temp_vision_frame, replacement.source_face, target_face);
      enhancer.enhance_face_in_place(temp_vision_frame, target_face);
    }
  }
  return temp_vision_frame;
}

bool Pelora::is_similar_face(const Face& face, const Face& reference_face) const {
  const Embedding& first = face.normed_embedding;
  const Embedding& second = reference_face.normed_embedding;
  if (first.size() != second.size()) {
    throw std::invalid_argument("cannot compare embeddings of " + std::to_string(first.size()) + " and " +
                                std::to_string(second.size()) + " elements");
  }
  double similarity = 0.0;
  for (std::size_t index = 0; index < first.size(); ++index) {
    similarity += static_cast<double>(first[index]) * second[index];
  }
  return similarity > config.face_similarity_threshold;
}

std::vector<Face> Pelora::_create_faces(const VisionFrame& vision_frame, const core::FaceDetections& detections) {
  std::vector<Face> faces;
  faces.reserve(detections.bounding_boxes.size());
  for (std::size_t index = 0; index < detections.bounding_boxes.size(); ++index) {
    async_tasks::check_stop();
    auto [embedding, normed_embedding] = embedder.calc_embedding(vision_frame, detections.face_landmarks_5[index]);
    faces.push_back(Face{detections.bounding_boxes[index], detections.face_scores[index],
                         detections.face_landmarks_5[index], std::move(embedding), std::move(normed_embedding)});
  }
  return faces;
}

std::vector<Face> Pelora::_select_target_faces(const std::vector<Face>& faces, const Face* reference_face) const {
  std::vector<Face> target_faces;
  for (const Face& face : faces) {
    async_tasks::check_stop();
    if (reference_face == nullptr) throw std::invalid_argument("swap_face needs a reference face to compare with");
    if (is_similar_face(face, *reference_face)) target_faces.push_back(face);
  }
  return target_faces;
}

}  // namespace pelora
