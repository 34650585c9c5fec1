#include "media/transcode.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "base/log.hpp"
#include "base/platform.hpp"
#include "media/ffmpeg_support.hpp"
#include "media/frame_conversion.hpp"
#include "media/video_decoding.hpp"
#include "media/video_reader.hpp"

namespace media {

// Frames take their turns in index order; a frame whose work ended without a
// turn gives its place up.
struct TurnOrder {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t next = 0;
  std::set<std::int64_t> given_up;  // later than next
  bool stopping = false;

  void advance() {
    ++next;
    while (!given_up.empty() && *given_up.begin() == next) {
      given_up.erase(given_up.begin());
      ++next;
    }
    changed.notify_all();
  }
};

namespace {

// Thrown on the workers when the pipeline stops while they wait: the cause is
// recorded already.
struct PipelineStopped {};

// How many copied packets the muxer may hold back, waiting for video packets to
// interleave them with, before it is made to write them: a container whose
// other streams run far ahead of its video can't fill the memory.
constexpr int kMostHeldPackets = 1 << 16;
// Each encoder thread and each frame of x264's look-ahead holds pictures of its
// own, and at 4K they are most of a job's memory: both stay within a count of
// pixels, which gives 1080p eight threads and ten frames, 4K four and five.
constexpr int kMostCodecThreads = 8;
constexpr int kLookAheadFrames = 10;
constexpr long long kEncoderThreadPixels = 3840LL * 2160 * 4;
constexpr long long kLookAheadPixels = 3840LL * 2160 * 5;
// Frames worked on at once when the caller leaves it open.
constexpr int kMostWorkers = 6;

std::string lower_extension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The muxer for the input's container: MP4 or MOV, Matroska or WebM by the
// output's extension within the input's family.
const AVOutputFormat& output_format_for(const std::string& demuxer, const std::string& output_path) {
  const std::string extension = lower_extension(output_path);
  const char* name = nullptr;
  if (demuxer == "mov,mp4,m4a,3gp,3g2,mj2") name = extension == ".mov" ? "mov" : "mp4";
  if (demuxer == "matroska,webm") name = extension == ".webm" ? "webm" : "matroska";
  if (demuxer == "avi") name = "avi";
  const AVOutputFormat* format = name == nullptr ? nullptr : av_guess_format(name, nullptr, nullptr);
  if (format == nullptr) throw std::runtime_error("FFmpeg here can't write a '" + demuxer + "' container");
  return *format;
}

// The stream's side data that still holds for the re-encoded stream (the
// display matrix, HDR metadata, ...); the coded picture buffer's figures are the
// new encoder's own.
void copy_side_data(const AVStream& from, AVStream& to, bool encoded) {
  for (int index = 0; index < from.nb_side_data; ++index) {
    const AVPacketSideData& side = from.side_data[index];
    if (encoded && side.type == AV_PKT_DATA_CPB_PROPERTIES) continue;
    std::uint8_t* copy = av_stream_new_side_data(&to, side.type, side.size);
    if (copy == nullptr) throw std::bad_alloc();
    std::copy(side.data, side.data + side.size, copy);
  }
}

void copy_chapters(const AVFormatContext& from, AVFormatContext& to) {
  if (from.nb_chapters == 0) return;
  to.chapters = static_cast<AVChapter**>(av_calloc(from.nb_chapters, sizeof(AVChapter*)));
  if (to.chapters == nullptr) throw std::bad_alloc();
  for (unsigned index = 0; index < from.nb_chapters; ++index) {
    const AVChapter& chapter = *from.chapters[index];
    auto* copy = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (copy == nullptr) throw std::bad_alloc();
    to.chapters[to.nb_chapters++] = copy;
    copy->id = chapter.id;
    copy->time_base = chapter.time_base;
    copy->start = chapter.start;
    copy->end = chapter.end;
    av_dict_copy(&copy->metadata, chapter.metadata, 0);
  }
}

AVPixelFormat encoder_format(const AVCodec& codec, AVPixelFormat wanted, const std::string& input_path) {
  for (const AVPixelFormat* format = codec.pix_fmts; format != nullptr && *format != AV_PIX_FMT_NONE; ++format) {
    if (*format == wanted) return wanted;
  }
  const char* name = av_get_pix_fmt_name(wanted);
  base::log().info("'{}': {} does not take the pixel format {}; the output is yuv420p", input_path, codec.name,
                   name != nullptr ? name : "(unknown)");
  return AV_PIX_FMT_YUV420P;
}

// The output file: its streams in the input's order, the video stream from a new
// encoder, every other one copied.
class VideoOutput {
 public:
  VideoOutput(const VideoDecoding& input, const std::string& input_path, const std::string& output_path,
              const VideoEncoding& encoding)
      : _format(output_format_for(input.probe().container, output_path)),
        _file(output_path, &_format),
        _input_path(input_path) {
    const AVFormatContext& source = *input.format();
    AVFormatContext& target = *_file.get();
    _stream_map.assign(source.nb_streams, -1);
    _time_offsets.assign(source.nb_streams, 0);
    for (unsigned index = 0; index < source.nb_streams; ++index) {
      const AVStream& stream = *source.streams[index];
      if (&stream == input.stream()) {
        _open_encoder(input, encoding);
      } else if (_can_copy(stream)) {
        AVStream& copy = _new_stream();
        ffmpeg::check(avcodec_parameters_copy(copy.codecpar, stream.codecpar), "can't copy a stream's parameters");
        copy.codecpar->codec_tag = 0;
        copy.time_base = stream.time_base;
        copy_side_data(stream, copy, false);
        _stream_map[index] = copy.index;
        _time_offsets[index] = _codec_delay(input, stream);
      } else {
        continue;
      }
      AVStream& written = *target.streams[target.nb_streams - 1];
      written.disposition = stream.disposition;
      av_dict_copy(&written.metadata, stream.metadata, 0);
    }
    _last_dts.assign(target.nb_streams, AV_NOPTS_VALUE);
    av_dict_copy(&target.metadata, source.metadata, 0);
    copy_chapters(source, target);
    // Matroska's muxer gives Opus packets their codec delay back itself; shifting
    // every stream for the delay's negative times would move all the frames.
    if (_format.name == std::string_view("matroska") || _format.name == std::string_view("webm")) {
      target.avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }
    _file.check(avformat_write_header(&target, nullptr), "can't write the output's header");
  }

