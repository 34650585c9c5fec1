#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/whole_file.hpp"

// What the video code needs of FFmpeg's C interfaces: owners that free what they
// hold on every way out, error texts, and the files read and written through the
// service's own file access instead of FFmpeg's protocols (which would take a
// path with a ':' for a URL).
namespace media::ffmpeg {

std::string error_text(int code);
// code itself when it is not negative; else throws "<what>: <FFmpeg's text>".
int check(int code, const std::string& what);

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
Frame make_frame();
Packet make_packet();

// Sends FFmpeg's own messages (warnings and worse) to the service's log, at
// debug level, instead of stderr; those about a context given to
// DamageNotes::watch are noted as its damage. Done once per process.
void route_ffmpeg_log();

// The first message FFmpeg logged as a warning or worse about any of the
// watched contexts (a demuxer's damage: "File ended prematurely").
class DamageNotes {
 public:
  DamageNotes() = default;
  DamageNotes(const DamageNotes&) = delete;
  DamageNotes& operator=(const DamageNotes&) = delete;
  ~DamageNotes();

  void watch(const void* context);
  // Notes what unless a note is there.
  void note(const std::string& what);
  std::string first() const;

 private:
  std::vector<const void*> _watched;
  std::string _first;  // guarded by the registry's lock
};

// What InputFile throws for content that no demuxer of FFmpeg recognises.
class UnknownContainer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A demuxer on a regular file: anything else (a FIFO, a device) is refused before
// it is read. At most max_streams streams are taken.
class InputFile {
 public:
  InputFile(const std::string& path, int max_streams);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  AVFormatContext* get() const { return _format; }
  const std::string& path() const { return _path; }

 private:
  static int _read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t _seek(void* opaque, std::int64_t offset, int whence);
  void close();

  std::string _path;
  int _fd = -1;
  std::int64_t _size = 0;
  std::int64_t _position = 0;
  AVIOContext* _io = nullptr;
  AVFormatContext* _format = nullptr;
};

// A muxer writing the file whole or not at all through base::WholeFileWriter:
// until commit() the target is untouched, and a muxer destroyed before leaves
// no file behind.
class OutputFile {
 public:
  OutputFile(const std::string& path, const AVOutputFormat* format);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  AVFormatContext* get() const { return _format; }
  // As ffmpeg::check, but a failure of the file's own writes (a full disk) is
  // named by its own reason.
  int check(int code, const std::string& what) const;
  // Writes the trailer, flushes the file and puts it in the target's place.
  void commit();

 private:
  static int _write(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t _seek(void* opaque, std::int64_t offset, int whence);

  base::WholeFileWriter _file;
  std::int64_t _size = 0;
  std::int64_t _position = 0;
  std::string _write_failure;  // the writer's reason, kept across FFmpeg's C frames
  AVIOContext* _io = nullptr;
  AVFormatContext* _format = nullptr;
};

}  // namespace media::ffmpeg
