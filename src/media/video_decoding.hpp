#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "media/ffmpeg_support.hpp"
#include "media/video.hpp"

// The demuxer and the video stream's decoder of one file, read as a stream:
// decoded frames of the video stream one at a time, the packets of every other
// stream handed on as they come.
namespace media {

// The display rotation of a stream as clockwise quarter turns (0 to 3); 0 for a
// matrix that is no quarter turn.
int quarter_turns_of(const AVStream& stream);

// The demuxer name of a still image (FFmpeg's image pipes), which go the image way.
bool is_image_demuxer(const AVInputFormat& format);

// The first video stream that is not a cover picture, or null.
AVStream* find_video_stream(const AVFormatContext& format);

// The probe of a file whose streams have been read.
VideoProbe describe_video(const AVFormatContext& format, const AVStream& stream);

class VideoDecoding {
 public:
  // Opens the file, reads the streams' parameters and opens the decoder of the
  // first video stream that is not a cover picture. Throws, with the reason, for
  // a file without such a stream, a codec FFmpeg here can't decode, a frame over
  // the limits.
  VideoDecoding(const std::string& path, const VideoLimits& limits);

  AVFormatContext* format() const { return _input.get(); }
  AVStream* stream() const { return _stream; }
  AVCodecContext* decoder() const { return _decoder.get(); }
  const VideoProbe& probe() const { return _probe; }

  // The next decoded frame into `frame`, its pts the best-effort timestamp made
  // strictly increasing, its pkt_duration set; false at the end. Packets of the other streams go to
  // other_packet as they are read. A damaged packet or an unreadable rest is
  // noted in damage() and skipped: what decodes is kept.
  bool next(AVFrame* frame, const std::function<void(AVPacket*)>& other_packet);

  // Empty while the input reads cleanly; else what was damaged first.
  std::string damage() const { return _notes.first(); }
  ffmpeg::DamageNotes& notes() { return _notes; }
  std::int64_t frames() const { return _frames; }

 private:
  void _note_damage(const std::string& what);
  void _give_timestamp(AVFrame* frame);

  ffmpeg::InputFile _input;
  AVStream* _stream = nullptr;
  ffmpeg::CodecContext _decoder;
  ffmpeg::Packet _packet = ffmpeg::make_packet();
  VideoProbe _probe;
  long long _max_frame_pixels;
  bool _flushed = false;  // the decoder was told the input ended
  std::int64_t _frames = 0;
  std::int64_t _last_pts = 0;
  ffmpeg::DamageNotes _notes;
};

}  // namespace media
