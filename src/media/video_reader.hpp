#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

#include "media/video.hpp"

namespace media {

// A video stream's frame as decoded.
struct DecodedVideoFrame {
  cv::Mat bgr;           // 8-bit BGR, rows as stored (before the display rotation)
  std::int64_t pts = 0;  // in the stream's time base
  double seconds = 0;    // the same as a time
};

// The frames of a file's video stream one at a time, in presentation order,
// holding no more than the decoder's own frames: a streamed decoder for a
// whole video of any length.
class VideoReader {
 public:
  // Throws with the reason for a file that is not a video this can decode.
  explicit VideoReader(const std::string& path, const VideoLimits& limits = {});
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;
  ~VideoReader();

  const VideoProbe& probe() const;
  // The stream's time base as a fraction.
  std::pair<int, int> time_base() const;
  // The next frame, or absent at the end; a damaged packet is skipped (damage() says so).
  std::optional<DecodedVideoFrame> next();
  std::string damage() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// The frame turned clockwise by a number of quarter turns (negative: the other
// way); the frame itself when that is a whole turn.
cv::Mat turned(const cv::Mat& frame, int clockwise_quarter_turns);

// The frame halfway through the file's video stream, upright (its display
// rotation applied): the frame at half the declared count, else at half of a
// count made by reading the stream once. Throws with the reason for a file that
// is not a video this can decode, or in which no frame decodes.
cv::Mat middle_frame(const std::string& path, const VideoLimits& limits = {});

}  // namespace media
