#include "face/face.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "async_tasks/failure.hpp"
#include "async_tasks/interruption.hpp"
#include "base/log.hpp"
#include "base/memo.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/whole_file.hpp"
#include "media/frame_pool.hpp"
#include "media/image_codec.hpp"
#include "media/image_metadata.hpp"
#include "pelora/config.hpp"
#include "pelora/core/detector.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/core/enhancer.hpp"
#include "pelora/core/swapper.hpp"
#include "pelora/inference.hpp"

namespace face {

namespace {

constexpr std::size_t kMemoCapacity = 12;

// How often a caller waiting for its prefetch looks for a stop request.
constexpr std::chrono::milliseconds kPrefetchPoll{20};

// Whether path still names the version of a file that stamp was taken of.
bool still_is(const std::string& path, const base::FileStamp& stamp) { return base::file_stamp(path) == stamp; }

bool still_are(const MadeFrom& made_from) {
  return std::all_of(made_from.begin(), made_from.end(),
                     [](const auto& source) { return still_is(source.first, source.second); });
}

// The decoded image; an image that did not decode, or whose layout can't be
// swapped, is a failure of the job that names the file.
const media::StoredImage& require_image(const media::StoredImage* image, const std::string& img_path) {
  if (image == nullptr) throw std::runtime_error("'" + img_path + "' is not an image that can be decoded");
  media::require_swappable(image->pixels, "the image '" + img_path + "'");
  return *image;
}

// Never destroyed: frames may still be freed while the process exits.
media::FramePool& frame_pool() {
  static auto* const pool = new media::FramePool(kKeptFreeBytes);
  return *pool;
}

}  // namespace

void reuse_freed_frames() {
#ifndef __SANITIZE_ADDRESS__
  cv::Mat::setDefaultAllocator(&frame_pool());
#endif
#ifdef __GLIBC__
  // glibc caps the mmap threshold at 32 MiB on 64-bit systems; within it the
  // setting also stops the threshold from moving on its own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReusedBlockBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

void release_freed_frames() {
  frame_pool().release_free();
#ifdef __GLIBC__
  // A thread's heap gives back its free top only when a free there finds the top
  // above the trim threshold; malloc_trim gives back only the free chunks below it.
  // With no threshold while the models' arena frees its regions, the top they
  // leave goes back too: 30 fresh 4K jobs over HTTP, then a pause, 386-395 MiB
  // resident without it, 379-385 MiB with it.
  mallopt(M_TRIM_THRESHOLD, 0);
#endif
  // The arena's smaller regions go back to the C library's heap, which the trim then gives back.
  pelora::release_free_runtime_memory();
#ifdef __GLIBC__
  malloc_trim(0);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

Jobs::Jobs(pelora::GlobalConfig& engine_settings, const JobSettings& settings)
    : engine(engine_settings),
      video(settings.video),
      _models_folder(pelora::models_folder(engine_settings.models_folder)),
      _frame_budget(static_cast<std::size_t>(std::max<long long>(settings.memo_budget_mib, 0)) << 20),
      _images(_frame_budget, settings.max_image_pixels,
              settings.max_input_mib > 0 ? static_cast<std::uint64_t>(settings.max_input_mib) << 20
                                         : static_cast<std::uint64_t>(std::max(0LL, settings.max_image_pixels)) * 8 +
                                               (std::uint64_t{64} << 20)),
      _output_path_memo(kMemoCapacity),
      _swapped_frame_memo(kMemoCapacity, _frame_budget,
                          [](const SwappedImage& swapped) { return image_bytes(swapped.image); }),
      _many_faces_memo(kMemoCapacity),
      _video_people_memo(kMemoCapacity) {}

// Points each model setting that is empty at the model's file in the models
// folder when that file is there, so that a model that prepares itself lazily
// opens it instead of downloading into the per-user cache.
void Jobs::_use_models_folder_for_unset_models() {
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    std::optional<std::string>& setting = engine.config.*model.setting;
    if (setting && !setting->empty()) continue;
    const std::string path = model_path(_models_folder, model.file_name);
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) setting = path;
  }
}

Jobs::StampedFaces Jobs::_faces_of(const std::string& img_path, const media::WorkingFrame* working,
                                   const base::FileStamp* stamp) {
  if (auto remembered = _many_faces_memo.find(img_path)) {
    if (still_is(img_path, remembered->stamp)) return std::move(*remembered);
    _many_faces_memo.erase(img_path);
  }
  async_tasks::check_stop();
  std::optional<StampedImage> read;
  std::optional<media::WorkingFrame> made;
  if (working == nullptr || stamp == nullptr) {
    read = _images.read_stamped(img_path);
    working = &made.emplace(require_image(read ? &read->image : nullptr, img_path));
    stamp = &read->stamp;
  }
  async_tasks::check_stop();
  return _many_faces_memo.insert(
      img_path, {std::make_shared<const std::vector<pelora::Face>>(engine.get_many_faces(working->frame())), *stamp});
}

Jobs::FaceList Jobs::_faces_of_further_image(const std::string& img_path, MadeFrom& made_from) {
  StampedFaces found = _faces_of(img_path);
  const bool known =
      std::any_of(made_from.begin(), made_from.end(), [&](const auto& file) { return file.first == img_path; });
  if (!known) made_from.emplace_back(img_path, found.stamp);
  return std::move(found.faces);
}

LoadOutcome Jobs::load_models() {
  try {
    for (const pelora::ModelFile& model : pelora::kModelFiles)
      engine.config.*model.setting = prepared_model_path(_models_folder, model);
    engine.prepare();
    return {true, {}};
  } catch (...) {
    // The request's own log line carries the reason; the chain of causes is for debugging.
    base::log().debug("loading the models failed: {}", async_tasks::describe_failure(std::current_exception()));
    return {false, async_tasks::reason_of(std::current_exception())};
  }
}

LoadOutcome Jobs::prepare_models() {
  try {
    _use_models_folder_for_unset_models();
    engine.prepare();
    return {true, {}};
  } catch (...) {
    base::log().warn("preparing the models failed: {}", async_tasks::describe_failure(std::current_exception()));
    return {false, async_tasks::reason_of(std::current_exception())};
  }
}

JobOutcome Jobs::swap_face(const std::string& input_path, const std::string& source_path,
                           const ProgressReport& progress) {
  return swap_faces(input_path, {FaceSwap{source_path}}, progress);
}

JobOutcome Jobs::swap_faces(const std::string& input_path, const std::vector<FaceSwap>& swaps,
                            const ProgressReport& progress, const std::string& output_path) {
  const auto report = [&](std::uint64_t frames_done, std::uint64_t frames_total = 1) {
    if (progress) progress(frames_done, frames_total);
  };
  const JobKey key{input_path, swaps};
  const std::string save_path = output_path.empty() ? _get_output_file_path(input_path) : output_path;
  const OutputKey written_key{input_path, swaps, save_path};
  if (auto remembered = _output_path_memo.find(written_key)) {
    // Another job may have written over the output, or an image may have changed.
    if (still_is(remembered->path, remembered->output) && still_are(remembered->made_from)) {
      report(remembered->frames, remembered->frames);
      return {std::move(remembered->path), {}, remembered->faces_swapped};
    }
    _output_path_memo.erase(written_key);
  }
  // Every failure and every stop request ends the job with an absent result.
  try {
    _use_models_folder_for_unset_models();
    // What the file holds, not its name, sends it the video way; a file that
    // can't be probed fails as the one frame of an image job.
    std::optional<media::VideoProbe> probe;
    try {
      probe = media::probe_video(input_path, {.max_frame_pixels = video.max_frame_pixels});
    } catch (...) {
      report(0);
      throw;
    }
    if (probe) {
      MadeFrom made_from;
      const SwappedVideo swapped = _swap_video(input_path, swaps, save_path, *probe, progress, made_from);
      if (const auto written = base::file_stamp(save_path)) {
        _output_path_memo.insert(written_key, {save_path, swapped.faces_swapped, *written, made_from, swapped.frames});
      }
      return {save_path, {}, swapped.faces_swapped};
    }
    report(0);
    const SwappedImage output = _swap_faces(input_path, swaps);
    async_tasks::check_stop();
    _write_image(save_path, output.image.pixels, output.image.metadata);
    const auto written = base::file_stamp(save_path);
    // The path answers this job from now on; the frame is kept only for a
    // write that failed and is tried again.
    _swapped_frame_memo.erase(key);
    if (written) _output_path_memo.insert(written_key, {save_path, output.faces_swapped, *written, output.made_from});
    report(1);
    return {save_path, {}, output.faces_swapped};
  } catch (...) {
    const std::string source_path = swaps.empty() ? std::string() : swaps.front().source_path;
    // The request's own log line carries the reason; the chain of causes is for debugging.
    // A path or a cause can quote a client's text of any length.
    base::log().debug("the swap of '{}' with the face of '{}'{} ended without an output: {}", base::excerpt(input_path),
                      base::excerpt(source_path),
                      swaps.size() > 1 ? " and " + std::to_string(swaps.size() - 1) + " more" : std::string(),
                      base::excerpt(async_tasks::describe_failure(std::current_exception()), 4 * base::kExcerptBytes));
    return {std::nullopt, async_tasks::reason_of(std::current_exception())};
  }
}

FacesOutcome Jobs::find_faces(const std::string& img_path) {
  try {
    _use_models_folder_for_unset_models();
    if (media::probe_video(img_path, {.max_frame_pixels = video.max_frame_pixels}))
      return {std::vector<FoundFace>{}, {}, _video_people(img_path)};
    const FaceList faces = _faces_of(img_path).faces;
    std::vector<FoundFace> found;
    if (!faces->empty()) {
      const auto image = _images.read(img_path);
      const media::WorkingFrame working(require_image(image ? &*image : nullptr, img_path));
      for (const pelora::Face& face : *faces) {
        async_tasks::check_stop();
        found.push_back({face, face_thumbnail(working.frame(), face.bounding_box, kThumbnailSide)});
      }
    }
    return {std::move(found), {}};
  } catch (...) {
    base::log().debug("finding the faces of '{}' failed: {}", base::excerpt(img_path),
                      base::excerpt(async_tasks::describe_failure(std::current_exception()), 4 * base::kExcerptBytes));
    return {std::nullopt, async_tasks::reason_of(std::current_exception())};
  }
}

// Reads an image and finds its faces into the memos on a thread of its own while
// the caller goes on; joined by wait() or on destruction. It only fills the
// memos: a step that fails stores nothing, so the caller's own call in turn fails
// the same way, with its reason, where it would have failed without it. A stop
// request reaches the caller, also while it waits for this; a caller that
// leaves ends this at its decode's next step.
class Jobs::FacePrefetch {
 public:
  FacePrefetch(Jobs& jobs, const std::string& img_path) {
    try {
      _thread = std::thread([this, &jobs, img_path] {
        decode_for_caller(&_abandoned);
        try {
          jobs._get_one_face(img_path);
        } catch (...) {  // found again by the caller's own call
        }
        _finished.set_value();
      });
    } catch (const std::system_error&) {  // no thread to spare: the caller does it in turn
    }
  }
  FacePrefetch(const FacePrefetch&) = delete;
  FacePrefetch& operator=(const FacePrefetch&) = delete;
  // A caller that leaves early (stopped, failed) ends the prefetch's decode at its next step.
  ~FacePrefetch() {
    _abandoned = true;
    if (_thread.joinable()) _thread.join();
  }

