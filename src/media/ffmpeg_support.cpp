#include "media/ffmpeg_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <system_error>

#include "base/log.hpp"
#include "base/platform.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace media::ffmpeg {
namespace {

constexpr int kIoBufferBytes = 1 << 16;

AVIOContext* make_io(void* opaque, bool writable, int (*read)(void*, std::uint8_t*, int),
                     int (*write)(void*, std::uint8_t*, int), std::int64_t (*seek)(void*, std::int64_t, int)) {
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) throw std::bad_alloc();
  AVIOContext* io = avio_alloc_context(buffer, kIoBufferBytes, writable ? 1 : 0, opaque, read, write, seek);
  if (io == nullptr) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  return io;
}

void free_io(AVIOContext*& io) {
  if (io == nullptr) return;
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// The position a seek asks for, from the current one and the file's size.
std::int64_t seek_target(std::int64_t offset, int whence, std::int64_t position, std::int64_t size) {
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      return offset;
    case SEEK_CUR:
      return position + offset;
    case SEEK_END:
      return size + offset;
    default:
      return -1;
  }
}

// Which DamageNotes watches which FFmpeg context.
// Recursive: a note made while FFmpeg logs takes it again.
std::recursive_mutex& damage_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}
std::map<const void*, DamageNotes*>& damage_watchers() {
  static std::map<const void*, DamageNotes*> watchers;
  return watchers;
}

void log_message(void* context, int level, const char* format, va_list arguments) {
  if (level > AV_LOG_WARNING) return;
  char line[1024];
  int print_prefix = 1;
  av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix);
  std::string message(line);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  base::log().debug("FFmpeg: {}", message);
  std::lock_guard lock(damage_mutex());
  const auto watcher = damage_watchers().find(context);
  if (watcher == damage_watchers().end()) return;
  const std::size_t prefix_end = message.find("] ");
  watcher->second->note(prefix_end == std::string::npos ? message : message.substr(prefix_end + 2));
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag routed;
  std::call_once(routed, [] { av_log_set_callback(&log_message); });
}

DamageNotes::~DamageNotes() {
  std::lock_guard lock(damage_mutex());
  for (const void* context : _watched) damage_watchers().erase(context);
}

void DamageNotes::watch(const void* context) {
  std::lock_guard lock(damage_mutex());
  damage_watchers()[context] = this;
  _watched.push_back(context);
}

void DamageNotes::note(const std::string& what) {
  std::lock_guard lock(damage_mutex());
  if (_first.empty()) _first = what;
}

std::string DamageNotes::first() const {
  std::lock_guard lock(damage_mutex());
  return _first;
}

std::string error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int check(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error(what + ": " + error_text(code));
  return code;
}

Frame make_frame() {
  Frame frame(av_frame_alloc());
  if (!frame) throw std::bad_alloc();
  return frame;
}

Packet make_packet() {
  Packet packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();
  return packet;
}

InputFile::InputFile(const std::string& path, int max_streams) : _path(path) {
  route_ffmpeg_log();
  // A NUL byte would end the path early and name another file.
  if (const std::size_t nul = path.find('\0'); nul != std::string::npos) {
    throw std::invalid_argument("the path '" + path.substr(0, nul) + "' is followed by a NUL byte and more text");
  }
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  _fd = base::open_for_reading(path);
  if (_fd < 0) {
    if (errno == ENOENT) throw std::runtime_error("'" + path + "' does not exist");
    if (errno == EACCES) throw std::runtime_error("'" + path + "' can't be read: permission denied");
    throw std::system_error(errno, std::generic_category(), "can't open '" + path + "'");
  }
  if (!base::regular_file_size(_fd, _size)) {
    base::close_descriptor(_fd);
    throw std::runtime_error("'" + path + "' is not a regular file");
  }
  try {
    _io = make_io(this, false, &InputFile::_read, nullptr, &InputFile::_seek);
    _format = avformat_alloc_context();
    if (_format == nullptr) throw std::bad_alloc();
  } catch (...) {
    free_io(_io);
    base::close_descriptor(_fd);
    throw;
  }
  _format->pb = _io;
  _format->flags |= AVFMT_FLAG_CUSTOM_IO;
  _format->max_streams = max_streams;
  // Content no demuxer recognises is told apart from a recognised file that is damaged.
  const AVInputFormat* recognised = nullptr;
  if (av_probe_input_buffer2(_io, &recognised, "", nullptr, 0, 0) < 0 || recognised == nullptr) {
    close();
    throw UnknownContainer("'" + path + "' is no container FFmpeg knows");
  }
  // On failure avformat_open_input frees the context itself.
  if (const int opened = avformat_open_input(&_format, "", recognised, nullptr); opened < 0) {
    close();
    throw std::runtime_error("'" + path + "' can't be read as " + recognised->long_name + ": " + error_text(opened));
  }
}