  AVCodecContext* encoder() const { return _encoder.get(); }
  AVPixelFormat pixel_format() const { return _encoder->pix_fmt; }

  // A packet of a copied stream, with its timestamps; packets of streams not
  // copied are dropped, and so are packets whose times go back (the muxer would
  // refuse them), as damage.
  void copy_packet(AVPacket* packet, const AVStream& from, ffmpeg::DamageNotes& damage) {
    const int index = _stream_map[static_cast<std::size_t>(packet->stream_index)];
    if (index < 0) return;
    AVStream& to = *_file.get()->streams[index];
    const std::int64_t offset = _time_offsets[static_cast<std::size_t>(packet->stream_index)];
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += offset;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += offset;
    av_packet_rescale_ts(packet, from.time_base, to.time_base);
    packet->stream_index = index;
    packet->pos = -1;
    std::lock_guard lock(_mutex);
    if (!_rising(*packet)) {
      damage.note("packet times of a copied stream go back");
      return;
    }
    _write(packet);
    if (++_held_packets > kMostHeldPackets) {
      _file.check(av_interleaved_write_frame(_file.get(), nullptr), "can't write the output");
      _held_packets = 0;
    }
  }

  // Encodes the frame (null: the end) and writes what the encoder gives, each
  // packet with its frame's duration (x264 leaves them out).
  void encode(AVFrame* frame) {
    if (frame != nullptr) _durations[frame->pts] = frame->pkt_duration;
    _file.check(avcodec_send_frame(_encoder.get(), frame), "the video encoder refused a frame");
    for (;;) {
      const int received = avcodec_receive_packet(_encoder.get(), _packet.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      ffmpeg::check(received, "the video encoder failed");
      if (const auto duration = _durations.find(_packet->pts); duration != _durations.end()) {
        if (_packet->duration <= 0) _packet->duration = duration->second;
        _durations.erase(duration);
      }
      AVStream& to = *_file.get()->streams[_video_index];
      av_packet_rescale_ts(_packet.get(), _encoder->time_base, to.time_base);
      _packet->stream_index = _video_index;
      std::lock_guard lock(_mutex);
      _write(_packet.get());
      _held_packets = 0;
    }
  }

  void commit() { _file.commit(); }

 private:
  AVStream& _new_stream() {
    AVStream* stream = avformat_new_stream(_file.get(), nullptr);
    if (stream == nullptr) throw std::bad_alloc();
    return *stream;
  }

  // Whether the stream can be copied into this container. Cover pictures and
  // further video streams would still show the old faces, and are left out;
  // so are data streams the container can't hold. Sound or subtitles it can't
  // hold fail the job rather than go missing.
  bool _can_copy(const AVStream& stream) {
    const AVCodecParameters& parameters = *stream.codecpar;
    const char* codec = avcodec_get_name(parameters.codec_id);
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO) {
      base::log().info("'{}': stream {} ({}) is left out: it would show the faces as they were", _input_path,
                       stream.index, codec);
      return false;
    }
    const bool fits = parameters.codec_id != AV_CODEC_ID_NONE &&
                      avformat_query_codec(&_format, parameters.codec_id, FF_COMPLIANCE_NORMAL) != 0;
    if (fits) return true;
    if (parameters.codec_type == AVMEDIA_TYPE_AUDIO || parameters.codec_type == AVMEDIA_TYPE_SUBTITLE) {
      throw std::runtime_error(std::string("the ") + _format.long_name + " container can't hold the " + codec +
                               " stream of '" + _input_path + "'");
    }
    base::log().info("'{}': the {} data stream {} is left out: the {} container can't hold it", _input_path, codec,
                     stream.index, _format.name);
    return false;
  }

