#include "face/face.hpp"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "async_tasks/interruption.hpp"
#include "pelora/core/detector.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/core/enhancer.hpp"
#include "pelora/core/swapper.hpp"
#include "pelora/log.hpp"
#include "pelora/memo.hpp"

namespace face {

const std::array<ModelFile, 4> kModelFiles{{
    {"scrfd_2.5g.onnx", &pelora::GlobalConfig::face_detector_model, pelora::core::FaceDetector::kModelSource},
    {"arcface_w600k_r50.onnx", &pelora::GlobalConfig::face_embedder_model, pelora::core::FaceEmbedder::kModelSource},
    {"inswapper_128_fp16.onnx", &pelora::GlobalConfig::face_swapper_model, pelora::core::FaceSwapper::kModelSource},
    {"gfpgan_1.4.onnx", &pelora::GlobalConfig::face_enhancer_model, pelora::core::FaceEnhancer::kModelSource},
}};

pelora::Pelora engine;

namespace {

constexpr std::size_t kMemoCapacity = 12;

using PathPair = std::pair<std::string, std::string>;
pelora::Memo<PathPair, JobOutcome> swap_face_memo(kMemoCapacity);
pelora::Memo<PathPair, pelora::VisionFrame> swapped_frame_memo(kMemoCapacity);
pelora::Memo<std::string, std::optional<pelora::Face>> one_face_memo(kMemoCapacity);
pelora::Memo<std::string, std::optional<pelora::VisionFrame>> read_image_memo(kMemoCapacity);

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The path as the system takes it. A NUL byte would end the path early and name
// another file (an output path could name its own input), so it is refused.
const char* system_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument("a path holds a NUL byte");
  return path.c_str();
}

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error) is seen.
  void close(const std::string& path) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw_errno("can't close '" + path + "'");
  }

 private:
  int fd_;
};

// The whole content of a regular file. Anything else (a FIFO, a device, a folder)
// is refused before it is read: such a read could block forever or never end.
std::vector<std::uint8_t> read_regular_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  FileDescriptor file(::open(system_path(path), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) throw_errno("can't open '" + path + "'");
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw_errno("can't stat '" + path + "'");
  if (!S_ISREG(status.st_mode)) throw std::runtime_error("'" + path + "' is not a regular file");

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't read '" + path + "'");
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

void write_all(int fd, const std::vector<std::uint8_t>& bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_errno("can't write '" + path + "'");
    }
    written += static_cast<std::size_t>(count);
  }
}

// A new, empty file in folder with a name of its own; it stays hidden by its
// leading dot until it is renamed.
std::pair<std::string, int> create_temporary_file(const std::filesystem::path& folder) {
  std::random_device entropy;
  std::uniform_int_distribution<std::uint64_t> digits;
  for (int attempt = 0;; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, ".lumaris-%016llx.tmp", static_cast<unsigned long long>(digits(entropy)));
    const std::string path = (folder / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {path, fd};
    if (errno != EEXIST || attempt == 16) throw_errno("can't create a file in '" + folder.string() + "'");
  }
}

// Replaces the file at path with bytes in one step: the bytes go to a temporary
// file in the same folder, which is renamed over the target once it is complete.
// Readers see the old file or the new one, never a part; on failure the
// temporary file is removed and the target left as it was.
void write_file_atomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const char* target = system_path(path);
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  auto [temporary_path, fd] = create_temporary_file(folder);
  FileDescriptor file(fd);
  try {
    write_all(file.get(), bytes, temporary_path);
    if (::fsync(file.get()) != 0) throw_errno("can't flush '" + temporary_path + "'");
    file.close(temporary_path);
    if (::rename(temporary_path.c_str(), target) != 0) throw_errno("can't replace '" + path + "'");
  } catch (...) {
    ::unlink(temporary_path.c_str());
    throw;
  }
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

// The decoded image; an image that did not decode is a failure of the job.
pelora::VisionFrame require_image(const std::optional<pelora::VisionFrame>& image, const std::string& img_path) {
  if (!image) throw std::runtime_error("'" + img_path + "' holds no decodable image");
  return *image;
}

}  // namespace

