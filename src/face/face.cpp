#include "face/face.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
#include "base/settings.hpp"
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

// The bytes of an image's pixel buffer. A swapped image is a copy, never the
// decoded image's buffer, so each entry counts its own bytes.
std::size_t image_bytes(const media::StoredImage& image) {
  return static_cast<std::size_t>(image.pixels.dataend - image.pixels.datastart);
}

// Splits at the extension: from the last "." of the final component (after the
// last backslash or slash) when something other than dots comes before it.
std::pair<std::string_view, std::string_view> split_extension(std::string_view file_name) {
  const std::size_t separator = file_name.find_last_of("\\/");
  const std::size_t component = separator == std::string_view::npos ? 0 : separator + 1;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot < component) return {file_name, {}};
  if (file_name.substr(component, dot - component).find_first_not_of('.') == std::string_view::npos) {
    return {file_name, {}};
  }
  return {file_name.substr(0, dot), file_name.substr(dot)};
}

// The decoded image; an image that did not decode, or whose layout can't be
// swapped, is a failure of the job that names the file.
const media::StoredImage& require_image(const std::optional<media::StoredImage>& image, const std::string& img_path) {
  if (!image) throw std::runtime_error("'" + img_path + "' is not an image that can be decoded");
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

Jobs::Jobs(std::size_t memo_budget_bytes)
    : _frame_budget(memo_budget_bytes),
      _output_path_memo(kMemoCapacity),
      _swapped_frame_memo(kMemoCapacity, _frame_budget, image_bytes),
      _many_faces_memo(kMemoCapacity),
      _read_image_memo(kMemoCapacity, _frame_budget, image_bytes) {}

Jobs& service_jobs() {
  static Jobs jobs(static_cast<std::size_t>(base::service_settings().memo_budget_mib) << 20);
  return jobs;
}

// Points each model setting that is empty at the model's file in the models
// folder when that file is there, so that a model that prepares itself lazily
// opens it instead of downloading into the per-user cache.
void Jobs::_use_models_folder_for_unset_models() {
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    std::optional<std::string>& setting = engine.config.*model.setting;
    if (setting && !setting->empty()) continue;
    const std::string path = model_path(model.file_name);
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) setting = path;
  }
}

// The faces of the image at img_path, shared with the memo; found on `working`
// when the caller has made the image's working frame already.
Jobs::FaceList Jobs::_faces_of(const std::string& img_path, const media::WorkingFrame* working) {
  return _many_faces_memo.get_or_compute(img_path, [&] {
    async_tasks::check_stop();
    std::optional<media::WorkingFrame> made;
    if (working == nullptr) working = &made.emplace(require_image(_read_image(img_path), img_path));
    async_tasks::check_stop();
    return std::make_shared<const std::vector<pelora::Face>>(engine.get_many_faces(working->frame()));
  });
}

LoadOutcome Jobs::load_models() {
  try {
    for (const pelora::ModelFile& model : pelora::kModelFiles)
      engine.config.*model.setting = model_path(model.file_name);
    engine.prepare();
    return {true, {}};
  } catch (...) {
    base::log().warn("loading the models failed: {}", async_tasks::describe_failure(std::current_exception()));
    return {false, async_tasks::reason_of(std::current_exception())};
  }
}

JobOutcome Jobs::swap_face(const std::string& input_path, const std::string& face_path,
                           const ProgressReport& progress) {
  const auto report = [&](std::uint64_t frames_done) {
    if (progress) progress(frames_done, 1);
  };
  const PathPair pair{input_path, face_path};
  if (auto remembered = _output_path_memo.find(pair)) {
    report(1);
    return {std::move(*remembered), {}};
  }
  report(0);
  // Every failure and every stop request ends the job with an absent result.
  try {
    const std::string save_path = _get_output_file_path(input_path);
    _use_models_folder_for_unset_models();
    const media::StoredImage output_img = _swap_face(input_path, face_path);
    async_tasks::check_stop();
    _write_image(save_path, output_img.pixels, output_img.metadata);
    // The path answers this pair from now on; the frame is kept only for a
    // write that failed and is tried again.
    _swapped_frame_memo.erase(pair);
    std::string output_path = _output_path_memo.insert(pair, save_path);
    report(1);
    return {std::move(output_path), {}};
  } catch (...) {
    // A path or a cause can quote a client's text of any length.
    base::log().warn("the swap of '{}' with the face of '{}' failed: {}", base::excerpt(input_path),
                     base::excerpt(face_path),
                     base::excerpt(async_tasks::describe_failure(std::current_exception()), 4 * base::kExcerptBytes));
    return {std::nullopt, async_tasks::reason_of(std::current_exception())};
  }
}