  void _open_encoder(const VideoDecoding& input, const VideoEncoding& encoding) {
    const AVStream& stream = *input.stream();
    const bool webm = std::string(_format.name) == "webm";
    const char* encoder_name = webm ? "libvpx-vp9" : "libx264";
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
    if (codec == nullptr) throw std::runtime_error(std::string("FFmpeg here has no ") + encoder_name + " encoder");
    _encoder.reset(avcodec_alloc_context3(codec));
    if (!_encoder) throw std::bad_alloc();
    AVCodecContext& encoder = *_encoder;
    const AVCodecParameters& parameters = *stream.codecpar;
    encoder.width = parameters.width;
    encoder.height = parameters.height;
    encoder.sample_aspect_ratio = av_guess_sample_aspect_ratio(input.format(), input.stream(), nullptr);
    encoder.time_base = stream.time_base;
    encoder.framerate = av_guess_frame_rate(input.format(), input.stream(), nullptr);
    encoder.pix_fmt = encoder_format(*codec, input.decoder()->pix_fmt, _input_path);
    const FrameColour colour = colour_of(parameters);
    encoder.color_primaries = colour.primaries;
    encoder.color_trc = colour.transfer;
    encoder.colorspace = colour.matrix;
    encoder.color_range = colour.range;
    encoder.chroma_sample_location = colour.chroma_location;
    const long long pixels = static_cast<long long>(encoder.width) * encoder.height;
    encoder.thread_count = static_cast<int>(
        std::clamp<long long>(kEncoderThreadPixels / pixels, 2, std::min(base::usable_cpus(), kMostCodecThreads)));
    if (_format.flags & AVFMT_GLOBALHEADER) encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (webm) {
      encoder.bit_rate = 0;  // constant quality
      av_opt_set_int(encoder.priv_data, "crf", std::clamp(encoding.crf + 13, 0, 63), 0);
      av_opt_set_int(encoder.priv_data, "row-mt", 1, 0);
      av_opt_set_int(encoder.priv_data, "cpu-used", 4, 0);
    } else {
      av_opt_set_double(encoder.priv_data, "crf", std::clamp(encoding.crf, 0, 51), 0);
      ffmpeg::check(av_opt_set(encoder.priv_data, "preset", encoding.preset.c_str(), 0),
                    "x264 has no preset '" + encoding.preset + "'");
      av_opt_set_int(encoder.priv_data, "rc-lookahead",
                     std::clamp<long long>(kLookAheadPixels / pixels, 1, kLookAheadFrames), 0);
    }
    ffmpeg::check(avcodec_open2(&encoder, codec, nullptr), std::string("can't open the ") + encoder_name + " encoder");
    AVStream& video = _new_stream();
    ffmpeg::check(avcodec_parameters_from_context(video.codecpar, &encoder), "can't set up the video stream");
    video.time_base = encoder.time_base;
    video.avg_frame_rate = stream.avg_frame_rate;
    video.r_frame_rate = stream.r_frame_rate;
    copy_side_data(stream, video, true);
    _video_index = video.index;
  }

