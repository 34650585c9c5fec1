// The people of a video: its faces grouped by identity across its frames, so
// that a caller can say which of them a video job replaces.
#include <array>
#include <memory>
#include <utility>

#include "async_tasks/interruption.hpp"
#include "base/whole_file.hpp"
#include "face/face.hpp"
#include "face/image_files.hpp"
#include "media/video_reader.hpp"
#include "media/working_frame.hpp"

namespace face {
namespace {

// The EXIF orientation that turns stored rows upright by 0 to 3 clockwise quarter turns.
constexpr std::array<int, 4> kOrientationOfTurns = {1, 6, 3, 8};

}  // namespace

std::size_t Jobs::_person_of(const pelora::Face& face, const std::vector<VideoPerson>& people) const {
  for (std::size_t index = 0; index < people.size(); ++index) {
    if (engine.is_similar_face(face, people[index].identity)) return index;
  }
  return people.size();
}

std::shared_ptr<const VideoPeople> Jobs::_video_people(const std::string& video_path) {
  if (auto remembered = _video_people_memo.find(video_path)) {
    if (base::file_stamp(video_path) == remembered->stamp) return remembered->people;
    _video_people_memo.erase(video_path);
  }
  const std::optional<base::FileStamp> stamp = base::file_stamp(video_path);
  media::VideoReader reader(video_path, {.max_frame_pixels = video.max_frame_pixels});
  const int orientation = kOrientationOfTurns[static_cast<std::size_t>(reader.probe().quarter_turns % 4)];
  auto found = std::make_shared<VideoPeople>();
  // Spread over the declared length; a video longer than it says doubles the
  // stride whenever that many frames have been searched at the one in use.
  if (const auto declared = reader.probe().frame_count; declared && *declared > kMostSearchedFrames)
    found->stride = (*declared + kMostSearchedFrames - 1) / kMostSearchedFrames;
  std::int64_t searched_at_stride = 0;
  for (std::int64_t index = 0;; ++index) {
    async_tasks::check_stop();
    std::optional<media::DecodedVideoFrame> frame = reader.next();
    if (!frame) break;
    found->frames = index + 1;
    if (index % found->stride != 0) continue;
    if (searched_at_stride == kMostSearchedFrames) {
      found->stride *= 2;
      searched_at_stride = kMostSearchedFrames / 2;  // those already on the new stride's frames
      if (index % found->stride != 0) continue;
    }
    ++searched_at_stride;
    ++found->frames_searched;
    const cv::Mat upright = media::turn_upright(frame->bgr, orientation);
    std::vector<bool> seen(found->people.size(), false);
    for (pelora::Face& face : engine.get_many_faces(upright)) {
      const std::size_t person = _person_of(face, found->people);
      if (person == found->people.size()) {
        if (found->people.size() == kMostPeople) continue;
        found->people.push_back({face, {face, {}}, index, index, index, 0});
        seen.push_back(false);
      }
      VideoPerson& known = found->people[person];
      known.last_frame = index;
      if (!seen[person]) ++known.frames;
      seen[person] = true;
      if (known.strongest.thumbnail.empty() || face.score > known.strongest.face.score) {
        known.strongest = {face, face_thumbnail(upright, face.bounding_box, kThumbnailSide)};
        known.strongest_frame = index;
      }
    }
  }
  if (found->frames == 0) throw std::runtime_error("no frame of the video '" + video_path + "' decodes");
  if (stamp) _video_people_memo.insert(video_path, {found, *stamp});
  return found;
}

}  // namespace face
