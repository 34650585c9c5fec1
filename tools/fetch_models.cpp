// lumaris-fetch-models: puts the four model files into the service's models
// folder, each verified against its SHA-256 digest, from a location the user
// names (FACE_MODELS_URL or --url) or from a local folder (--from). Files already
// in place with the right digest are kept, so running it again costs only the
// digest checks.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/download.hpp"
#include "base/platform.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/whole_file.hpp"
#include "pelora/models.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: lumaris-fetch-models [--models-dir DIR] [--url URL | --from DIR] [--sha256 FILE=DIGEST]... "
    "[--no-progress]\n"
    "       lumaris-fetch-models --list\n"
    "\n"
    "Puts the four model files into the models folder, each verified against its digest.\n"
    "  --models-dir DIR      the folder to fill (default: FACE_MODELS_DIR, else \"models\" beside this program)\n"
    "  --url URL             fetch each file from URL/<file name>: https://, http:// or file://\n"
    "                        (default: FACE_MODELS_URL; without either nothing is downloaded)\n"
    "  --from DIR            copy each file from the folder DIR\n"
    "  --sha256 FILE=DIGEST  expect DIGEST for the model file FILE (files of another release)\n"
    "  --no-progress         draw no progress bar\n"
    "  --list                print each model's file name, SHA-256 and size, one model a line\n";

constexpr std::size_t kSha256HexDigits = 64;

struct Options {
  std::optional<fs::path> models_dir;
  std::optional<std::string> url;
  std::optional<fs::path> from;
  std::map<std::string, std::string> digests;
  bool progress = true;
};

// Options, or absent after printing what was wrong.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool has_value = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (argument == "--list") {
      for (const pelora::ModelFile& model : pelora::kModelFiles) {
        std::cout << model.file_name << " " << model.sha256 << " about " << model.megabytes << " MB\n";
      }
      std::exit(0);
    } else if (argument == "--no-progress") {
      options.progress = false;
    } else if (argument == "--models-dir" && has_value) {
      options.models_dir = base::path_from_utf8(argv[++i]);
    } else if (argument == "--url" && has_value) {
      options.url = argv[++i];
    } else if (argument == "--from" && has_value) {
      options.from = base::path_from_utf8(argv[++i]);
    } else if (argument == "--sha256" && has_value) {
      const std::string_view pair = argv[++i];
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos || equals == 0 || equals + 1 == pair.size()) {
        std::cerr << "lumaris-fetch-models: --sha256 takes FILE=DIGEST, not '" << pair << "'\n";
        return std::nullopt;
      }
      options.digests[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
    } else {
      std::cerr << "lumaris-fetch-models: unexpected argument '" << argument << "'\n" << kUsage;
      return std::nullopt;
    }
  }
  for (const auto& [file_name, digest] : options.digests) {
    const bool known = std::any_of(pelora::kModelFiles.begin(), pelora::kModelFiles.end(),
                                   [&](const pelora::ModelFile& model) { return file_name == model.file_name; });
    if (!known) {
      std::cerr << "lumaris-fetch-models: --sha256 names '" << file_name << "', which is not a model file (one of";
      for (const pelora::ModelFile& model : pelora::kModelFiles) std::cerr << " " << model.file_name;
      std::cerr << ")\n";
      return std::nullopt;
    }
    const bool hexadecimal =
        digest.size() == kSha256HexDigits &&
        std::all_of(digest.begin(), digest.end(), [](unsigned char c) { return std::isxdigit(c); });
    if (!hexadecimal) {
      std::cerr << "lumaris-fetch-models: --sha256 " << file_name << "=" << digest
                << ": a SHA-256 digest is 64 hexadecimal digits\n";
      return std::nullopt;
    }
  }
  if (options.url && options.from) {
    std::cerr << "lumaris-fetch-models: --url and --from name two sources; give one\n";
    return std::nullopt;
  }
  return options;
}

// A file:// location of a local path: every byte but the unreserved ones and '/' percent-encoded.
std::string file_location(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string absolute = base::utf8_of(fs::absolute(path).lexically_normal());
  if (fs::path::preferred_separator == '\\') std::replace(absolute.begin(), absolute.end(), '\\', '/');
  // A drive letter's path takes one more slash: file:///C:/...
  std::string location = absolute.starts_with('/') ? "file://" : "file:///";
  for (const unsigned char c : absolute) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      location += static_cast<char>(c);
    } else {
      location += '%';
      location += kHex[c >> 4];
      location += kHex[c & 0xF];
    }
  }
  return location;
}