  // Matroska's demuxer moves a track with a codec delay (Opus's pre-skip) back
  // by that delay, and its muxer stores times as given while it writes the delay
  // again: the delay goes back on, so that the file reads as the input did.
  static std::int64_t _codec_delay(const VideoDecoding& input, const AVStream& stream) {
    const AVCodecParameters& parameters = *stream.codecpar;
    if (input.probe().container != "matroska,webm" || parameters.initial_padding <= 0 || parameters.sample_rate <= 0) {
      return 0;
    }
    return av_rescale_q(parameters.initial_padding, AVRational{1, parameters.sample_rate}, stream.time_base);
  }

  bool _rising(const AVPacket& packet) {
    std::int64_t& last = _last_dts[static_cast<std::size_t>(packet.stream_index)];
    if (packet.dts == AV_NOPTS_VALUE) return true;
    const bool equal_allowed = (_format.flags & AVFMT_TS_NONSTRICT) != 0;
    if (last != AV_NOPTS_VALUE && (packet.dts < last || (packet.dts == last && !equal_allowed))) return false;
    last = packet.dts;
    return true;
  }

  void _write(AVPacket* packet) {
    _file.check(av_interleaved_write_frame(_file.get(), packet), "can't write the output");
  }

  const AVOutputFormat& _format;
  ffmpeg::OutputFile _file;
  std::string _input_path;
  ffmpeg::CodecContext _encoder;
  ffmpeg::Packet _packet = ffmpeg::make_packet();
  std::vector<int> _stream_map;             // input stream index -> output stream index, -1 when left out
  std::vector<std::int64_t> _time_offsets;  // by input stream, in its time base
  int _video_index = -1;
  std::map<std::int64_t, std::int64_t> _durations;  // of the frames in the encoder, by pts
  std::mutex _mutex;                                // the muxer, written by the decoder and the encoder threads
  std::vector<std::int64_t> _last_dts;
  int _held_packets = 0;
};

// The threads and what passes between them. Frames in flight (taken from the
// decoder, not yet encoded) are bounded by `capacity`.
class Pipeline {
 public:
  Pipeline(VideoDecoding& input, VideoOutput& output, const TranscodeOptions& options, const FrameProcessor& process)
      : _input(input), _output(output), _process(process) {
    const AVCodecParameters& parameters = *input.stream()->codecpar;
    _width = parameters.width;
    _height = parameters.height;
    _colour = colour_of(parameters);
    _quarter_turns = input.probe().quarter_turns;
    // A frame in flight holds about its decoded and re-encoded pictures and three
    // BGR copies; two per worker keep every worker busy. A worker holds the
    // models' working memory besides (about 60 MiB each on large models), and
    // more than six frames at once measured no faster with the models' one pool
    // of threads: at 4K two workers, at 1080p six.
    const std::size_t frame_bytes = static_cast<std::size_t>(_width) * static_cast<std::size_t>(_height) * 12;
    const auto fitting =
        static_cast<std::int64_t>(std::max<std::size_t>(2, options.frames_in_flight_bytes / frame_bytes));
    const int workers = options.workers > 0 ? options.workers : std::min(base::usable_cpus(), kMostWorkers);
    _workers = static_cast<int>(std::clamp<std::int64_t>(workers, 1, std::max<std::int64_t>(1, fitting / 2)));
    _capacity = std::min<std::int64_t>(fitting, 2 * static_cast<std::int64_t>(_workers) + 2);
  }

