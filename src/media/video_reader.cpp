#include "media/video_reader.hpp"

#include <opencv2/core.hpp>
#include <stdexcept>

#include "media/frame_conversion.hpp"
#include "media/video_decoding.hpp"

namespace media {

struct VideoReader::State {
  State(const std::string& path, const VideoLimits& limits) : decoding(path, limits) {}

  VideoDecoding decoding;
  FrameConverter converter;
  ffmpeg::Frame frame = ffmpeg::make_frame();
};

VideoReader::VideoReader(const std::string& path, const VideoLimits& limits)
    : _state(std::make_unique<State>(path, limits)) {}

VideoReader::~VideoReader() = default;

const VideoProbe& VideoReader::probe() const { return _state->decoding.probe(); }

std::pair<int, int> VideoReader::time_base() const {
  const AVRational base = _state->decoding.stream()->time_base;
  return {base.num, base.den};
}

std::optional<DecodedVideoFrame> VideoReader::next() {
  AVFrame* frame = _state->frame.get();
  if (!_state->decoding.next(frame, [](AVPacket*) {})) return std::nullopt;
  const AVStream& stream = *_state->decoding.stream();
  DecodedVideoFrame decoded{
      _state->converter.to_bgr(*frame, stream.codecpar->width, stream.codecpar->height, colour_of(*stream.codecpar)),
      frame->pts, static_cast<double>(frame->pts) * av_q2d(stream.time_base)};
  av_frame_unref(frame);
  return decoded;
}

std::string VideoReader::damage() const { return _state->decoding.damage(); }

cv::Mat turned(const cv::Mat& frame, int clockwise_quarter_turns) {
  cv::Mat turned_frame;
  switch (((clockwise_quarter_turns % 4) + 4) % 4) {
    case 1:
      cv::rotate(frame, turned_frame, cv::ROTATE_90_CLOCKWISE);
      return turned_frame;
    case 2:
      cv::rotate(frame, turned_frame, cv::ROTATE_180);
      return turned_frame;
    case 3:
      cv::rotate(frame, turned_frame, cv::ROTATE_90_COUNTERCLOCKWISE);
      return turned_frame;
    default:
      return frame;
  }
}

cv::Mat middle_frame(const std::string& path, const VideoLimits& limits) {
  auto reader = std::make_unique<VideoReader>(path, limits);
  std::optional<std::int64_t> count = reader->probe().frame_count;
  if (!count) {
    // Neither declared nor estimated: counted, so that the frame is still the middle one.
    for (count = 0; reader->next(); ++*count) {
    }
    reader = std::make_unique<VideoReader>(path, limits);
  }
  cv::Mat middle;
  for (std::int64_t index = 0; index <= *count / 2; ++index) {
    std::optional<DecodedVideoFrame> frame = reader->next();
    if (!frame) break;  // fewer frames than declared: the last one
    middle = std::move(frame->bgr);
  }
  if (middle.empty()) {
    const std::string damage = reader->damage();
    throw std::runtime_error("no frame of the video decodes" + (damage.empty() ? std::string() : ": " + damage));
  }
  return turned(middle, reader->probe().quarter_turns);
}

}  // namespace media
