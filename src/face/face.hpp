#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/memo.hpp"
#include "base/settings.hpp"
#include "base/whole_file.hpp"
#include "face/choice.hpp"
#include "face/image_files.hpp"
#include "face/progress.hpp"
#include "media/image_codec.hpp"
#include "media/image_metadata.hpp"
#include "media/video.hpp"
#include "media/working_frame.hpp"
#include "pelora/config.hpp"
#include "pelora/models.hpp"
#include "pelora/pelora.hpp"
#include "pelora/typing.hpp"

// The face-swap jobs: they point the engine at the models and turn an input image
// file and a source image file (the face put in) into a swapped image file beside
// the input.
namespace face {

// How loading the models ended: success, or the reason it failed, one line for the caller.
struct LoadOutcome {
  bool success = false;
  std::string failure_reason;
};

// How a job ended: the output file's path, or absent with the reason, one line
// for the caller.
struct JobOutcome {
  std::optional<std::string> output_path;
  std::string failure_reason;
  std::size_t faces_swapped = 0;  // replacements made, a face replaced by two swaps counting twice
};

// A face of an image as find_faces lists it: the face found and a JPEG of its
// box, the longer side kThumbnailSide pixels.
struct FoundFace {
  pelora::Face face;
  std::vector<std::uint8_t> thumbnail;
};
constexpr int kThumbnailSide = 96;

// A person of a video: the faces of its searched frames that show one identity.
struct VideoPerson {
  pelora::Face identity;             // its first appearance, which later faces are matched with
  FoundFace strongest;               // its strongest appearance, with the thumbnail
  std::int64_t strongest_frame = 0;  // frame indices count from 0, in presentation order
  std::int64_t first_frame = 0;
  std::int64_t last_frame = 0;
  std::int64_t frames = 0;  // searched frames it appears in
};

// The people of a video: every frame is decoded, and one frame in `stride` is
// searched for faces, so that a long video takes a bounded number of model runs.
struct VideoPeople {
  std::vector<VideoPerson> people;  // in the order they first appear, strongest first within a frame
  std::int64_t frames = 0;          // frames decoded
  std::int64_t frames_searched = 0;
  std::int64_t stride = 1;  // the last one used: it doubles when a video has more frames than it declared
};
// At most this many frames searched per stride, and people kept.
constexpr std::int64_t kMostSearchedFrames = 240;
constexpr std::size_t kMostPeople = 64;

// The faces of an image, strongest first, or absent with the reason; for a
// video, its people instead (faces then empty).
struct FacesOutcome {
  std::optional<std::vector<FoundFace>> faces;
  std::string failure_reason;
  std::shared_ptr<const VideoPeople> video;
};

// The files a result was made from, each with the version that was read.
using MadeFrom = std::vector<std::pair<std::string, base::FileStamp>>;

// The input image with its faces swapped, how many replacements were made, and
// the images it was made from.
struct SwappedImage {
  media::StoredImage image;
  std::size_t faces_swapped = 0;
  MadeFrom made_from;
};

// Has the memory of freed frames kept for the next ones instead of given back to
// the system. Every job decodes a frame and makes a swapped copy; without this
// each of them is memory the system must supply afresh, page by page, also once
// the memos drop older frames. Pixel buffers of media::FramePool::kPooledBytes and more
// come from one media::FramePool that every thread shares, with up to kKeptFreeBytes
// free (not under AddressSanitizer, which checks the buffers its own allocator
// hands out); the C library's allocator serves other blocks up to
// kReusedBlockBytes from its heap and keeps up to kKeptFreeBytes of it free
// (glibc). Process-wide settings, made once at start-up.
constexpr std::size_t kReusedBlockBytes = std::size_t{32} << 20;  // a 3840x2160 BGR frame is 24 MiB
constexpr std::size_t kKeptFreeBytes = std::size_t{256} << 20;
void reuse_freed_frames();

// Gives the free memory that the frame pool, the models' shared arena and the C
// library's allocator kept back to the system: after it the next frames and
// model runs take new pages again, so the service calls it only once its jobs
// have paused.
void release_freed_frames();

// How a video job encodes and steadies its frames.
struct VideoSettings {
  int crf = 18;                     // x264's quality (VP9 takes it + 13)
  std::string preset = "veryfast";  // x264's speed preset
  double smoothing = 1.0;           // strength of the landmark smoothing across frames; 0: off
  int frames_at_once = 0;           // frames worked on at once; 0: one per CPU, at most six
  long long max_frame_pixels = 1LL << 27;
};

// The jobs' own settings.
struct JobSettings {
  // FACE_MEMO_BUDGET_MB: the decoded images and swapped frames that the memos keep
  // stay within it together; the least recently used go first and a frame over a
  // quarter of it is not kept.
  long long memo_budget_mib = 1024;
  long long max_image_pixels = media::kDefaultMaxImagePixels;  // FACE_MAX_IMAGE_PIXELS, per decoded image
  // FACE_MAX_INPUT_MB, per image file read; 0 or less: what an image of
  // max_image_pixels takes uncompressed at 8 bytes a pixel, and 64 MiB.
  long long max_input_mib = 0;
  VideoSettings video{};  // FACE_VIDEO_*
};

// The face-swap jobs: the engine and the memos of their results. Creating it
// opens no model. The engine keeps engine_settings by reference (they must
// outlive the jobs): loading the models writes the four model paths into them.
class Jobs {
 public:
  Jobs(pelora::GlobalConfig& engine_settings, const JobSettings& settings);
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Points the engine at the four files of the models folder and prepares them;
  // on failure (logged with its cause) settings assigned before it stay assigned.
  LoadOutcome load_models();
  // Prepares the four models as a job would find them: each model setting left
  // empty is pointed at the models folder's file when it is there (else it is
  // fetched from the models location, or fails saying what to do). A caller that
  // runs many jobs pays for loading them once, here.
  LoadOutcome prepare_models();

