#pragma once

#include <optional>
#include <vector>

#include "pelora/config.hpp"
#include "pelora/core/detector.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/core/enhancer.hpp"
#include "pelora/core/swapper.hpp"
#include "pelora/typing.hpp"

namespace pelora {

// The face engine: finds the faces of an image with their identities and puts
// another identity in place of the faces that match a reference. Every operation
// works on the frame it is given afresh and returns new frames; the given frame
// is never modified. Constructing it opens no model. It keeps the settings it is
// given by reference, and reads them at every use: assigning a model's path
// before that model is prepared points it at the new file.
class Pelora {
 public:
  explicit Pelora(GlobalConfig& settings);

  // Opens the detector and the embedder, and unless detection_only also the
  // swapper and the enhancer; models not prepared here open at their first use.
  void prepare(bool detection_only = false);

  // Every face of the frame with its embedding, strongest detection first.
  std::vector<Face> get_many_faces(const VisionFrame& vision_frame);
  // The strongest face of the frame, or nothing when it shows none.
  std::optional<Face> get_one_face(const VisionFrame& vision_frame);
  // A copy of the frame in which every face matching reference_face shows the
  // identity of source_face, swapped and then enhanced, strongest first.
  // An absent face is an error (std::invalid_argument) once it is needed: the
  // reference at the first comparison, the source face at the first swap.
  VisionFrame swap_face(const VisionFrame& vision_frame, const std::optional<Face>& reference_face,
                        const std::optional<Face>& source_face);
  // A copy of the frame with the replacements made in their order, each target
  // face swapped and then enhanced in the order given; the target faces are
  // faces found in this very frame, so a later replacement places its faces by
  // the landmarks found before the earlier ones changed the frame.
  VisionFrame replace_faces(const VisionFrame& vision_frame, const std::vector<FaceReplacement>& replacements);

  // Cosine similarity of the two identities strictly above the similarity setting.
  bool is_similar_face(const Face& face, const Face& reference_face) const;

  GlobalConfig& config;
  core::FaceDetector detector;
  core::FaceEmbedder embedder;
  core::FaceSwapper swapper;
  core::FaceEnhancer enhancer;

 private:
  std::vector<Face> _create_faces(const VisionFrame& vision_frame, const core::FaceDetections& detections);
  // The faces similar to reference_face, in their order; a null reference fails at the first comparison.
  std::vector<Face> _select_target_faces(const std::vector<Face>& faces, const Face* reference_face) const;
};

}  // namespace pelora
