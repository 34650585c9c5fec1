#pragma once

#include <opencv2/core/mat.hpp>

#include "media/ffmpeg_support.hpp"

struct SwsContext;

// Frames between FFmpeg's pixel formats and the engine's 8-bit BGR, with the
// stream's colour matrix and range both ways, so that a frame taken there and
// back keeps its colour. One converter per thread: each keeps its scaler.
namespace media {

// The colour description a stream's frames carry and its encoder declares.
struct FrameColour {
  AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
  AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
  AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVChromaLocation chroma_location = AVCHROMA_LOC_UNSPECIFIED;
};

FrameColour colour_of(const AVCodecParameters& parameters);

class FrameConverter {
 public:
  FrameConverter() = default;
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter();

  // The frame as 8-bit BGR of width x height (scaled only when the frame's own
  // size differs, as after a size change inside a stream).
  cv::Mat to_bgr(const AVFrame& frame, int width, int height, const FrameColour& colour);
  // A BGR image as a new frame of the format, with the colour description set.
  ffmpeg::Frame from_bgr(const cv::Mat& bgr, AVPixelFormat format, const FrameColour& colour);
  // The frame in another format or size.
  ffmpeg::Frame convert(const AVFrame& frame, AVPixelFormat format, int width, int height, const FrameColour& colour);

 private:
  SwsContext* _scaler = nullptr;
};

}  // namespace media