void InputFile::close() {
  avformat_close_input(&_format);
  free_io(_io);
  if (_fd >= 0) base::close_descriptor(_fd);
  _fd = -1;
}

InputFile::~InputFile() { close(); }

int InputFile::_read(void* opaque, std::uint8_t* buffer, int size) {
  auto& file = *static_cast<InputFile*>(opaque);
  for (;;) {
    const std::int64_t count = base::read_at(file._fd, buffer, static_cast<std::size_t>(size), file._position);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return AVERROR(errno);
    if (count == 0) return AVERROR_EOF;
    file._position += count;
    return static_cast<int>(count);
  }
}

std::int64_t InputFile::_seek(void* opaque, std::int64_t offset, int whence) {
  auto& file = *static_cast<InputFile*>(opaque);
  if (whence == AVSEEK_SIZE) return file._size;
  const std::int64_t target = seek_target(offset, whence, file._position, file._size);
  if (target < 0) return AVERROR(EINVAL);
  file._position = target;
  return target;
}

OutputFile::OutputFile(const std::string& path, const AVOutputFormat* format) : _file(path) {
  _io = make_io(this, true, nullptr, &OutputFile::_write, &OutputFile::_seek);
  if (avformat_alloc_output_context2(&_format, format, nullptr, nullptr) < 0 || _format == nullptr) {
    free_io(_io);
    throw std::bad_alloc();
  }
  _format->pb = _io;
  _format->flags |= AVFMT_FLAG_CUSTOM_IO;
}

OutputFile::~OutputFile() {
  avformat_free_context(_format);
  free_io(_io);
}

int OutputFile::check(int code, const std::string& what) const {
  if (code < 0 && !_write_failure.empty()) throw std::runtime_error(_write_failure);
  return ffmpeg::check(code, what);
}

void OutputFile::commit() {
  const int written = av_write_trailer(_format);
  avio_flush(_io);
  check(written, "can't finish the output file");
  if (!_write_failure.empty()) throw std::runtime_error(_write_failure);
  _file.commit();
}

int OutputFile::_write(void* opaque, std::uint8_t* buffer, int size) {
  auto& file = *static_cast<OutputFile*>(opaque);
  try {
    file._file.write_at(static_cast<std::uint64_t>(file._position),
                        std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(size)));
  } catch (const std::exception& failure) {
    if (file._write_failure.empty()) file._write_failure = failure.what();
    return AVERROR(EIO);
  }
  file._position += size;
  if (file._position > file._size) file._size = file._position;
  return size;
}

std::int64_t OutputFile::_seek(void* opaque, std::int64_t offset, int whence) {
  auto& file = *static_cast<OutputFile*>(opaque);
  if (whence == AVSEEK_SIZE) return file._size;
  const std::int64_t target = seek_target(offset, whence, file._position, file._size);
  if (target < 0) return AVERROR(EINVAL);
  file._position = target;
  return target;
}

}  // namespace media::ffmpeg
