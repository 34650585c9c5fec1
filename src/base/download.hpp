#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/settings.hpp"

namespace base {

struct DownloadRequest {
  std::string url;                        // https://, http:// or file:// location of the file
  std::optional<std::string> path;        // cache folder; absent: the per-user cache. A leading "~" is the home folder
  std::optional<std::string> known_hash;  // "<sha256 hex>" or "<algorithm>:<hex>"; absent: no verification
  std::uint64_t max_bytes = 0;            // a longer file is refused before it is kept; 0: no bound
  bool progressbar = true;                // draw the progress bar on stderr
  UserFolders folders{};                  // the home folder of "~" and the per-user cache
};

// Returns the absolute path of the cached, verified file for request.url,
// downloading it first when it is missing or its digest differs. The log gets the
// download's start, every tenth of it and its end; a failure names the location.
std::string download(const DownloadRequest& request);

// The lower-case hexadecimal SHA-256 digest of a file, read in blocks of 64 KiB;
// throws std::filesystem::filesystem_error when it can't be read.
std::string sha256_of_file(const std::string& path);

}  // namespace base
