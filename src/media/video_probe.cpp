#include <string_view>

#include "media/ffmpeg_support.hpp"
#include "media/video.hpp"
#include "media/video_decoding.hpp"

namespace media {
namespace {

// The containers whose files are videos by intent: one of them without a video
// stream is named as such rather than sent the image way.
bool is_video_container(std::string_view demuxer) {
  return demuxer == "mov,mp4,m4a,3gp,3g2,mj2" || demuxer == "matroska,webm" || demuxer == "avi";
}

}  // namespace

std::optional<VideoProbe> probe_video(const std::string& path, const VideoLimits& limits) {
  std::optional<ffmpeg::InputFile> input;
  try {
    input.emplace(path, limits.max_streams);
  } catch (const ffmpeg::UnknownContainer&) {
    return std::nullopt;
  }
  AVFormatContext* format = input->get();
  if (is_image_demuxer(*format->iformat)) return std::nullopt;
  ffmpeg::check(avformat_find_stream_info(format, nullptr), "can't read the streams of '" + path + "'");
  const AVStream* stream = find_video_stream(*format);
  if (stream == nullptr) {
    if (is_video_container(format->iformat->name)) throw std::runtime_error("'" + path + "' holds no video stream");
    return std::nullopt;
  }
  return describe_video(*format, *stream);
}

}  // namespace media
