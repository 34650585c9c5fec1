#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "app/application.hpp"
#include "app/settings.hpp"
#include "base/settings.hpp"

namespace app {

// Where uploads go and how much they may take.
struct UploadSettings {
  std::filesystem::path folder;
  std::uint64_t max_bytes = std::uint64_t{2048} << 20;      // per upload
  std::uint64_t budget_bytes = std::uint64_t{10240} << 20;  // the folder's files together
  std::chrono::seconds kept_for{std::chrono::hours(24)};    // older uploads are removed
};

// The upload settings from the service's: FACE_UPLOADS_DIR, else
// $XDG_DATA_HOME/lumaris/uploads (~/.local/share/... when that is not an absolute path).
UploadSettings upload_settings(const ServerSettings& server, const base::UserFolders& folders);

// POST /uploads: the body, an image or a video, streamed into the uploads
// folder under the SHA-256 of its bytes and the extension of its type, so the
// same file sent twice is stored once. 201 {"path": "<full path>"}. An upload
// that breaks off, or can't be written (a full disk), leaves no file. The
// folder keeps within its budget, the oldest files going first, and loses
// files older than `kept_for`; only the files that this names are touched.
class Uploads {
 public:
  // Uploads that may arrive at once; one more is answered 503.
  static constexpr std::size_t kMostAtOnce = 16;

  explicit Uploads(UploadSettings settings) : _settings(std::move(settings)) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  std::variant<std::unique_ptr<BodySink>, Reply> receive(const Request& request);

  // The media types an upload is named by; another image/*, video/* or
  // application/octet-stream is named by its first bytes.
  static std::vector<std::string> named_types();

  const UploadSettings& settings() const { return _settings; }

 private:
  class Upload;

  // Removes what is too old, then the oldest files while the folder holds more than the budget; never `kept`.
  void prune(const std::filesystem::path& kept) const;

  UploadSettings _settings;
  std::atomic<std::size_t> _at_once = 0;
};

}  // namespace app