  TranscodeResult run(const ProgressHandler& on_progress) {
    std::vector<std::thread> threads;
    try {
      threads.emplace_back([this] { _guarded([this] { _decode(); }); });
      for (int worker = 0; worker < _workers; ++worker) threads.emplace_back([this] { _guarded([this] { _work(); }); });
      threads.emplace_back([this] { _guarded([this] { _encode(); }); });
      _follow(on_progress);
    } catch (...) {
      _fail(std::current_exception());
      for (std::thread& thread : threads) thread.join();
      throw;
    }
    for (std::thread& thread : threads) thread.join();
    if (_failure) std::rethrow_exception(_failure);
    return {_written, _changed, _input.damage()};
  }

 private:
  struct Finished {
    ffmpeg::Frame frame;
    bool changed = false;
  };

  template <typename Body>
  void _guarded(const Body& body) {
    try {
      body();
    } catch (const PipelineStopped&) {
    } catch (...) {
      _fail(std::current_exception());
    }
  }

  void _fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(_mutex);
      if (!_failure) _failure = failure;
      _stopping = true;
    }
    {
      std::lock_guard lock(_turns.mutex);
      _turns.stopping = true;
    }
    _changed_state.notify_all();
    _turns.changed.notify_all();
  }

  // Waits on the pipeline's state until ready() holds; throws PipelineStopped
  // once the pipeline stops.
  template <typename Ready>
  void _wait(std::unique_lock<std::mutex>& lock, const Ready& ready) {
    _changed_state.wait(lock, [&] { return _stopping || ready(); });
    if (_stopping) throw PipelineStopped{};
  }

  void _decode() {
    const AVFormatContext& format = *_input.format();
    for (std::int64_t index = 0;; ++index) {
      ffmpeg::Frame frame = ffmpeg::make_frame();
      const bool decoded = _input.next(frame.get(), [&](AVPacket* packet) {
        _output.copy_packet(packet, *format.streams[packet->stream_index], _input.notes());
      });
      std::unique_lock lock(_mutex);
      if (!decoded) {
        _decoded_all = true;
        _total = index;
        _changed_state.notify_all();
        return;
      }
      _wait(lock, [&] { return _in_flight < _capacity; });
      ++_in_flight;
      _work_queue.emplace_back(index, std::move(frame));
      _changed_state.notify_all();
    }
  }

  void _work() {
    FrameConverter converter;
    for (;;) {
      std::unique_lock lock(_mutex);
      _wait(lock, [&] { return !_work_queue.empty() || _decoded_all; });
      if (_work_queue.empty()) return;
      auto [index, decoded] = std::move(_work_queue.front());
      _work_queue.pop_front();
      lock.unlock();
      Finished finished = _process_frame(converter, index, std::move(decoded));
      lock.lock();
      _finished.emplace(index, std::move(finished));
      _changed_state.notify_all();
    }
  }

  Finished _process_frame(FrameConverter& converter, std::int64_t index, ffmpeg::Frame decoded) {
    const double seconds = static_cast<double>(decoded->pts) * av_q2d(_input.stream()->time_base);
    VideoFrame frame(_turns, index, seconds,
                     turned(converter.to_bgr(*decoded, _width, _height, _colour), _quarter_turns));
    const std::optional<cv::Mat> changed = _process(frame);
    if (!frame.took_turn()) {
      std::lock_guard lock(_turns.mutex);
      if (_turns.next == index) {
        _turns.advance();
      } else {
        _turns.given_up.insert(index);
      }
    }
    const std::int64_t pts = decoded->pts;
    const std::int64_t duration = decoded->pkt_duration;
    Finished finished;
    if (changed) {
      const cv::Mat stored = turned(*changed, -_quarter_turns);
      if (stored.cols != _width || stored.rows != _height || stored.type() != CV_8UC3) {
        throw std::logic_error("a changed video frame must keep the frame's size and be 8-bit BGR");
      }
      finished.frame = converter.from_bgr(stored, _output.pixel_format(), _colour);
      finished.changed = true;
    } else if (decoded->format == _output.pixel_format() && decoded->width == _width && decoded->height == _height) {
      finished.frame = std::move(decoded);
    } else {
      finished.frame = converter.convert(*decoded, _output.pixel_format(), _width, _height, _colour);
    }
    finished.frame->pts = pts;
    finished.frame->pkt_duration = duration;
    finished.frame->pict_type = AV_PICTURE_TYPE_NONE;
    return finished;
  }

