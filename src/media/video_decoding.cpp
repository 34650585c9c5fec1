#include "media/video_decoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

extern "C" {
#include <libavutil/display.h>
}

#include "base/log.hpp"

namespace media {
namespace {

// What the decoder's frame threads may decode at once, in pixels.
constexpr long long kDecoderThreadPixels = 3840LL * 2160 * 2;
// The most frames a declared count may claim: a day at 240 frames a second.
constexpr double kMostPlausibleFrames = 240.0 * 86400.0;

// A Matroska track's own length, in the "DURATION" tag its muxers write ("00:00:25.000000000").
double tagged_seconds(const AVStream& stream) {
  const AVDictionaryEntry* tag = av_dict_get(stream.metadata, "DURATION", nullptr, 0);
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (tag == nullptr || std::sscanf(tag->value, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

std::optional<std::int64_t> declared_frame_count(const AVStream& stream, const AVFormatContext& format) {
  if (stream.nb_frames > 0 && stream.nb_frames < kMostPlausibleFrames) return stream.nb_frames;
  const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) return std::nullopt;
  // The tag first: FFmpeg gives a stream without a length of its own the whole file's.
  double seconds = tagged_seconds(stream);
  if (seconds <= 0 && stream.duration > 0) seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
  if (seconds <= 0 && format.duration > 0) seconds = static_cast<double>(format.duration) / AV_TIME_BASE;
  const double frames = std::round(seconds * av_q2d(rate));
  if (!(frames >= 1 && frames < kMostPlausibleFrames)) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

bool is_cover_picture(const AVStream& stream) { return (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

}  // namespace

int quarter_turns_of(const AVStream& stream) {
  const std::uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (matrix == nullptr) return 0;
  const auto* values = reinterpret_cast<const std::int32_t*>(matrix);
  // A mirrored matrix (negative determinant) is no rotation.
  if (static_cast<double>(values[0]) * values[4] - static_cast<double>(values[1]) * values[3] < 0) return 0;
  // av_display_rotation_get gives the counter-clockwise angle of the matrix;
  // showing the frame turns it the other way.
  const double degrees = -av_display_rotation_get(values);
  if (std::isnan(degrees)) return 0;
  const double quarters = degrees / 90.0;
  if (std::abs(quarters - std::round(quarters)) > 1e-3) return 0;
  return ((static_cast<int>(std::lround(quarters)) % 4) + 4) % 4;
}

bool is_image_demuxer(const AVInputFormat& format) {
  const std::string_view name = format.name;
  return name.ends_with("_pipe") || name == "image2" || name == "apng";
}

AVStream* find_video_stream(const AVFormatContext& format) {
  for (unsigned index = 0; index < format.nb_streams; ++index) {
    AVStream* stream = format.streams[index];
    if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !is_cover_picture(*stream)) return stream;
  }
  return nullptr;
}

VideoProbe describe_video(const AVFormatContext& format, const AVStream& stream) {
  const AVCodecParameters& parameters = *stream.codecpar;
  return {format.iformat->name,     avcodec_get_name(parameters.codec_id), parameters.width, parameters.height,
          quarter_turns_of(stream), declared_frame_count(stream, format)};
}

VideoDecoding::VideoDecoding(const std::string& path, const VideoLimits& limits)
    : _input(path, limits.max_streams), _max_frame_pixels(limits.max_frame_pixels) {
  AVFormatContext* format = _input.get();
  if (is_image_demuxer(*format->iformat)) throw std::runtime_error("'" + path + "' is an image, not a video");
  // What the demuxer warns of from here on (a file that ends early) is damage of the file.
  _notes.watch(format);
  ffmpeg::check(avformat_find_stream_info(format, nullptr), "can't read the streams of '" + path + "'");
  _stream = find_video_stream(*format);
  if (_stream == nullptr) throw std::runtime_error("'" + path + "' holds no video stream");
  const AVCodecParameters& parameters = *_stream->codecpar;
  _probe = describe_video(*format, *_stream);
  if (parameters.width <= 0 || parameters.height <= 0) {
    throw std::runtime_error("the video stream of '" + path + "' declares no frame size");
  }
  const long long pixels = static_cast<long long>(parameters.width) * parameters.height;
  if (pixels > _max_frame_pixels) {
    throw std::runtime_error("the frames of '" + path + "' have " + std::to_string(pixels) +
                             " pixels, more than the limit of " + std::to_string(_max_frame_pixels));
  }
  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (codec == nullptr) {
    throw std::runtime_error("FFmpeg here has no decoder for the " + _probe.codec + " video of '" + path + "'");
  }
  _decoder.reset(avcodec_alloc_context3(codec));
  if (!_decoder) throw std::bad_alloc();
  ffmpeg::check(avcodec_parameters_to_context(_decoder.get(), &parameters), "can't set up the decoder");
  _decoder->pkt_timebase = _stream->time_base;
  _decoder->max_pixels = _max_frame_pixels;
  // Each frame thread holds pictures of its own; a few decode faster than the
  // frames are swapped: four up to 1440p, two at 4K.
  _decoder->thread_count = static_cast<int>(std::clamp<long long>(kDecoderThreadPixels / pixels, 1, 4));
  ffmpeg::check(avcodec_open2(_decoder.get(), codec, nullptr), "can't open the " + _probe.codec + " decoder");
  _notes.watch(_decoder.get());
}

void VideoDecoding::_note_damage(const std::string& what) {
  _notes.note(what);
  base::log().debug("'{}': {}", _input.path(), what);
}

void VideoDecoding::_give_timestamp(AVFrame* frame) {
  std::int64_t pts = frame->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) pts = frame->pts;
  if (_frames > 0 && (pts == AV_NOPTS_VALUE || pts <= _last_pts)) {
    // A frame without a time of its own, or out of order in a damaged file,
    // follows the one before: encoders and muxers take rising times only.
    const AVRational rate = av_guess_frame_rate(_input.get(), _stream, frame);
    const std::int64_t step =
        rate.num > 0 ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), _stream->time_base)) : 1;
    if (pts != AV_NOPTS_VALUE) _note_damage("frame times out of order");
    pts = _last_pts + step;
  }
  if (pts == AV_NOPTS_VALUE) pts = 0;
  frame->pts = pts;
  _last_pts = pts;
  // The container's own duration of the frame, else one frame at the stream's rate:
  // MP4's edit list would hide a last frame without one.
  if (frame->pkt_duration <= 0) {
    const AVRational rate = av_guess_frame_rate(_input.get(), _stream, frame);
    frame->pkt_duration =
        rate.num > 0 ? std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), _stream->time_base)) : 1;
  }
}

