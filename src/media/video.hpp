#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// Video files: what a file holds (probe_video), its frames read one by one
// (video_reader.hpp) and a whole video re-encoded with its frames changed
// (transcode.hpp). FFmpeg's libraries do the container and codec work; its
// types stay inside this module.
namespace media {

// What a video file holds, as its container and stream headers declare it.
struct VideoProbe {
  std::string container;  // FFmpeg's demuxer, "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi"
  std::string codec;      // the video stream's codec, "h264"
  int width = 0;          // as stored, before the display rotation
  int height = 0;
  // Clockwise quarter turns (0 to 3) that show the stored frames upright, by the
  // stream's display matrix; a matrix that is no quarter turn (a mirror, an odd
  // angle) counts as 0 and the frames are taken as stored.
  int quarter_turns = 0;
  std::optional<std::int64_t> frame_count;  // declared or from the duration; absent when neither is plausible
};

// The extensions of the containers whose videos are written back: MP4, MOV and
// M4V, Matroska, WebM and AVI (a video is known by its content, not its name).
inline constexpr std::array<const char*, 6> kVideoExtensions{".mp4", ".mov", ".m4v", ".mkv", ".webm", ".avi"};

// Bounds on what a video may make the service hold.
struct VideoLimits {
  long long max_frame_pixels = 1LL << 27;  // per frame, checked on the header and on every decoded frame
  int max_streams = 64;
};

// The file's probe when FFmpeg recognises its content (not its name) as a
// container with a video stream; absent for anything else, still images
// included (they go the image way). Throws when the path is not a readable
// regular file, and for an MP4/MOV, Matroska/WebM or AVI file that holds no
// video stream.
std::optional<VideoProbe> probe_video(const std::string& path, const VideoLimits& limits = {});

}  // namespace media
