#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "app/task_board.hpp"

namespace app {

// The stamp of the file at `path` now, or absent when there is no regular file there.
std::optional<OutputStamp> stamp_of(const std::string& path);

// The Content-Type of a file by its extension ("application/octet-stream" for one it does not know).
std::string content_type_of(const std::string& path);

// GET /task/<task_id>/result: the bytes of the output that the task wrote, read
// when asked: with its Content-Type, Content-Length, an ETag (If-None-Match
// answers 304) and single byte ranges (206, or 416 past the end; If-Range
// honoured). A task without an output, or whose output is gone or was changed
// since it was written, answers 404 with the reason. With "?preview=<pixels>"
// (1 to kLargestPreview) the answer is a JPEG of the output, upright, its longer
// side at most that many pixels (a video: its middle frame). Outputs are
// decoded within the pixel limit that the jobs read their inputs with.
class TaskResults {
 public:
  static constexpr int kLargestPreview = 4096;
  // The largest output a preview is made of.
  static constexpr std::size_t kLargestPreviewSource = std::size_t{1} << 30;

  TaskResults(const TaskBoard& board, long long max_image_pixels)
      : _board(board), _max_image_pixels(max_image_pixels) {}

  Reply result(const Request& request) const;

 private:
  Reply preview(const TaskRecord& record, int fd, const std::string& etag, const std::string& pixels) const;

  const TaskBoard& _board;
  const long long _max_image_pixels;
};

}  // namespace app