void reuse_freed_frames() {
#ifdef __GLIBC__
  // glibc caps the mmap threshold at 32 MiB on 64-bit systems; within it the
  // setting also stops the threshold from moving on its own.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kReusedBlockBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytes));
#endif
}

LoadOutcome load_models() {
  try {
    for (const ModelFile& model : kModelFiles) engine.config.*model.setting = _get_model_path(model.file_name);
    engine.prepare();
    return {true, {}};
  } catch (...) {
    pelora::log().warn("loading the models failed: {}", pelora::describe_failure(std::current_exception()));
    return {false, pelora::reason_of(std::current_exception())};
  }
}

JobOutcome swap_face(const std::string& input_path, const std::string& face_path) {
  return swap_face_memo.get_or_compute({input_path, face_path}, [&]() -> JobOutcome {
    // Every failure and every stop request ends the job with an absent result.
    try {
      const std::string save_path = _get_output_file_path(input_path);
      const pelora::VisionFrame output_img = _swap_face(input_path, face_path);
      async_tasks::check_stop();
      _write_image(save_path, output_img);
      return {save_path, {}};
    } catch (...) {
      pelora::log().warn("the swap of '{}' with the face of '{}' failed: {}", input_path, face_path,
                         pelora::describe_failure(std::current_exception()));
      return {std::nullopt, pelora::reason_of(std::current_exception())};
    }
  });
}

pelora::VisionFrame _swap_face(const std::string& input_path, const std::string& face_path) {
  return swapped_frame_memo.get_or_compute({input_path, face_path}, [&] {
    async_tasks::check_stop();
    const auto vision_frame = _read_image(input_path);
    const auto reference_face = _get_one_face(input_path);
    const auto destination_face = _get_one_face(face_path);
    async_tasks::check_stop();
    return engine.swap_face(require_image(vision_frame, input_path), reference_face, destination_face);
  });
}

std::optional<pelora::Face> _get_one_face(const std::string& face_path) {
  return one_face_memo.get_or_compute(face_path, [&] {
    async_tasks::check_stop();
    const pelora::VisionFrame vision_frame = require_image(_read_image(face_path), face_path);
    async_tasks::check_stop();
    return engine.get_one_face(vision_frame);
  });
}

std::optional<pelora::VisionFrame> _read_image(const std::string& img_path) {
  return read_image_memo.get_or_compute(img_path, [&]() -> std::optional<pelora::VisionFrame> {
    const std::vector<std::uint8_t> bytes = read_regular_file(img_path);
    cv::Mat image;
    try {
      image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    } catch (const cv::Exception&) {
      return std::nullopt;  // OpenCV refuses some bytes (an empty file) instead of decoding nothing
    }
    if (image.empty()) return std::nullopt;
    return image;
  });
}

void _write_image(const std::string& img_path, const pelora::VisionFrame& img) {
  const std::string extension(split_extension(img_path).second);
  std::vector<std::uint8_t> bytes;
  // An extension without an encoder throws here; a false or empty result would
  // otherwise replace the file with nothing.
  if (!cv::imencode(extension, img, bytes) || bytes.empty()) {
    throw std::runtime_error("can't encode an image as '" + extension + "' for '" + img_path + "'");
  }
  write_file_atomically(img_path, bytes);
}

std::string _get_output_file_path(const std::string& file_name) {
  const auto [base, extension] = split_extension(file_name);
  std::string output(base);
  output += "_output";
  output += extension;
  return output;
}

std::string _get_model_path(const std::string& file_name) {
  return (std::filesystem::path(_get_models_folder()) / file_name).lexically_normal().string();
}

std::string _get_models_folder() {
  const char* configured = std::getenv("FACE_MODELS_DIR");
  const std::filesystem::path folder = configured != nullptr && *configured != '\0'
                                           ? std::filesystem::absolute(configured)
                                           : std::filesystem::read_symlink("/proc/self/exe").parent_path() / "models";
  return folder.lexically_normal().string();
}

}  // namespace face
