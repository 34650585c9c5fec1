#pragma once

// Images for the generated test models: faces are bright square marks on a dark
// background (see tools/test_models.hpp). Marks of side 48 suit the detector's
// stride 16; a plain mark and a hollow one give identities that do not match.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_models.hpp"

namespace face_images {

inline constexpr int kSide = 48;

enum class Identity { kPlain, kHollow, kTinted };

// A dark BGR image.
inline cv::Mat dark(int width = 320, int height = 240) { return cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0)); }

// Draws a face mark of side kSide centred at `centre`.
inline void draw_face(cv::Mat& image, cv::Point centre, Identity identity) {
  const cv::Rect mark(centre.x - kSide / 2, centre.y - kSide / 2, kSide, kSide);
  image(mark).setTo(identity == Identity::kTinted ? cv::Scalar(255, 60, 60) : cv::Scalar::all(255));
  if (identity == Identity::kHollow) {
    const int inset = kSide / 4;
    image(cv::Rect(mark.x + inset, mark.y + inset, kSide - 2 * inset, kSide - 2 * inset)).setTo(cv::Scalar::all(0));
  }
}

// A crowd of one person's faces keeps a job busy long enough for other
// requests to arrive while it runs: a square of 144 faces takes over half a
// second even on a fast machine.
inline cv::Mat crowd() {
  cv::Mat image = dark(1920, 1920);
  for (int row = 0; row < 12; ++row) {
    for (int column = 0; column < 12; ++column) draw_face(image, {80 + 160 * column, 80 + 160 * row}, Identity::kPlain);
  }
  return image;
}

// Everything a swap of the face at `centre` may change: the swapper's and the
// enhancer's crops are aligned by the mark's landmarks and cover a little more
// than the mark, so a square of twice its side holds them with room to spare.
inline cv::Rect footprint(cv::Point centre) { return {centre.x - kSide, centre.y - kSide, 2 * kSide, 2 * kSide}; }

inline std::vector<uchar> encode(const std::string& extension, const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(extension, image, bytes)) throw std::runtime_error("can't encode as " + extension);
  return bytes;
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("can't write " + file.string());
}

inline std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes image in the format of the file's extension.
inline void write_image(const std::filesystem::path& file, const cv::Mat& image) {
  const std::vector<uchar> bytes = encode(file.extension().string(), image);
  write_bytes(file, std::string(bytes.begin(), bytes.end()));
}

// The smallest job: folder/input.png with one plain face and folder/face.png
// with one tinted face, another person, to put in its place.
inline void write_one_face_pair(const std::filesystem::path& folder) {
  cv::Mat input = dark();
  draw_face(input, {100, 100}, Identity::kPlain);
  write_image(folder / "input.png", input);
  cv::Mat face_image = dark(160, 160);
  draw_face(face_image, {80, 80}, Identity::kTinted);
  write_image(folder / "face.png", face_image);
}

// Overwrites the file's bytes with zeros in place and gives it back its
// modification time: its device, inode, size and time stay, its content is
// gone. What trusts those four to tell versions apart sees the old file.
inline void blank_keeping_stamp(const std::filesystem::path& file) {
  struct stat before {};
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &before) != 0) throw std::runtime_error("can't open " + file.string());
  const std::vector<char> zeros(static_cast<std::size_t>(before.st_size), 0);
  const bool written = ::pwrite(fd, zeros.data(), zeros.size(), 0) == static_cast<ssize_t>(zeros.size());
  const timespec times[2] = {before.st_atim, before.st_mtim};
  const bool restored = ::futimens(fd, times) == 0;
  ::close(fd);
  if (!written || !restored) throw std::runtime_error("can't blank " + file.string());
}

// The image in a file, decoded as stored.
inline cv::Mat read_image(const std::filesystem::path& file) {
  const std::string bytes = read_bytes(file);
  return cv::imdecode(std::vector<uchar>(bytes.begin(), bytes.end()), cv::IMREAD_UNCHANGED);
}

// The names in a folder.
inline std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A fresh folder, removed with everything in it when the object goes.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("can't create a folder from " + pattern);
    _path = pattern;
  }
  ~TemporaryFolder() { std::filesystem::remove_all(_path); }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return _path; }
  std::string operator/(const std::string& name) const { return (_path / name).string(); }

 private:
  std::filesystem::path _path;
};

// A models folder holding links to the four generated test models, or to all but `left_out`.
inline void link_test_models(const std::filesystem::path& folder, const std::string& left_out = "") {
  std::filesystem::create_directories(folder);
  for (const char* name : {test_models::kDetectorFile, test_models::kEmbedderFile, test_models::kSwapperFile,
                           test_models::kEnhancerFile}) {
    if (name == left_out) continue;
    std::filesystem::create_symlink(std::filesystem::path(LUMARIS_TEST_MODELS_DIR) / name, folder / name);
  }
}

}  // namespace face_images
