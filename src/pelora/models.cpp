#include "pelora/models.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/download.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"

namespace pelora {

std::string models_folder(const std::string& configured) {
  if (!configured.empty())
    return base::utf8_of(std::filesystem::absolute(base::path_from_utf8(configured)).lexically_normal());
  // Beside the program, as in the build folder; an installed program has its models
  // folder in share/lumaris of its prefix, which is taken when none is beside it.
  const std::filesystem::path beside = base::program_folder() / "models";
  const std::filesystem::path installed = base::program_folder().parent_path() / "share" / "lumaris" / "models";
  std::error_code error;
  const bool take_installed =
      !std::filesystem::is_directory(beside, error) && std::filesystem::is_directory(installed, error);
  return base::utf8_of((take_installed ? installed : beside).lexically_normal());
}

std::optional<std::string> model_location(const std::string& models_url, const std::string& file_name) {
  std::string base(base::trimmed(models_url, base::kWhiteSpace));
  // "https://host/models/" and "https://host/models" name the same folder.
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) return std::nullopt;
  return base + "/" + file_name;
}

std::string models_hint(const std::string& models_folder) {
  return "put the four files in " + models_folder + ", or set FACE_MODELS_URL to a location that serves them";
}

std::string missing_model_reason(const std::string& path, const std::string& models_folder) {
  return "model file '" + path + "' does not exist: " + models_hint(models_folder);
}

std::string resolve_model_path(const std::optional<std::string>& configured_path, const ModelSource& source,
                               const GlobalConfig& config) {
  if (configured_path && !configured_path->empty()) return *configured_path;
  const std::optional<std::string> location = model_location(config.models_url, source.file_name);
  if (!location) {
    const std::string folder = models_folder(config.models_folder);
    throw std::runtime_error(
        missing_model_reason(base::utf8_of(base::path_from_utf8(folder) / source.file_name), folder));
  }
  return base::download(
      {.url = *location,
       .path = std::nullopt,
       .known_hash = source.sha256 != nullptr ? std::optional<std::string>(source.sha256) : std::nullopt,
       .max_bytes = source.max_bytes,
       .progressbar = true,
       .folders = config.user_folders});
}

}  // namespace pelora