// What was found at a model's place before fetching.
enum class Found { verified, missing, differs };

const char* found_text(Found found) { return found == Found::differs ? "present, digest differs" : "missing"; }

// Puts one model in place, and says what was there before; false when nothing
// serves it (no location and no folder to copy from); throws with what went wrong.
bool fetch_model(const pelora::ModelFile& model, const Options& options, const fs::path& models_dir, Found& found) {
  const fs::path target = models_dir / model.file_name;
  const auto digest_override = options.digests.find(model.file_name);
  const std::string expected =
      base::lower_case(digest_override != options.digests.end() ? digest_override->second : model.sha256);

  // Where the file comes from, or absent when nothing serves it.
  std::optional<std::string> url;
  if (options.from) {
    const fs::path source = *options.from / model.file_name;
    if (fs::is_regular_file(source)) url = file_location(source);
  } else {
    // --url stands for FACE_MODELS_URL, which then serves the files.
    url = pelora::model_location(options.url.value_or(""), model.file_name);
  }

  found = Found::missing;
  if (fs::is_regular_file(target)) {
    const std::string present = base::sha256_of_file(base::utf8_of(target));
    if (present == expected) {
      found = Found::verified;
      std::cerr << model.file_name << ": verified\n";
      return true;
    }
    found = Found::differs;
    std::cerr << model.file_name << ": present, digest differs (sha256 " << present << ", expected " << expected << ")"
              << (url ? "; fetching it again" : "") << "\n";
  }
  if (options.from && !url)
    throw std::runtime_error("'" + base::utf8_of(*options.from / model.file_name) + "' does not exist");
  if (!url) {
    std::cerr << model.file_name << ": " << found_text(found) << "\n";
    return false;
  }
  // The download lands in a staging folder beside the target under the facility's
  // own name, verified, and is then renamed into place in one step; until then a
  // file already there stays as it was.
  const fs::path staging = models_dir / ".download";
  const std::string downloaded = base::download(base::DownloadRequest{.url = *url,
                                                                      .path = base::utf8_of(staging),
                                                                      .known_hash = expected,
                                                                      .max_bytes = model.source().max_bytes,
                                                                      .progressbar = options.progress});
  // The download facility makes its files private to the user; a model is readable by all, like any installed file.
  fs::permissions(downloaded,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  base::replace_file(downloaded, base::utf8_of(target));
  std::cerr << model.file_name << ": installed\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) return 2;
  Options settings = *options;
  // The options stand for the settings, which the environment gives otherwise.
  const std::string folder_setting = options->models_dir ? base::utf8_of(*options->models_dir)
                                                         : base::process_environment("FACE_MODELS_DIR").value_or("");
  if (!settings.url) {
    const std::string url = base::process_environment("FACE_MODELS_URL").value_or("");
    if (const std::string_view kept = base::trimmed(url, base::kWhiteSpace); !kept.empty()) settings.url = kept;
  }
  const std::string models_folder = pelora::models_folder(folder_setting);
  const fs::path models_dir = base::path_from_utf8(models_folder);
  std::vector<std::string> not_in_place;
  bool unserved = false;
  for (const pelora::ModelFile& model : pelora::kModelFiles) {
    Found found = Found::missing;
    try {
      if (fetch_model(model, settings, models_dir, found)) continue;
      unserved = true;
    } catch (const std::exception& error) {
      std::cerr << model.file_name << ": FAILED: " << error.what() << "\n";
    }
    not_in_place.push_back(std::string(model.file_name) + " (" + found_text(found) + ")");
  }
  std::error_code ignored;
  fs::remove(models_dir / ".download", ignored);  // only when empty
  if (!not_in_place.empty()) {
    std::cerr << "lumaris-fetch-models: " << not_in_place.size() << " of " << pelora::kModelFiles.size()
              << " models are not in place in " << base::utf8_of(models_dir) << ":";
    for (const auto& entry : not_in_place) std::cerr << " " << entry << (&entry == &not_in_place.back() ? "" : ",");
    std::cerr << "\n";
    // Nothing is downloaded from anywhere the user did not name.
    if (unserved)
      std::cerr << "lumaris-fetch-models: nothing was downloaded: " << pelora::models_hint(models_folder) << "\n";
    return 1;
  }
  std::cerr << "lumaris-fetch-models: all models are in " << base::utf8_of(models_dir) << "\n";
  return 0;
}