bool VideoDecoding::next(AVFrame* frame, const std::function<void(AVPacket*)>& other_packet) {
  for (;;) {
    const int received = avcodec_receive_frame(_decoder.get(), frame);
    if (received == 0) {
      const long long pixels = static_cast<long long>(frame->width) * frame->height;
      if (pixels > _max_frame_pixels) {
        throw std::runtime_error("a frame of '" + _input.path() + "' has " + std::to_string(pixels) +
                                 " pixels, more than the limit of " + std::to_string(_max_frame_pixels));
      }
      _give_timestamp(frame);
      ++_frames;
      return true;
    }
    if (received == AVERROR_EOF) return false;
    if (received != AVERROR(EAGAIN)) {
      _note_damage("a frame did not decode: " + ffmpeg::error_text(received));
      continue;
    }
    if (_flushed) return false;
    const int read = av_read_frame(_input.get(), _packet.get());
    if (read < 0) {
      if (read != AVERROR_EOF) _note_damage("the file can't be read on: " + ffmpeg::error_text(read));
      ffmpeg::check(avcodec_send_packet(_decoder.get(), nullptr), "can't drain the decoder");
      _flushed = true;
      continue;
    }
    if (_packet->stream_index == _stream->index) {
      const int sent = avcodec_send_packet(_decoder.get(), _packet.get());
      if (sent < 0) _note_damage("a packet did not decode: " + ffmpeg::error_text(sent));
    } else {
      other_packet(_packet.get());
    }
    av_packet_unref(_packet.get());
  }
}

}  // namespace media
