#include "testing/video_clips.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <stdexcept>

namespace video_clips {
namespace {

void check(int code, const std::string& what) {
  if (code < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw std::runtime_error(what + ": " + text);
  }
}

struct Codec {
  AVCodecContext* context = nullptr;
  AVStream* stream = nullptr;
  ~Codec() { avcodec_free_context(&context); }
};

struct Writer {
  AVFormatContext* format = nullptr;
  ~Writer() {
    if (format != nullptr && format->pb != nullptr) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};

// Encodes the frame and writes the packets; video packets get the duration of
// their frame, by pts, which MP4's edit list needs for the last frame.
void drain(AVCodecContext* codec, AVStream* stream, AVFormatContext* format, AVFrame* frame,
           std::map<std::int64_t, std::int64_t>* durations = nullptr) {
  check(avcodec_send_frame(codec, frame), "send frame");
  AVPacket* packet = av_packet_alloc();
  for (;;) {
    const int received = avcodec_receive_packet(codec, packet);
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
    check(received, "receive packet");
    if (durations != nullptr && durations->contains(packet->pts)) packet->duration = durations->at(packet->pts);
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    check(av_interleaved_write_frame(format, packet), "write packet");
  }
  av_packet_free(&packet);
}

cv::Mat default_frame(const Clip& clip, int index) {
  cv::Mat frame(clip.height, clip.width, CV_8UC3);
  for (int y = 0; y < clip.height; ++y) {
    for (int x = 0; x < clip.width; ++x) {
      frame.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>((x + index * 4) % 256), static_cast<uchar>(y % 256),
                                            static_cast<uchar>((x + y) % 256));
    }
  }
  return frame;
}

}  // namespace

void write_clip(const std::string& path, const Clip& clip) {
  // The encoders' statistics would fill the test logs; warnings still show.
  av_log_set_level(AV_LOG_WARNING);
  Writer writer;
  check(avformat_alloc_output_context2(&writer.format, nullptr, clip.container.c_str(), path.c_str()), "muxer");
  AVFormatContext* format = writer.format;
  const bool webm = clip.container == "webm";
  const bool avi = clip.container == "avi";

  Codec video;
  const AVCodec* video_codec = avcodec_find_encoder_by_name(webm ? "libvpx-vp9" : avi ? "mpeg4" : "libx264");
  video.context = avcodec_alloc_context3(video_codec);
  video.context->width = clip.width;
  video.context->height = clip.height;
  video.context->pix_fmt = AV_PIX_FMT_YUV420P;
  video.context->time_base = clip.time_base_den > 0 ? AVRational{1, clip.time_base_den} : AVRational{1, clip.fps};
  video.context->framerate = {clip.fps, 1};
  video.context->gop_size = 6;
  if (clip.bt709) {
    video.context->color_primaries = AVCOL_PRI_BT709;
    video.context->color_trc = AVCOL_TRC_BT709;
    video.context->colorspace = AVCOL_SPC_BT709;
    video.context->color_range = AVCOL_RANGE_MPEG;
  }
  if (format->oformat->flags & AVFMT_GLOBALHEADER) video.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (!webm && !avi) av_opt_set(video.context->priv_data, "preset", "ultrafast", 0);
  if (webm) {
    av_opt_set(video.context->priv_data, "deadline", "realtime", 0);
    av_opt_set_int(video.context->priv_data, "cpu-used", 8, 0);
  }
  check(avcodec_open2(video.context, video_codec, nullptr), "video encoder");
  video.stream = avformat_new_stream(format, nullptr);
  avcodec_parameters_from_context(video.stream->codecpar, video.context);
  video.stream->time_base = video.context->time_base;
  if (clip.display_rotation != 0) {
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(video.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
    // av_display_rotation_set takes the clockwise angle, av_display_rotation_get gives the counter-clockwise one.
    av_display_rotation_set(matrix, clip.display_rotation);
  }

  Codec audio;
  if (clip.sound) {
    const AVCodec* audio_codec = avcodec_find_encoder_by_name(webm ? "libopus" : avi ? "pcm_s16le" : "aac");
    audio.context = avcodec_alloc_context3(audio_codec);
    audio.context->sample_rate = 48000;
    audio.context->sample_fmt = audio_codec->sample_fmts[0];
    av_channel_layout_default(&audio.context->ch_layout, 1);
    audio.context->time_base = {1, 48000};
    if (format->oformat->flags & AVFMT_GLOBALHEADER) audio.context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(audio.context, audio_codec, nullptr), "audio encoder");
    audio.stream = avformat_new_stream(format, nullptr);
    avcodec_parameters_from_context(audio.stream->codecpar, audio.context);
    audio.stream->time_base = audio.context->time_base;
  }

  AVStream* subtitles = nullptr;
  if (clip.subtitles) {
    subtitles = avformat_new_stream(format, nullptr);
    subtitles->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    subtitles->codecpar->codec_id = webm                           ? AV_CODEC_ID_WEBVTT
                                    : clip.container == "matroska" ? AV_CODEC_ID_SUBRIP
                                                                   : AV_CODEC_ID_MOV_TEXT;
    subtitles->time_base = {1, 1000};
  }

  const double seconds = clip.frame_times.empty()
                             ? static_cast<double>(clip.frames) / clip.fps
                             : static_cast<double>(clip.frame_times.back()) / clip.time_base_den + 1.0 / clip.fps;
  for (int index = 0; index < clip.chapters; ++index) {
    auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    chapter->id = index + 1;
    chapter->time_base = {1, 1000};
    chapter->start = static_cast<std::int64_t>(1000 * seconds * index / clip.chapters);
    chapter->end = static_cast<std::int64_t>(1000 * seconds * (index + 1) / clip.chapters);
    av_dict_set(&chapter->metadata, "title", ("Part " + std::to_string(index + 1)).c_str(), 0);
    av_dynarray_add(&format->chapters, reinterpret_cast<int*>(&format->nb_chapters), chapter);
  }
  if (!clip.title.empty()) av_dict_set(&format->metadata, "title", clip.title.c_str(), 0);

  check(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
  check(avformat_write_header(format, nullptr), "header");

  // The sound is written as the frames are, so that the muxer can interleave
  // the streams (and shift an encoder's negative start) as it would for a camera.
  AVFrame* samples = nullptr;
  std::int64_t samples_written = 0;
  const auto total_samples = static_cast<std::int64_t>(seconds * 48000);
  int frame_size = 1024;
  if (clip.sound) {
    samples = av_frame_alloc();
    frame_size = audio.context->frame_size > 0 ? audio.context->frame_size : 1024;
    samples->format = audio.context->sample_fmt;
    samples->nb_samples = frame_size;
    av_channel_layout_copy(&samples->ch_layout, &audio.context->ch_layout);
    samples->sample_rate = 48000;
    check(av_frame_get_buffer(samples, 0), "samples");
  }
  const auto write_sound_until = [&](double until_seconds) {
    if (samples == nullptr) return;
    const auto until = std::min(total_samples, static_cast<std::int64_t>(until_seconds * 48000));
    for (; samples_written < until; samples_written += frame_size) {
      check(av_frame_make_writable(samples), "writable samples");
      for (int i = 0; i < frame_size; ++i) {
        const double value = 0.3 * std::sin(2 * M_PI * 440.0 * static_cast<double>(samples_written + i) / 48000.0);
        if (samples->format == AV_SAMPLE_FMT_FLTP || samples->format == AV_SAMPLE_FMT_FLT) {
          reinterpret_cast<float*>(samples->data[0])[i] = static_cast<float>(value);
        } else {
          reinterpret_cast<std::int16_t*>(samples->data[0])[i] = static_cast<std::int16_t>(value * 32767);
        }
      }
      samples->pts = samples_written;
      drain(audio.context, audio.stream, format, samples);
    }
  };

  SwsContext* scaler = sws_getContext(clip.width, clip.height, AV_PIX_FMT_BGR24, clip.width, clip.height,
                                      AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = clip.width;
  frame->height = clip.height;
  check(av_frame_get_buffer(frame, 0), "frame");
  const int frames = clip.frame_times.empty() ? clip.frames : static_cast<int>(clip.frame_times.size());
  std::map<std::int64_t, std::int64_t> durations;
  const auto time_of = [&](int index) {
    if (!clip.frame_times.empty() && index < frames) return clip.frame_times[static_cast<std::size_t>(index)];
    if (!clip.frame_times.empty()) {
      return clip.frame_times.back() + av_rescale_q(1, {1, clip.fps}, video.context->time_base);
    }
    return av_rescale_q(index, {1, clip.fps}, video.context->time_base);
  };
  for (int index = 0; index < frames; ++index) {
    check(av_frame_make_writable(frame), "writable frame");
    const cv::Mat bgr = clip.draw ? clip.draw(index) : default_frame(clip, index);
    const std::uint8_t* planes[1] = {bgr.data};
    const int strides[1] = {static_cast<int>(bgr.step[0])};
    sws_scale(scaler, planes, strides, 0, clip.height, frame->data, frame->linesize);
    frame->pts = time_of(index);
    durations[frame->pts] = time_of(index + 1) - frame->pts;
    drain(video.context, video.stream, format, frame, &durations);
    write_sound_until(static_cast<double>(frame->pts) * av_q2d(video.context->time_base));
  }
  drain(video.context, video.stream, format, nullptr, &durations);
  write_sound_until(seconds);
  if (samples != nullptr) {
    drain(audio.context, audio.stream, format, nullptr);
    av_frame_free(&samples);
  }
  av_frame_free(&frame);
  sws_freeContext(scaler);

  if (subtitles != nullptr) {
    for (int second = 0; second < static_cast<int>(seconds); ++second) {
      const std::string text = "Cue " + std::to_string(second + 1);
      AVPacket* packet = av_packet_alloc();
      if (subtitles->codecpar->codec_id == AV_CODEC_ID_MOV_TEXT) {
        check(av_new_packet(packet, static_cast<int>(text.size() + 2)), "cue");
        packet->data[0] = 0;
        packet->data[1] = static_cast<std::uint8_t>(text.size());
        std::copy(text.begin(), text.end(), packet->data + 2);
      } else {
        check(av_new_packet(packet, static_cast<int>(text.size())), "cue");
        std::copy(text.begin(), text.end(), packet->data);
      }
      packet->pts = packet->dts = av_rescale_q(second * 1000, {1, 1000}, subtitles->time_base);
      packet->duration = av_rescale_q(800, {1, 1000}, subtitles->time_base);
      packet->stream_index = subtitles->index;
      check(av_interleaved_write_frame(format, packet), "write cue");
      av_packet_free(&packet);
    }
  }
  check(av_write_trailer(format), "trailer");
}

Contents read_clip(const std::string& path) {
  AVFormatContext* format = nullptr;
  check(avformat_open_input(&format, path.c_str(), nullptr, nullptr), "open " + path);
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> closer(&format, avformat_close_input);
  check(avformat_find_stream_info(format, nullptr), "streams");
  Contents contents;
  contents.container = format->iformat->name;
  bool video_seen = false;
  for (unsigned index = 0; index < format->nb_streams; ++index) {
    const AVStream& stream = *format->streams[index];
    const AVCodecParameters& parameters = *stream.codecpar;
    const char* type = av_get_media_type_string(parameters.codec_type);
    contents.streams.push_back({type != nullptr ? type : "unknown",
                                avcodec_get_name(parameters.codec_id),
                                stream.time_base.num,
                                stream.time_base.den,
                                {}});
    if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && !video_seen) {
      video_seen = true;
      if (const std::uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr)) {
        contents.display_rotation =
            static_cast<int>(std::lround(-av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix))));
      }
      contents.colour_primaries = parameters.color_primaries;
      contents.colour_transfer = parameters.color_trc;
      contents.colour_matrix = parameters.color_space;
      contents.colour_range = parameters.color_range;
      const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(parameters.format));
      contents.pixel_format = name != nullptr ? name : "";
    }
  }
  for (unsigned index = 0; index < format->nb_chapters; ++index) {
    const AVChapter& chapter = *format->chapters[index];
    contents.chapters.emplace_back(static_cast<double>(chapter.start) * av_q2d(chapter.time_base),
                                   static_cast<double>(chapter.end) * av_q2d(chapter.time_base));
  }
  if (const AVDictionaryEntry* title = av_dict_get(format->metadata, "title", nullptr, 0))
    contents.title = title->value;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    contents.streams[static_cast<std::size_t>(packet->stream_index)].packets.push_back(
        {packet->pts, packet->dts, packet->duration,
         std::vector<std::uint8_t>(packet->data, packet->data + packet->size)});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return contents;
}

bool same_time(std::int64_t a, int a_num, int a_den, std::int64_t b, int b_num, int b_den) {
  // a * a_num / a_den == b * b_num / b_den, compared exactly.
  return av_compare_ts(a, AVRational{a_num, a_den}, b, AVRational{b_num, b_den}) == 0 &&
         av_compare_ts(b, AVRational{b_num, b_den}, a, AVRational{a_num, a_den}) == 0;
}

}  // namespace video_clips
