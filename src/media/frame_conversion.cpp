#include "media/frame_conversion.hpp"

#include <new>
#include <stdexcept>

extern "C" {
#include <libswscale/swscale.h>
}

namespace media {
namespace {

// The legacy full-range formats say their range by their name alone.
bool is_full_range(AVPixelFormat format, AVColorRange range) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return range == AVCOL_RANGE_JPEG;
  }
}

// The scaler from one layout to another with the colour matrix and range of the
// YUV side; the RGB side is full range. swscale takes AVColorSpace values for its
// coefficient tables.
SwsContext* scaler_for(SwsContext* scaler, int source_width, int source_height, AVPixelFormat source_format, int width,
                       int height, AVPixelFormat format, const FrameColour& colour) {
  scaler = sws_getCachedContext(scaler, source_width, source_height, source_format, width, height, format, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
  if (scaler == nullptr) {
    throw std::runtime_error(std::string("FFmpeg can't convert frames from ") + av_get_pix_fmt_name(source_format) +
                             " to " + av_get_pix_fmt_name(format));
  }
  const int* coefficients = sws_getCoefficients(colour.matrix);
  const int source_full = is_full_range(source_format, colour.range) ? 1 : 0;
  const int full = is_full_range(format, colour.range) ? 1 : 0;
  sws_setColorspaceDetails(scaler, coefficients, source_full, coefficients, full, 0, 1 << 16, 1 << 16);
  return scaler;
}

void set_colour(AVFrame& frame, const FrameColour& colour) {
  frame.color_primaries = colour.primaries;
  frame.color_trc = colour.transfer;
  frame.colorspace = colour.matrix;
  frame.color_range = colour.range;
  frame.chroma_location = colour.chroma_location;
}

ffmpeg::Frame new_frame(AVPixelFormat format, int width, int height, const FrameColour& colour) {
  ffmpeg::Frame frame = ffmpeg::make_frame();
  frame->format = format;
  frame->width = width;
  frame->height = height;
  ffmpeg::check(av_frame_get_buffer(frame.get(), 0), "can't allocate a frame");
  set_colour(*frame, colour);
  return frame;
}

}  // namespace

FrameColour colour_of(const AVCodecParameters& parameters) {
  return {parameters.color_primaries, parameters.color_trc, parameters.color_space, parameters.color_range,
          parameters.chroma_location};
}

FrameConverter::~FrameConverter() { sws_freeContext(_scaler); }

cv::Mat FrameConverter::to_bgr(const AVFrame& frame, int width, int height, const FrameColour& colour) {
  _scaler = scaler_for(_scaler, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width, height,
                       AV_PIX_FMT_BGR24, colour);
  cv::Mat bgr(height, width, CV_8UC3);
  std::uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
  sws_scale(_scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
  return bgr;
}

ffmpeg::Frame FrameConverter::from_bgr(const cv::Mat& bgr, AVPixelFormat format, const FrameColour& colour) {
  if (bgr.type() != CV_8UC3) throw std::invalid_argument("a video frame must be 8-bit BGR");
  ffmpeg::Frame frame = new_frame(format, bgr.cols, bgr.rows, colour);
  _scaler = scaler_for(_scaler, bgr.cols, bgr.rows, AV_PIX_FMT_BGR24, bgr.cols, bgr.rows, format, colour);
  const std::uint8_t* planes[4] = {bgr.data, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
  sws_scale(_scaler, planes, strides, 0, bgr.rows, frame->data, frame->linesize);
  return frame;
}

ffmpeg::Frame FrameConverter::convert(const AVFrame& source, AVPixelFormat format, int width, int height,
                                      const FrameColour& colour) {
  ffmpeg::Frame frame = new_frame(format, width, height, colour);
  _scaler = scaler_for(_scaler, source.width, source.height, static_cast<AVPixelFormat>(source.format), width, height,
                       format, colour);
  sws_scale(_scaler, source.data, source.linesize, 0, source.height, frame->data, frame->linesize);
  return frame;
}

}  // namespace media
