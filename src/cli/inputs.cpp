#include "cli/inputs.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "face/face.hpp"
#include "media/video.hpp"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kImageExtensions = {".jpg",  ".jpeg", ".jpe",  ".png",
                                                              ".webp", ".tif",  ".tiff", ".bmp"};

// "<name>_output<ext>" for `relative` below output_dir, or beside the input.
std::string output_for(const fs::path& input, const fs::path& relative, const std::optional<std::string>& output_dir) {
  if (!output_dir) return face::_get_output_file_path(base::utf8_of(input));
  return face::_get_output_file_path(base::utf8_of((base::path_from_utf8(*output_dir) / relative).lexically_normal()));
}

bool is_output_name(const fs::path& name) { return base::utf8_of(name.stem()).ends_with("_output"); }

}  // namespace

bool is_swappable_image_name(const std::string& file_name) {
  const fs::path name = base::path_from_utf8(file_name);
  const std::string extension = base::lower_case(base::utf8_of(name.extension()));
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) == kImageExtensions.end()) return false;
  return !is_output_name(name);
}

bool is_video_file(const std::string& path) {
  try {
    return media::probe_video(path).has_value();
  } catch (const std::exception&) {  // unreadable, or a video container without a video stream
    return false;
  }
}

std::vector<Input> collect_inputs(const std::vector<std::string>& named, bool recursive,
                                  const std::optional<std::string>& output_dir) {
  std::vector<Input> inputs;
  for (const std::string& path : named) {
    std::error_code error;
    const fs::path folder = base::path_from_utf8(path);
    const fs::file_status status = fs::status(folder, error);
    if (fs::is_directory(status)) {
      std::vector<std::pair<fs::path, bool>> found;  // with whether it is a video
      const auto take = [&](const fs::directory_entry& entry) {
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error) || is_output_name(entry.path().filename())) return;
        // Images by their names, as before; other files by what they hold.
        if (is_swappable_image_name(base::utf8_of(entry.path().filename()))) {
          found.emplace_back(entry.path(), false);
        } else if (is_video_file(base::utf8_of(entry.path()))) {
          found.emplace_back(entry.path(), true);
        }
      };
      if (recursive) {
        for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
          take(*it);
      } else {
        for (auto it = fs::directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
             !error && it != fs::directory_iterator(); it.increment(error))
          take(*it);
      }
      if (error) {
        inputs.push_back({path, "", "the folder can't be read: " + error.message()});
        continue;
      }
      std::sort(found.begin(), found.end());
      for (const auto& [file, video] : found) {
        inputs.push_back(
            {base::utf8_of(file), output_for(file, file.lexically_relative(folder), output_dir), "", video});
      }
    } else if (status.type() == fs::file_type::not_found) {
      inputs.push_back({path, "", "'" + path + "' does not exist"});
    } else if (error) {
      inputs.push_back({path, "", "'" + path + "' can't be reached: " + error.message()});
    } else {
      inputs.push_back({path, output_for(folder, folder.filename(), output_dir), "", is_video_file(path)});
    }
  }
  return inputs;
}

}  // namespace cli
