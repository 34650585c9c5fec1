#include "face/image_files.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "async_tasks/interruption.hpp"
#include "base/platform.hpp"

namespace face {

namespace {

constexpr std::size_t kMemoCapacity = 12;

// Ends the decodes of a thread whose caller no longer waits for it.
struct CallerLeft {};

// Set on a thread that decodes for a caller who may leave: set once it has.
thread_local const std::atomic<bool>* caller_left = nullptr;

// A point inside a decode where the job may stop: a stop request of the task,
// or, on a thread that works for another, a caller that has left.
void decode_step() {
  async_tasks::check_stop();
  if (caller_left != nullptr && caller_left->load(std::memory_order_relaxed)) throw CallerLeft{};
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

}  // namespace

void decode_for_caller(const std::atomic<bool>* left) { caller_left = left; }

ImageReader::ImageReader(base::MemoBudget& budget, long long max_image_pixels, std::uint64_t max_input_bytes)
    : _max_image_pixels(max_image_pixels),
      _max_input_bytes(max_input_bytes),
      _memo(kMemoCapacity, budget, [](const StampedImage& read) { return image_bytes(read.image); }) {}

std::optional<media::StoredImage> ImageReader::read(const std::string& img_path) {
  auto read = read_stamped(img_path);
  if (!read) return std::nullopt;
  return std::move(read->image);
}

std::optional<StampedImage> ImageReader::read_stamped(const std::string& img_path) {
  if (auto remembered = _memo.find(img_path)) {
    if (base::file_stamp(img_path) == remembered->stamp) return remembered;
    _memo.erase(img_path);
  }
  base::StampedContent content = base::read_stamped_file(img_path, _max_input_bytes);
  std::optional<cv::Mat> pixels = media::decode_image(content.bytes, _max_image_pixels, decode_step);
  if (!pixels) return std::nullopt;
  return _memo.insert(
      img_path, {media::StoredImage{std::move(*pixels), media::read_image_metadata(content.bytes)}, content.stamp});
}

// A swapped image is a copy, never the decoded image's buffer, so each entry counts its own bytes.
std::size_t image_bytes(const media::StoredImage& image) {
  return static_cast<std::size_t>(image.pixels.dataend - image.pixels.datastart);
}

std::vector<std::uint8_t> face_thumbnail(const cv::Mat& frame, const pelora::BoundingBox& box, int side) {
  const cv::Rect frame_area(0, 0, frame.cols, frame.rows);
  const auto at = [](double value, int low, int high) {
    return static_cast<int>(std::clamp(std::floor(value), static_cast<double>(low), static_cast<double>(high)));
  };
  // A box wholly outside the frame still shows the nearest pixel.
  const int x1 = at(box[0], 0, frame.cols - 1), y1 = at(box[1], 0, frame.rows - 1);
  const int x2 = at(std::ceil(box[2]), x1 + 1, frame.cols), y2 = at(std::ceil(box[3]), y1 + 1, frame.rows);
  const cv::Mat crop = frame(cv::Rect(x1, y1, x2 - x1, y2 - y1) & frame_area);
  const double scale = static_cast<double>(side) / std::max(crop.cols, crop.rows);
  const cv::Size size(std::max(1, static_cast<int>(std::lround(crop.cols * scale))),
                      std::max(1, static_cast<int>(std::lround(crop.rows * scale))));
  cv::Mat thumbnail;
  cv::resize(crop, thumbnail, size, 0, 0, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return media::encode_image(".jpg", thumbnail);
}

void _write_image(const std::string& img_path, const cv::Mat& img, const media::ImageMetadata& metadata) {
  base::write_file_atomically(
      img_path, media::with_image_metadata(media::encode_image(std::string(split_extension(img_path).second), img),
                                           media::fitting_channels(metadata, img.channels())));
}

std::string _get_output_file_path(const std::string& file_name) {
  const auto [base, extension] = split_extension(file_name);
  std::string output(base);
  output += "_output";
  output += extension;
  return output;
}

std::string model_path(const std::string& models_folder, const std::string& file_name) {
  return base::utf8_of((base::path_from_utf8(models_folder) / base::path_from_utf8(file_name)).lexically_normal());
}

std::optional<std::string> prepared_model_path(const std::string& models_folder, const pelora::ModelFile& model) {
  std::string path = model_path(models_folder, model.file_name);
  std::error_code error;
  if (std::filesystem::exists(base::path_from_utf8(path), error)) return path;
  return std::nullopt;
}

}  // namespace face
