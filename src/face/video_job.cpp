// The video way of a job: every frame of the input video is searched for faces,
// and the faces that each swap picks are swapped and enhanced, with their
// landmarks steadied across frames; sound and everything else is copied.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "async_tasks/interruption.hpp"
#include "base/text.hpp"
#include "base/whole_file.hpp"
#include "face/face.hpp"
#include "face/landmark_smoothing.hpp"
#include "media/transcode.hpp"

namespace face {

Jobs::SwappedVideo Jobs::_swap_video(const std::string& input_path, const std::vector<FaceSwap>& swaps,
                                     const std::string& save_path, const media::VideoProbe& probe,
                                     const ProgressReport& progress, MadeFrom& made_from) {
  if (swaps.empty()) throw std::invalid_argument("there is no swap to make: the list of pairs is empty");
  // The version of the input read, for the memo of the output: a file changed later is swapped again.
  if (const auto stamp = base::file_stamp(input_path)) made_from.emplace_back(input_path, *stamp);
  std::optional<std::uint64_t> total;
  if (probe.frame_count) total = static_cast<std::uint64_t>(*probe.frame_count);
  if (progress) progress(0, total);

  // Each swap's face to put in, and the person it looks for when it names one,
  // found once for the whole video.
  struct VideoSwap {
    std::optional<pelora::Face> source_face;
    std::optional<pelora::Face> person;  // of a {"reference": ...} choice
    const FaceSwap* swap;
  };
  std::vector<VideoSwap> video_swaps;
  for (const FaceSwap& swap : swaps) {
    VideoSwap made{std::nullopt, std::nullopt, &swap};
    const FaceList faces = _faces_of_further_image(swap.source_path, made_from);
    if (swap.source_index < faces->size()) {
      made.source_face = (*faces)[swap.source_index];
    } else if (swap.source_index > 0 || !faces->empty()) {
      throw std::invalid_argument("the face image '" + swap.source_path + "' has no face " +
                                  std::to_string(swap.source_index) + " (it shows " + std::to_string(faces->size()) +
                                  ")");
    }
    if (swap.replace.kind == Replace::Kind::kReference) {
      // Refuses a reference image without the face named, as an image's job does.
      _target_faces(swap.replace, input_path, {}, made_from);
      made.person = (*_faces_of_further_image(swap.replace.reference_path, made_from))[swap.replace.reference_face];
    }
    video_swaps.push_back(made);
  }
  // Indices name people across the video, as find_faces lists them.
  std::shared_ptr<const VideoPeople> people;
  for (const FaceSwap& swap : swaps) {
    if (swap.replace.kind != Replace::Kind::kIndices) continue;
    if (!people) people = _video_people(input_path);
    for (const std::size_t index : swap.replace.indices) {
      if (index >= people->people.size()) {
        throw std::invalid_argument("the input video '" + base::excerpt(input_path) + "' has no person " +
                                    std::to_string(index) + " (it shows " + std::to_string(people->people.size()) +
                                    ")");
      }
    }
  }
  async_tasks::check_stop();

  // Set in frame order: the strongest face of the first frame that has one.
  std::optional<pelora::Face> reference_face;
  LandmarkSmoother smoother(video.smoothing);
  std::atomic<std::size_t> replacements_made{0};
  const auto same_person = [this](const pelora::Face& face, const pelora::Face& other) {
    return engine.is_similar_face(face, other);
  };
  const auto targets_of = [&](const VideoSwap& made, const std::vector<pelora::Face>& faces) {
    std::vector<pelora::Face> targets;
    const Replace& replace = made.swap->replace;
    const auto similar_to = [&](const pelora::Face& person) {
      for (const pelora::Face& face : faces) {
        if (engine.is_similar_face(face, person)) targets.push_back(face);
      }
    };
    switch (replace.kind) {
      case Replace::Kind::kMatching:
        if (reference_face) similar_to(*reference_face);
        break;
      case Replace::Kind::kAll:
        targets = faces;
        break;
      case Replace::Kind::kStrongest:
        if (!faces.empty()) targets.push_back(faces.front());
        break;
      case Replace::Kind::kIndices:
        for (const pelora::Face& face : faces) {
          if (std::binary_search(replace.indices.begin(), replace.indices.end(), _person_of(face, people->people)))
            targets.push_back(face);
        }
        break;
      case Replace::Kind::kReference:
        similar_to(*made.person);
        break;
    }
    return targets;
  };

  const media::FrameProcessor swap_frame = [&](media::VideoFrame& frame) -> std::optional<cv::Mat> {
    std::vector<pelora::Face> faces = engine.get_many_faces(frame.upright());
    frame.in_order([&] {
      if (!reference_face && !faces.empty()) reference_face = faces.front();
      faces = smoother.smooth(frame.seconds(), std::move(faces), same_person);
    });
    std::vector<pelora::FaceReplacement> replacements;
    for (const VideoSwap& made : video_swaps) {
      std::vector<pelora::Face> targets = targets_of(made, faces);
      if (targets.empty()) continue;
      if (!made.source_face)
        throw std::runtime_error("no face found in the face image '" + made.swap->source_path + "'");
      replacements_made += targets.size();
      replacements.push_back({*made.source_face, std::move(targets)});
    }
    if (replacements.empty()) return std::nullopt;
    return engine.replace_faces(frame.upright(), replacements);
  };

  const media::TranscodeOptions options{
      .encoding = {.crf = video.crf, .preset = video.preset},
      .limits = {.max_frame_pixels = video.max_frame_pixels},
      .workers = video.frames_at_once,
  };
  const media::TranscodeResult result =
      media::transcode_video(input_path, save_path, options, swap_frame, [&](std::int64_t written) {
        if (progress) progress(static_cast<std::uint64_t>(written), total);
        async_tasks::check_stop();
      });
  // The container's count is a declaration; the frames written are the count.
  const auto frames = static_cast<std::uint64_t>(result.frames);
  if (progress) progress(frames, frames);
  return {replacements_made, frames};
}

}  // namespace face
