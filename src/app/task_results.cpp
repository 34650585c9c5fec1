#include "app/task_results.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "app/task_routes.hpp"
#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "media/image_codec.hpp"
#include "media/image_metadata.hpp"
#include "media/video_reader.hpp"
#include "media/working_frame.hpp"

namespace app {
namespace {

// How much of a file one piece of the answer carries.
constexpr std::size_t kPieceBytes = 256 * 1024;

// A file's status; Windows keeps modification times in whole seconds here.
#ifdef _WIN32
using FileStatus = struct _stat64;
int status_of(const std::string& path, FileStatus* status) {
  return ::_wstat64(base::path_from_utf8(path).c_str(), status);
}
int status_of(int fd, FileStatus* status) { return ::_fstat64(fd, status); }
std::int64_t modified_ns(const FileStatus& status) {
  return static_cast<std::int64_t>(status.st_mtime) * 1'000'000'000;
}
int open_output(const std::string& path) { return base::open_for_reading(path); }
#else
using FileStatus = struct stat;
int status_of(const std::string& path, FileStatus* status) { return ::stat(path.c_str(), status); }
int status_of(int fd, FileStatus* status) { return ::fstat(fd, status); }
std::int64_t modified_ns(const FileStatus& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}
int open_output(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }
#endif

OutputStamp stamp_from(const FileStatus& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_size), modified_ns(status)};
}

std::string hex(std::uint64_t value) {
  char digits[17];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(digits, end);
}

std::string etag_of(const OutputStamp& stamp) {
  return "\"" + hex(stamp.inode) + "-" + hex(stamp.size) + "-" + hex(static_cast<std::uint64_t>(stamp.modified_ns)) +
         "\"";
}

// An open descriptor, closed when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (_fd >= 0) base::close_descriptor(_fd);
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

// Bytes [offset, offset + length) of an open file, a piece at a time.
class FileStream : public BodyStream {
 public:
  FileStream(std::shared_ptr<FileDescriptor> file, std::uint64_t offset, std::uint64_t length)
      : _file(std::move(file)), _offset(offset), _left(length) {}

  void next(const boost::asio::any_io_executor&, Give give) override {
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(_left, kPieceBytes)), '\0');
    const std::int64_t got = base::read_at(_file->get(), reinterpret_cast<std::uint8_t*>(piece.data()), piece.size(),
                                           static_cast<std::int64_t>(_offset));
    if (got <= 0) {
      // The client sees fewer bytes than the Content-Length it was told.
      base::log().warn("an output could not be read to its end: {}", got < 0 ? std::strerror(errno) : "it shrank");
      return give("", true);
    }
    piece.resize(static_cast<std::size_t>(got));
    _offset += static_cast<std::uint64_t>(got);
    _left -= static_cast<std::uint64_t>(got);
    give(std::move(piece), _left == 0);
  }

 private:
  std::shared_ptr<FileDescriptor> _file;
  std::uint64_t _offset, _left;
};

// A byte range of a Range header: the whole file when there is none or it is
// not one range of bytes that this reads; unsatisfiable past the end.
struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  std::uint64_t first = 0, last = 0;
};

std::optional<std::uint64_t> number_of(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

ByteRange range_of(std::string_view header, std::uint64_t size) {
  header = base::trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !base::equal_ignoring_case(header.substr(0, kUnit.size()), kUnit)) return {};
  const std::string_view spec = base::trimmed(header.substr(kUnit.size()));
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const auto first = number_of(base::trimmed(spec.substr(0, dash)));
  const auto last = number_of(base::trimmed(spec.substr(dash + 1)));
  if (!first) {  // the last `last` bytes
    if (!last || dash != 0) return {};
    if (*last == 0 || size == 0) return {ByteRange::Kind::kUnsatisfiable};
    return {ByteRange::Kind::kPart, size - std::min(*last, size), size - 1};
  }
  if (!base::trimmed(spec.substr(dash + 1)).empty() && (!last || *last < *first)) return {};
  if (*first >= size) return {ByteRange::Kind::kUnsatisfiable};
  return {ByteRange::Kind::kPart, *first, last ? std::min(*last, size - 1) : size - 1};
}

Reply not_found(const std::string& error, const std::string& reason, const std::string& task_id) {
  return {404, Json{{"error", error}}, reason, task_id};
}

}  // namespace

