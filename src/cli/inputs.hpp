#pragma once

#include <optional>
#include <string>
#include <vector>

// The files of a lumaris-swap run and where each one's output goes.
namespace cli {

struct Input {
  std::string path;
  std::string output_path;
  std::string problem;  // why the input can't be swapped (a path that is not there); empty when it can
  bool video = false;   // FFmpeg's demuxers recognise it as a video, as the jobs do
};

// Whether the file name's extension is one of the image formats the jobs read
// (any letter case), and it is not an output of ours ("<name>_output<ext>").
bool is_swappable_image_name(const std::string& file_name);

// Whether the file's content is a video with a video stream, as the jobs tell
// it: by FFmpeg's demuxers, whatever its name.
bool is_video_file(const std::string& path);

// The inputs that the named files and folders give, in the order named, each
// folder's images and videos sorted by path: files named are taken whatever
// their name; folders give their images (by name) and videos (by content) but
// not our outputs, and with `recursive` those of their subfolders (symbolic
// links to folders are not followed). Outputs go beside each input,
// or below output_dir with the layout below the folder named (a file named
// directly goes straight into output_dir).
std::vector<Input> collect_inputs(const std::vector<std::string>& named, bool recursive,
                                  const std::optional<std::string>& output_dir);

}  // namespace cli