// Reads an image and finds its faces into the memos on a thread of its own while
// the caller goes on; joined by wait() or on destruction. It only fills the
// memos: a step that fails stores nothing, so the caller's own call in turn fails
// the same way, with its reason, where it would have failed without it. A stop
// request reaches the caller alone, which waits for this to end.
class Jobs::FacePrefetch {
 public:
  FacePrefetch(Jobs& jobs, const std::string& img_path) {
    try {
      _thread = std::thread([&jobs, img_path] {
        try {
          jobs._get_one_face(img_path);
        } catch (...) {  // found again by the caller's own call
        }
      });
    } catch (const std::system_error&) {  // no thread to spare: the caller does it in turn
    }
  }
  FacePrefetch(const FacePrefetch&) = delete;
  FacePrefetch& operator=(const FacePrefetch&) = delete;
  ~FacePrefetch() { wait(); }

  void wait() {
    if (_thread.joinable()) _thread.join();
  }

 private:
  std::thread _thread;
};

media::StoredImage Jobs::_swap_face(const std::string& input_path, const std::string& face_path) {
  return _swapped_frame_memo.get_or_compute({input_path, face_path}, [&] {
    async_tasks::check_stop();
    // A face image whose faces are not known yet is read, decoded and searched
    // beside the input: a decoder works on one thread, and the models of one
    // image leave CPUs to the other's.
    std::optional<FacePrefetch> face_image;
    if (face_path != input_path && !_many_faces_memo.contains(face_path)) face_image.emplace(*this, face_path);
    const auto input_image = _read_image(input_path);
    const media::StoredImage& input = require_image(input_image, input_path);
    // One working frame serves the detection and the swap: turning or converting a 4K image costs tens of ms.
    const media::WorkingFrame working(input);
    const FaceList faces = _faces_of(input_path, &working);
    const std::vector<pelora::Face>& input_faces = *faces;
    const auto reference_face = input_faces.empty() ? std::nullopt : std::optional<pelora::Face>(input_faces.front());
    if (face_image) face_image->wait();
    const auto source_face = _get_one_face(face_path);
    async_tasks::check_stop();
    if (!source_face) {
      const bool needs_source_face = std::any_of(input_faces.begin(), input_faces.end(), [&](const pelora::Face& face) {
        return engine.is_similar_face(face, *reference_face);
      });
      if (needs_source_face) throw std::runtime_error("no face found in the face image '" + face_path + "'");
    }
    return media::StoredImage{
        working.to_stored(engine.swap_face(working.frame(), input_faces, reference_face, source_face)), input.metadata};
  });
}

std::vector<pelora::Face> Jobs::_get_many_faces(const std::string& img_path) { return *_faces_of(img_path); }

std::optional<pelora::Face> Jobs::_get_one_face(const std::string& face_path) {
  const FaceList faces = _faces_of(face_path);
  if (faces->empty()) return std::nullopt;
  return faces->front();
}

std::optional<media::StoredImage> Jobs::_read_image(const std::string& img_path) {
  if (auto remembered = _read_image_memo.find(img_path)) return remembered;
  const std::vector<std::uint8_t> bytes = base::read_regular_file(img_path);
  std::optional<cv::Mat> pixels = media::decode_image(bytes);
  if (!pixels) return std::nullopt;
  return _read_image_memo.insert(img_path, media::StoredImage{std::move(*pixels), media::read_image_metadata(bytes)});
}

void _write_image(const std::string& img_path, const cv::Mat& img, const media::ImageMetadata& metadata) {
  base::write_file_atomically(
      img_path,
      media::with_image_metadata(media::encode_image(std::string(split_extension(img_path).second), img), metadata));
}

std::string _get_output_file_path(const std::string& file_name) {
  const auto [base, extension] = split_extension(file_name);
  std::string output(base);
  output += "_output";
  output += extension;
  return output;
}

std::string model_path(const std::string& file_name) {
  return base::utf8_of((base::path_from_utf8(models_folder()) / base::path_from_utf8(file_name)).lexically_normal());
}

std::string models_folder() {
  const std::string& configured = base::service_settings().models_folder;
  const std::filesystem::path folder = !configured.empty() ? std::filesystem::absolute(base::path_from_utf8(configured))
                                                           : base::program_folder() / "models";
  return base::utf8_of(folder.lexically_normal());
}

}  // namespace face