  // Writes the input image with its faces swapped for the face of the source image
  // beside the input as "<name>_output<ext>" and returns that path; absent when
  // the job failed or was stopped (logged with its cause). Successful jobs are
  // memoised while the output file is the one written for them and the images
  // are the files it was made from (one stat each); a failed or stopped one runs
  // again at the next request for its pair. Model settings left empty are pointed at the models folder's files that
  // exist, before any model prepares itself. An image is one frame: `progress`
  // hears (0, 1) as the job starts and (1, 1) once the output is written.
  JobOutcome swap_face(const std::string& input_path, const std::string& source_path,
                       const ProgressReport& progress = {});
  // The same job with the faces chosen: the swaps are made in their order on
  // one output, each on the faces found in the input as it was read. A face
  // index that the image does not have, a reference image without a face and an
  // empty list of swaps fail the job. Memoised by the input, the whole choice
  // and the output path, which is beside the input unless output_path names one.
  JobOutcome swap_faces(const std::string& input_path, const std::vector<FaceSwap>& swaps,
                        const ProgressReport& progress = {}, const std::string& output_path = {});

  // The faces of the image at img_path, strongest first (the indices that a
  // FaceSwap counts), each with its thumbnail; from the jobs' memos, so that an
  // image listed and then swapped is read and searched once.
  // A video answers its people, grouped by identity across its frames.
  FacesOutcome find_faces(const std::string& img_path);

  base::MemoBudget& memo_budget() { return _frame_budget; }

  // The absolute folder that load_models takes the models from: the engine settings' models folder.
  const std::string& models_folder() const { return _models_folder; }
  // The most pixels an input may declare, and the most bytes an image file may hold.
  long long max_image_pixels() const { return _images.max_image_pixels(); }
  std::uint64_t max_input_bytes() const { return _images.max_input_bytes(); }

  pelora::Pelora engine;
  VideoSettings video;

 private:
  using JobKey = std::pair<std::string, std::vector<FaceSwap>>;
  using OutputKey = std::tuple<std::string, std::vector<FaceSwap>, std::string>;
  using FaceList = std::shared_ptr<const std::vector<pelora::Face>>;
  struct WrittenOutput {
    std::string path;
    std::size_t faces_swapped;
    base::FileStamp output;
    MadeFrom made_from;
    std::uint64_t frames = 1;  // what a repeat reports as done: a video's frames
  };
  struct StampedFaces {
    FaceList faces;
    base::FileStamp stamp;
  };
  struct StampedPeople {
    std::shared_ptr<const VideoPeople> people;
    base::FileStamp stamp;
  };

  // Each memo holds an entry only while the files it was made from are the
  // versions it was made from (base::FileStamp); otherwise the step runs again.

  // The input image with its faces swapped, in the input's layout and with its
  // metadata (memoised until the job has written it; shared, never modify it).
  // The input's faces come from _faces_of, so the input image is detected and
  // embedded once.
  SwappedImage _swap_faces(const std::string& input_path, const std::vector<FaceSwap>& swaps);
  // The strongest face of the image at img_path, or absent when it has none.
  std::optional<pelora::Face> _get_one_face(const std::string& img_path);
  // Every face of the image at img_path, found on its upright working frame,
  // with its embedding, strongest first; an image of a layout that can't be
  // swapped is a failure (memoised, an empty list included). Found on
  // `working`, the image of version `stamp`, when the caller has made the
  // image's working frame already.
  StampedFaces _faces_of(const std::string& img_path, const media::WorkingFrame* working = nullptr,
                         const base::FileStamp* stamp = nullptr);
  // The faces of a further image of a swap, which joins the files it is made from.
  FaceList _faces_of_further_image(const std::string& img_path, MadeFrom& made_from);
  pelora::FaceReplacement _replacement(const FaceSwap& swap, const std::string& input_path,
                                       const std::vector<pelora::Face>& input_faces, MadeFrom& made_from);
  std::vector<pelora::Face> _target_faces(const Replace& replace, const std::string& input_path,
                                          const std::vector<pelora::Face>& input_faces, MadeFrom& made_from);
  class FacePrefetch;
  void _use_models_folder_for_unset_models();
  struct SwappedVideo {
    std::size_t faces_swapped;  // replacements made in all
    std::uint64_t frames;       // written
  };
  // Writes the video at input_path with its faces swapped to save_path, each
  // swap made in every frame, and adds the files it was made from to `made_from`.
  SwappedVideo _swap_video(const std::string& input_path, const std::vector<FaceSwap>& swaps,
                           const std::string& save_path, const media::VideoProbe& probe, const ProgressReport& progress,
                           MadeFrom& made_from);
  // The people of the video at video_path (memoised while the file is unchanged).
  std::shared_ptr<const VideoPeople> _video_people(const std::string& video_path);
  // The index of the first of `people` whose identity the face shows, or people.size().
  std::size_t _person_of(const pelora::Face& face, const std::vector<VideoPerson>& people) const;

  const std::string _models_folder;
  base::MemoBudget _frame_budget;
  ImageReader _images;
  // Only successes are kept: a failure's cause (a missing file, a full disk, a
  // stop request) may be gone at the next request.
  base::Memo<OutputKey, WrittenOutput> _output_path_memo;
  base::Memo<JobKey, SwappedImage> _swapped_frame_memo;
  base::Memo<std::string, StampedFaces> _many_faces_memo;
  base::Memo<std::string, StampedPeople> _video_people_memo;
};

}  // namespace face
