#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/memo.hpp"
#include "base/whole_file.hpp"
#include "media/image_codec.hpp"
#include "media/image_metadata.hpp"
#include "media/working_frame.hpp"
#include "pelora/models.hpp"
#include "pelora/typing.hpp"

// The files of the face-swap jobs: the images they read and write, the output
// beside the input, and the models folder.
namespace face {

// The image of a file with the version of the file that was read.
struct StampedImage {
  media::StoredImage image;
  base::FileStamp stamp;
};

// Marks the calling thread as one that works for a caller who may leave (a
// face image read beside the input): once `left` is set, each decode on this
// thread stops at its next step. Every decode is also a stop point of the task
// that runs on its thread.
void decode_for_caller(const std::atomic<bool>* left);

// Reads image files within a size and pixel limit and remembers the 12 most
// recently decoded ones within a memo budget, each only while its file is the
// version read (base::FileStamp, one stat).
class ImageReader {
 public:
  ImageReader(base::MemoBudget& budget, long long max_image_pixels, std::uint64_t max_input_bytes);

  // The image decoded as stored (channels and depth kept) with the file's
  // metadata, or absent when the bytes are not an image; throws when the path
  // is not a readable regular file. Only decoded images are remembered; they are
  // shared, never modify them.
  std::optional<media::StoredImage> read(const std::string& img_path);
  std::optional<StampedImage> read_stamped(const std::string& img_path);

  long long max_image_pixels() const { return _max_image_pixels; }
  std::uint64_t max_input_bytes() const { return _max_input_bytes; }

 private:
  const long long _max_image_pixels;
  const std::uint64_t _max_input_bytes;
  base::Memo<std::string, StampedImage> _memo;
};

// The bytes of an image's pixel buffer, what it costs a memo.
std::size_t image_bytes(const media::StoredImage& image);

// Encodes img by the extension of img_path, with the metadata, and replaces the
// file at once: a failed write leaves the old file (or none) and no temporary
// file behind.
void _write_image(const std::string& img_path, const cv::Mat& img, const media::ImageMetadata& metadata = {});
// A JPEG of the box (clipped to the frame) with its longer side `side` pixels.
std::vector<std::uint8_t> face_thumbnail(const cv::Mat& frame, const pelora::BoundingBox& box, int side);
// "<base>_output<ext>" on the path text as given; backslashes and slashes both separate.
std::string _get_output_file_path(const std::string& file_name);
// Absolute, normalised path of file_name in models_folder.
std::string model_path(const std::string& models_folder, const std::string& file_name);
// The path that loading the models opens a model from: its file in the models
// folder, or absent when that is missing, so that preparing the model downloads
// it from the models location or, without one, fails saying what to do.
std::optional<std::string> prepared_model_path(const std::string& models_folder, const pelora::ModelFile& model);

}  // namespace face
