#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <opencv2/core/mat.hpp>
#include <optional>
#include <string>

#include "media/video.hpp"

// A whole video re-encoded with its frames changed, as a stream: a decoder
// thread, the frames' work on several threads, an encoder thread writing in
// order, with a bounded number of frames between them. Every other stream
// (sound, subtitles, data) is copied packet for packet with its timestamps, and
// the video keeps its frame times, time base, display rotation and colour
// description; the chapters and the container's metadata are kept.
namespace media {

// How the changed video stream is encoded: H.264 (libx264) in MP4, MOV,
// Matroska and AVI files, VP9 (libvpx) in WebM, in the input's pixel format
// where the encoder takes it, else yuv420p.
struct VideoEncoding {
  int crf = 18;                     // x264's constant rate factor; VP9 takes crf + 13 (18 gives 31), at most 63
  std::string preset = "veryfast";  // x264's speed preset, "ultrafast" ... "veryslow"
};

struct TranscodeOptions {
  VideoEncoding encoding;
  VideoLimits limits;
  int workers = 0;  // frames worked on at once; 0 or less: one per CPU the process may run on, at most six
  // What the frames between the decoder and the encoder may take; fewer frames
  // are in flight for larger frames (at least two).
  std::size_t frames_in_flight_bytes = std::size_t{384} << 20;
};

struct TurnOrder;

// One frame on its way, handed to the frame processor on one of the workers.
class VideoFrame {
 public:
  VideoFrame(TurnOrder& order, std::int64_t index, double seconds, cv::Mat upright)
      : _order(order), _index(index), _seconds(seconds), _upright(std::move(upright)) {}

  std::int64_t index() const { return _index; }  // 0 for the first frame
  double seconds() const { return _seconds; }    // presentation time
  // 8-bit BGR, turned upright by the display rotation; never modify it.
  const cv::Mat& upright() const { return _upright; }

  // Runs step once every earlier frame has run its own (or returned without
  // one): for work that must see the frames in order, as a filter over time.
  // Call it at most once per frame.
  void in_order(const std::function<void()>& step);

  // Whether in_order ran; the pipeline ends the frame's turn otherwise.
  bool took_turn() const { return _took_turn; }

 private:
  TurnOrder& _order;
  std::int64_t _index;
  double _seconds;
  cv::Mat _upright;
  bool _took_turn = false;
};

// Returns the frame's new upright pixels (8-bit BGR of the upright size), or
// absent to keep the frame as decoded. Runs on several threads at once.
using FrameProcessor = std::function<std::optional<cv::Mat>(VideoFrame&)>;
// Called on the caller's thread with the frames written so far, after frames
// are written and at least every 50 ms; an exception from it (a stop request)
// stops the work: the threads end, no output file is left, and it propagates.
using ProgressHandler = std::function<void(std::int64_t frames_written)>;

struct TranscodeResult {
  std::int64_t frames = 0;          // video frames written
  std::int64_t changed_frames = 0;  // of which the processor changed
  std::string damage;               // empty when the input read cleanly; else what was damaged
};

// Writes output_path whole or not at all (see base::WholeFileWriter) in the
// input's container. Throws with the reason when the input is no video this can
// decode, the container can't be written, no frame decodes, or the processor
// fails; a damaged input is written with what decodes, the damage noted in the
// result.
TranscodeResult transcode_video(const std::string& input_path, const std::string& output_path,
                                const TranscodeOptions& options, const FrameProcessor& process,
                                const ProgressHandler& on_progress);

}  // namespace media