  void _encode() {
    for (std::int64_t index = 0;; ++index) {
      std::unique_lock lock(_mutex);
      _wait(lock, [&] { return _finished.contains(index) || (_decoded_all && index == _total); });
      if (!_finished.contains(index)) break;
      Finished finished = std::move(_finished.at(index));
      _finished.erase(index);
      --_in_flight;
      _changed_state.notify_all();
      lock.unlock();
      _output.encode(finished.frame.get());
      lock.lock();
      ++_written;
      if (finished.changed) ++_changed;
      _changed_state.notify_all();
    }
    if (_total == 0) {
      const std::string damage = _input.damage();
      throw std::runtime_error("no frame of the video stream could be decoded" + (damage.empty() ? "" : ": " + damage));
    }
    _output.encode(nullptr);
    std::lock_guard lock(_mutex);
    _encoded_all = true;
    _changed_state.notify_all();
  }

  // Reports the progress on the caller's thread until the encoder is done.
  void _follow(const ProgressHandler& on_progress) {
    std::int64_t reported = -1;
    for (;;) {
      std::unique_lock lock(_mutex);
      _changed_state.wait_for(lock, std::chrono::milliseconds(50),
                              [&] { return _stopping || _encoded_all || _written != reported; });
      const std::int64_t written = _written;
      const bool done = _stopping || _encoded_all;
      lock.unlock();
      on_progress(written);
      reported = written;
      if (done) return;
    }
  }

  VideoDecoding& _input;
  VideoOutput& _output;
  const FrameProcessor& _process;
  int _width = 0;
  int _height = 0;
  FrameColour _colour;
  int _quarter_turns = 0;
  std::int64_t _capacity = 2;
  int _workers = 1;

  std::mutex _mutex;
  std::condition_variable _changed_state;
  std::deque<std::pair<std::int64_t, ffmpeg::Frame>> _work_queue;
  std::map<std::int64_t, Finished> _finished;
  std::int64_t _in_flight = 0;
  bool _decoded_all = false;
  std::int64_t _total = 0;
  std::int64_t _written = 0;
  std::int64_t _changed = 0;
  bool _encoded_all = false;
  bool _stopping = false;
  std::exception_ptr _failure;

  TurnOrder _turns;
};

}  // namespace

void VideoFrame::in_order(const std::function<void()>& step) {
  if (_took_turn) throw std::logic_error("a frame takes its turn once");
  {
    std::unique_lock lock(_order.mutex);
    _order.changed.wait(lock, [&] { return _order.stopping || _order.next == _index; });
    if (_order.stopping) throw PipelineStopped{};
  }
  _took_turn = true;
  struct Advance {
    TurnOrder& order;
    ~Advance() {
      std::lock_guard lock(order.mutex);
      order.advance();
    }
  } advance{_order};
  step();
}

TranscodeResult transcode_video(const std::string& input_path, const std::string& output_path,
                                const TranscodeOptions& options, const FrameProcessor& process,
                                const ProgressHandler& on_progress) {
  VideoDecoding input(input_path, options.limits);
  VideoOutput output(input, input_path, output_path, options.encoding);
  Pipeline pipeline(input, output, options, process);
  TranscodeResult result = pipeline.run(on_progress);
  output.commit();
  if (!result.damage.empty()) base::log().warn("'{}' is damaged: {}", input_path, result.damage);
  return result;
}

}  // namespace media
