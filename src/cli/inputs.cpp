#include "cli/inputs.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/platform.hpp"
#include "base/text.hpp"
#include "face/face.hpp"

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

}  // namespace

bool is_swappable_image_name(const std::string& file_name) {
  const fs::path name = base::path_from_utf8(file_name);
  const std::string extension = base::lower_case(base::utf8_of(name.extension()));
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) == kImageExtensions.end()) return false;
  return !base::utf8_of(name.stem()).ends_with("_output");
}

std::vector<Input> collect_inputs(const std::vector<std::string>& named, bool recursive,
                                  const std::optional<std::string>& output_dir) {
  std::vector<Input> inputs;
  for (const std::string& path : named) {
    std::error_code error;
    const fs::path folder = base::path_from_utf8(path);
    const fs::file_status status = fs::status(folder, error);
    if (fs::is_directory(status)) {
      std::vector<fs::path> found;
      const auto take = [&](const fs::directory_entry& entry) {
        std::error_code entry_error;
        if (entry.is_regular_file(entry_error) && is_swappable_image_name(base::utf8_of(entry.path().filename())))
          found.push_back(entry.path());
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
      for (const fs::path& file : found)
        inputs.push_back({base::utf8_of(file), output_for(file, file.lexically_relative(folder), output_dir), ""});
    } else if (status.type() == fs::file_type::not_found) {
      inputs.push_back({path, "", "'" + path + "' does not exist"});
    } else if (error) {
      inputs.push_back({path, "", "'" + path + "' can't be reached: " + error.message()});
    } else {
      inputs.push_back({path, output_for(folder, folder.filename(), output_dir), ""});
    }
  }
  return inputs;
}

}  // namespace cli
