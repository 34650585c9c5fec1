#pragma once

// Short video clips for the tests and benchmarks, made with FFmpeg's libraries
// here (never with the ffmpeg program), and what a clip holds read back packet
// by packet, to compare an output with its input.

#include <cstdint>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <string>
#include <utility>
#include <vector>

namespace video_clips {

struct Clip {
  std::string container = "mp4";  // FFmpeg's muxer: "mp4", "mov", "matroska", "webm", "avi"
  int width = 160;
  int height = 120;
  int frames = 12;
  int fps = 24;
  // Frame times in units of 1/time_base_den seconds; empty: frame i at i / fps.
  std::vector<std::int64_t> frame_times;
  int time_base_den = 0;     // 0: the container's choice for fps
  bool sound = true;         // a sine tone: AAC (Opus in WebM, PCM in AVI)
  bool subtitles = false;    // one cue per second: mov_text, SubRip or WebVTT
  int display_rotation = 0;  // clockwise degrees a player turns the frames (a phone held upright: 90)
  bool bt709 = false;        // declare BT.709 colour, limited range
  int chapters = 0;
  std::string title;                       // the container's "title"
  std::function<cv::Mat(int index)> draw;  // 8-bit BGR frame of width x height; default: a grey ramp
};

// Writes the clip; throws with FFmpeg's reason.
void write_clip(const std::string& path, const Clip& clip);

struct Packet {
  std::int64_t pts = 0;
  std::int64_t dts = 0;
  std::int64_t duration = 0;
  std::vector<std::uint8_t> data;
};

struct Stream {
  std::string type;  // "video", "audio", "subtitle", "data", ...
  std::string codec;
  int time_base_num = 1;
  int time_base_den = 1;
  std::vector<Packet> packets;  // in file order
};

struct Contents {
  std::string container;
  std::vector<Stream> streams;
  int display_rotation = 0;  // as write_clip takes it, of the first video stream
  int colour_primaries = 0;  // FFmpeg's enum values of the first video stream
  int colour_transfer = 0;
  int colour_matrix = 0;
  int colour_range = 0;
  std::string pixel_format;
  std::vector<std::pair<double, double>> chapters;  // start and end in seconds
  std::string title;
};

Contents read_clip(const std::string& path);

// Whether two stream times are the same instant, each in its own time base.
bool same_time(std::int64_t a, int a_num, int a_den, std::int64_t b, int b_num, int b_den);

}  // namespace video_clips