std::optional<OutputStamp> stamp_of(const std::string& path) {
  FileStatus status{};
  if (status_of(path, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return stamp_from(status);
}

std::string content_type_of(const std::string& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},      {".jpe", "image/jpeg"},      {".png", "image/png"},
      {".webp", "image/webp"}, {".tif", "image/tiff"},       {".tiff", "image/tiff"},     {".bmp", "image/bmp"},
      {".gif", "image/gif"},   {".mp4", "video/mp4"},        {".m4v", "video/mp4"},       {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
  };
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "application/octet-stream";
  const std::string extension = base::lower_case(path.substr(dot));
  for (const auto& [known, type] : kTypes) {
    if (extension == known) return std::string(type);
  }
  return "application/octet-stream";
}

Reply TaskResults::result(const Request& request) const {
  const async_tasks::TaskId task_id = path_task_id(request);
  const std::string id = task_id.get<std::string>();
  const std::optional<TaskRecord> record = _board.find(task_id);
  if (!record) return not_found("no such task", "no task \"" + id + "\" is known", id);
  if (!record->result || !record->output) {
    return not_found("no result", std::string("the task has no output: it is ") + state_name(record->state), id);
  }
  const std::string& path = *record->result;
  auto file = std::make_shared<FileDescriptor>(open_output(path));
  FileStatus status{};
  if (file->get() < 0 || status_of(file->get(), &status) != 0) {
    return not_found("no result", "the output '" + path + "' can't be read: " + std::strerror(errno), id);
  }
  if (!S_ISREG(status.st_mode) || stamp_from(status) != *record->output) {
    return not_found("no result", "the output '" + path + "' was replaced or changed since the task wrote it", id);
  }
  const std::string etag = etag_of(*record->output);
  if (const auto pixels = request.query_value("preview")) return preview(*record, file->get(), etag, *pixels);

  const std::string if_none_match(base::trimmed(request.header("if-none-match")));
  if (if_none_match == etag || if_none_match == "*") {
    Reply unchanged{304, std::string(), "", id};
    unchanged.headers = {{"ETag", etag}};
    return unchanged;
  }
  const std::uint64_t size = record->output->size;
  ByteRange range = range_of(request.header("range"), size);
  if (const std::string if_range(base::trimmed(request.header("if-range"))); !if_range.empty() && if_range != etag) {
    range = {};
  }
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    Reply refused{416, Json{{"error", "range not satisfiable"}},
                  "the range is past the output's " + std::to_string(size) + " bytes", id};
    refused.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
    return refused;
  }
  if (range.kind == ByteRange::Kind::kWhole) range = {ByteRange::Kind::kWhole, 0, size == 0 ? 0 : size - 1};
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;

  Reply reply{range.kind == ByteRange::Kind::kPart ? 206 : 200, std::string(), "", id};
  reply.headers = {{"Content-Type", content_type_of(path)},
                   {"Content-Length", std::to_string(length)},
                   {"ETag", etag},
                   {"Accept-Ranges", "bytes"},
                   {"Cache-Control", "no-cache"}};
  if (range.kind == ByteRange::Kind::kPart) {
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                    std::to_string(range.last) + "/" + std::to_string(size));
  }
  if (length > 0) reply.stream = std::make_shared<FileStream>(std::move(file), range.first, length);
  return reply;
}

Reply TaskResults::preview(const TaskRecord& record, int fd, const std::string& etag, const std::string& pixels) const {
  const std::string id = record.id.is_string() ? record.id.get<std::string>() : record.id.dump();
  const auto side = number_of(pixels);
  if (!side || *side < 1 || *side > static_cast<std::uint64_t>(kLargestPreview)) {
    return {400, Json{{"error", "bad preview size"}},
            "preview must be a whole number of pixels from 1 to " + std::to_string(kLargestPreview), id};
  }
  const std::string& path = *record.result;
  try {
    cv::Mat frame;
    if (content_type_of(path).starts_with("video/")) {
      frame = media::middle_frame(path, {.max_frame_pixels = _max_image_pixels});
    } else {
      if (record.output->size > kLargestPreviewSource) {
        throw std::runtime_error("the output is over " + std::to_string(kLargestPreviewSource) + " bytes");
      }
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(record.output->size));
      for (std::size_t at = 0; at < bytes.size();) {
        const std::int64_t got = base::read_at(fd, bytes.data() + at, bytes.size() - at, static_cast<std::int64_t>(at));
        if (got <= 0) throw std::runtime_error("the output could not be read to its end");
        at += static_cast<std::size_t>(got);
      }
      const std::optional<cv::Mat> stored = media::decode_image(bytes, _max_image_pixels);
      if (!stored) throw std::runtime_error("the output does not decode");
      frame = media::WorkingFrame(media::StoredImage{*stored, media::read_image_metadata(bytes)}).frame();
    }
    const double scale = static_cast<double>(*side) / std::max(frame.cols, frame.rows);
    cv::Mat small = frame;
    if (scale < 1) {
      cv::resize(frame, small,
                 cv::Size(std::max(1, static_cast<int>(frame.cols * scale + 0.5)),
                          std::max(1, static_cast<int>(frame.rows * scale + 0.5))),
                 0, 0, cv::INTER_AREA);
    }
    const std::vector<std::uint8_t> jpeg = media::encode_image(".jpg", small);
    Reply reply{200, std::string(jpeg.begin(), jpeg.end()), "", id};
    reply.headers = {{"Content-Type", "image/jpeg"},
                     {"ETag", etag.substr(0, etag.size() - 1) + "-" + std::to_string(*side) + "\""},
                     {"Cache-Control", "no-cache"}};
    return reply;
  } catch (...) {
    base::log().warn("no preview of '{}': {}", path, async_tasks::describe_failure(std::current_exception()));
    return not_found("no preview", "no preview of '" + path + "': " + async_tasks::reason_of(std::current_exception()),
                     id);
  }
}

}  // namespace app
