#include "media/video_reader.hpp"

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

}  // namespace media