  // Waits for the prefetch, a stop point all the while.
  void wait() {
    if (!_thread.joinable()) return;
    while (_done.wait_for(kPrefetchPoll) != std::future_status::ready) async_tasks::check_stop();
    _thread.join();
  }

 private:
  std::atomic<bool> _abandoned{false};
  std::promise<void> _finished;
  std::future<void> _done = _finished.get_future();
  std::thread _thread;
};

SwappedImage Jobs::_swap_faces(const std::string& input_path, const std::vector<FaceSwap>& swaps) {
  const JobKey key{input_path, swaps};
  if (auto remembered = _swapped_frame_memo.find(key)) {
    if (still_are(remembered->made_from)) return std::move(*remembered);
    _swapped_frame_memo.erase(key);
  }
  return _swapped_frame_memo.insert(key, [&] {
    if (swaps.empty()) throw std::invalid_argument("there is no swap to make: the list of pairs is empty");
    async_tasks::check_stop();
    // A source image whose faces are not known yet is read, decoded and searched
    // beside the input: a decoder works on one thread, and the models of one
    // image leave CPUs to the other's.
    const std::string& source_path = swaps.front().source_path;
    std::optional<FacePrefetch> source_prefetch;
    if (source_path != input_path && !_many_faces_memo.contains(source_path))
      source_prefetch.emplace(*this, source_path);
    const auto input_image = _images.read_stamped(input_path);
    const media::StoredImage& input = require_image(input_image ? &input_image->image : nullptr, input_path);
    // One working frame serves the detection and the swap: turning or converting a 4K image costs tens of ms.
    const media::WorkingFrame working(input);
    const FaceList faces = _faces_of(input_path, &working, &input_image->stamp).faces;
    MadeFrom made_from{{input_path, input_image->stamp}};
    if (source_prefetch) source_prefetch->wait();
    std::vector<pelora::FaceReplacement> replacements;
    std::size_t faces_swapped = 0;
    for (const FaceSwap& swap : swaps) {
      replacements.push_back(_replacement(swap, input_path, *faces, made_from));
      faces_swapped += replacements.back().target_faces.size();
    }
    async_tasks::check_stop();
    return SwappedImage{
        media::StoredImage{working.to_stored(engine.replace_faces(working.frame(), replacements)), input.metadata},
        faces_swapped, std::move(made_from)};
  }());
}

namespace {

// "the face image 'x' has no face 3 (it shows 2)", or that it shows none at all.
std::string missing_face(const std::string& what, const std::string& img_path, std::size_t index, std::size_t count) {
  if (count == 0) return "no face found in the " + what + " '" + base::excerpt(img_path) + "'";
  return "the " + what + " '" + base::excerpt(img_path) + "' has no face " + std::to_string(index) + " (it shows " +
         std::to_string(count) + ")";
}

}  // namespace

// The face to put in and the faces it replaces. A face image without a face
// fails only when there is a face to replace, as the default job always did; a
// face index past its faces always fails.
pelora::FaceReplacement Jobs::_replacement(const FaceSwap& swap, const std::string& input_path,
                                           const std::vector<pelora::Face>& input_faces, MadeFrom& made_from) {
  std::vector<pelora::Face> targets = _target_faces(swap.replace, input_path, input_faces, made_from);
  const FaceList source_faces = _faces_of_further_image(swap.source_path, made_from);
  if (swap.source_index >= source_faces->size()) {
    if (swap.source_index == 0 && targets.empty()) return {};
    throw std::invalid_argument(missing_face("face image", swap.source_path, swap.source_index, source_faces->size()));
  }
  return {(*source_faces)[swap.source_index], std::move(targets)};
}

std::vector<pelora::Face> Jobs::_target_faces(const Replace& replace, const std::string& input_path,
                                              const std::vector<pelora::Face>& input_faces, MadeFrom& made_from) {
  const auto similar_to = [&](const pelora::Face& reference) {
    std::vector<pelora::Face> similar;
    for (const pelora::Face& face : input_faces) {
      if (engine.is_similar_face(face, reference)) similar.push_back(face);
    }
    return similar;
  };
  switch (replace.kind) {
    case Replace::Kind::kMatching:
      if (input_faces.empty()) return {};
      return similar_to(input_faces.front());
    case Replace::Kind::kAll:
      return input_faces;
    case Replace::Kind::kStrongest:
      if (input_faces.empty()) return {};
      return {input_faces.front()};
    case Replace::Kind::kIndices: {
      std::vector<pelora::Face> chosen;
      for (const std::size_t index : replace.indices) {
        if (index >= input_faces.size())
          throw std::invalid_argument(missing_face("input image", input_path, index, input_faces.size()));
        chosen.push_back(input_faces[index]);
      }
      return chosen;
    }
    case Replace::Kind::kReference: {
      const FaceList reference_faces = _faces_of_further_image(replace.reference_path, made_from);
      if (replace.reference_face >= reference_faces->size()) {
        throw std::invalid_argument(
            missing_face("reference image", replace.reference_path, replace.reference_face, reference_faces->size()));
      }
      return similar_to((*reference_faces)[replace.reference_face]);
    }
  }
  return {};
}

std::optional<pelora::Face> Jobs::_get_one_face(const std::string& img_path) {
  const FaceList faces = _faces_of(img_path).faces;
  if (faces->empty()) return std::nullopt;
  return faces->front();
}

}  // namespace face
