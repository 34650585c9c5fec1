#pragma once

#include <optional>
#include <string>

namespace base {

struct DownloadRequest {
  std::string url;                        // https:// (or http://) location of the file
  std::optional<std::string> path;        // cache folder; absent: the per-user cache. A leading "~" is the home folder
  std::optional<std::string> known_hash;  // "<sha256 hex>" or "<algorithm>:<hex>"; absent: no verification
  bool progressbar = true;                // draw the progress bar on stderr
};

// Returns the absolute path of the cached, verified file for request.url,
// downloading it first when it is missing or its digest differs.
std::string download(const DownloadRequest& request);

// The lower-case hexadecimal SHA-256 digest of a file, read in blocks of 64 KiB;
// throws std::filesystem::filesystem_error when it can't be read.
std::string sha256_of_file(const std::string& path);

// Where a model's file comes from when no path is configured for it.
struct ModelSource {
  const char* url;
  const char* sha256;
};

// The configured path as it stands; when it is absent or empty, the model's
// file downloaded into the per-user cache and verified.
std::string resolve_model_path(const std::optional<std::string>& configured_path, const ModelSource& source);

}  // namespace base
