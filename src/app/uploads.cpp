#include "app/uploads.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// How many of the body's first bytes tell its format.
constexpr std::size_t kSniffedBytes = 64;
constexpr char kTemporaryPrefix[] = ".lumaris-upload-";

// The extension of a media type this service takes; empty for one it does not know.
std::string extension_of_type(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"image/jpeg", ".jpg"},       {"image/png", ".png"},       {"image/webp", ".webp"},     {"image/tiff", ".tiff"},
      {"image/bmp", ".bmp"},        {"video/mp4", ".mp4"},       {"video/quicktime", ".mov"}, {"video/webm", ".webm"},
      {"video/x-matroska", ".mkv"}, {"video/x-msvideo", ".avi"}, {"video/avi", ".avi"},       {"video/x-m4v", ".m4v"},
  };
  for (const auto& [known, extension] : kTypes) {
    if (type == known) return std::string(extension);
  }
  return {};
}

// The extension of the format that the first bytes of a file show; empty for none this service takes.
std::string extension_of_bytes(std::string_view head) {
  const auto at = [&](std::size_t offset, std::string_view magic) {
    return head.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\xFF\xD8\xFF")) return ".jpg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return ".png";
  if (at(0, "RIFF") && at(8, "WEBP")) return ".webp";
  if (at(0, "RIFF") && at(8, "AVI ")) return ".avi";
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return ".tiff";
  if (at(0, "BM")) return ".bmp";
  if (at(4, "ftyp")) return at(8, "qt  ") ? ".mov" : ".mp4";
  if (at(0, "\x1A\x45\xDF\xA3")) return head.find("webm") != std::string_view::npos ? ".webm" : ".mkv";
  return {};
}

// The media type of a Content-Type header: lower-case, without parameters.
std::string media_type(const std::string& content_type) {
  return base::lower_case(base::trimmed(std::string_view(content_type).substr(0, content_type.find(';'))));
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t n = 0; n < size; ++n) {
    hex += kDigits[bytes[n] >> 4];
    hex += kDigits[bytes[n] & 0xF];
  }
  return hex;
}

// Names this folder's owner gave: "<64 hex digits><ext>", "<64 hex digits>_output<ext>" and its own temporaries.
bool is_named_here(const std::string& name) {
  if (name.starts_with(kTemporaryPrefix)) return true;
  if (name.size() < 65 || !std::all_of(name.begin(), name.begin() + 64,
                                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  std::string_view rest = std::string_view(name).substr(64);
  if (rest.starts_with("_output")) rest.remove_prefix(7);
  return rest.size() >= 2 && rest[0] == '.' && rest.find('/') == std::string_view::npos;
}

Reply refusal(int status, const std::string& error, const std::string& reason) {
  return {status, Json{{"error", error}}, reason};
}

Reply storage_failure(const std::string& what, int error_number) {
  const bool full = error_number == ENOSPC || error_number == EDQUOT;
  return refusal(full ? 507 : 500, "the upload could not be stored", what + ": " + std::strerror(error_number));
}

}  // namespace

UploadSettings upload_settings(const ServerSettings& server, const base::UserFolders& folders) {
  UploadSettings settings;
  if (!server.uploads_folder.empty()) {
    settings.folder = fs::absolute(server.uploads_folder).lexically_normal();
  } else if (fs::path(folders.data_home).is_absolute()) {
    settings.folder = fs::path(folders.data_home) / "lumaris" / "uploads";
  } else {
    settings.folder = fs::path(folders.home.empty() ? "." : folders.home) / ".local" / "share" / "lumaris" / "uploads";
  }
  if (server.max_upload_mib > 0) settings.max_bytes = static_cast<std::uint64_t>(server.max_upload_mib) << 20;
  if (server.uploads_budget_mib > 0) {
    settings.budget_bytes = static_cast<std::uint64_t>(server.uploads_budget_mib) << 20;
  }
  return settings;
}

// One upload on its way into the folder: an unnamed file (or, where the file
// system has none, a hidden named one) that gets its name once it is whole.
class Uploads::Upload : public BodySink {
 public:
  Upload(const Uploads& uploads, std::string type, std::atomic<std::size_t>& at_once)
      : _uploads(uploads), _type(std::move(type)), _at_once(at_once), _digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

  ~Upload() override {
    if (_fd >= 0) ::close(_fd);
    if (!_temporary.empty()) ::unlink(_temporary.c_str());
    --_at_once;
  }

  // Absent when the file is open, else the answer.
  std::optional<Reply> open() {
    const fs::path& folder = _uploads._settings.folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return storage_failure("the uploads folder '" + folder.string() + "' can't be made", error.value());
    if (!_digest || EVP_DigestInit_ex(_digest.get(), EVP_sha256(), nullptr) != 1) {
      return refusal(500, "the upload could not be stored", "no SHA-256 digest could be started");
    }
    _fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (_fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      std::random_device random;
      _temporary =
          (folder / (kTemporaryPrefix + std::to_string(random()) + std::to_string(random()) + ".tmp")).string();
      _fd = ::open(_temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (_fd < 0) _temporary.clear();
    }
    if (_fd < 0) return storage_failure("no file can be made in '" + folder.string() + "'", errno);
    return std::nullopt;
  }

  std::optional<Reply> write(std::string_view bytes) override {
    if (_head.size() < kSniffedBytes) _head.append(bytes.substr(0, kSniffedBytes - _head.size()));
    EVP_DigestUpdate(_digest.get(), bytes.data(), bytes.size());
    _size += bytes.size();
    if (_size > _uploads._settings.budget_bytes) return over_budget();
    while (!bytes.empty()) {
      const ssize_t written = ::write(_fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return storage_failure("the upload could not be written", errno);
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
  }

  Reply finish() override {
    std::string extension = extension_of_type(_type);
    if (extension.empty()) extension = extension_of_bytes(_head);
    if (extension.empty()) {
      return refusal(415, "not an image or a video",
                     "the upload is not an image or video that this service reads (its type: " + _type + ")");
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(_digest.get(), digest.data(), &digest_size) != 1) {
      return refusal(500, "the upload could not be stored", "its SHA-256 digest could not be finished");
    }
    const fs::path target = _uploads._settings.folder / (hex_of(digest.data(), digest_size) + extension);
    if (std::optional<Reply> failed = put_in_place(target)) return std::move(*failed);
    _uploads.prune(target);
    return {201, Json{{"path", target.string()}}};
  }

 private:
  Reply over_budget() const {
    return refusal(413, "the upload is too large",
                   "the upload is over the uploads folder's budget of " +
                       std::to_string(_uploads._settings.budget_bytes >> 20) + " MiB (FACE_UPLOADS_BUDGET_MB)");
  }

  // Names the file `target`; one with that name holds the same bytes already and is only made newer.
  std::optional<Reply> put_in_place(const fs::path& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        static_cast<std::uint64_t>(existing.st_size) == _size) {
      ::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);
      return std::nullopt;
    }
    ::unlink(target.c_str());  // another file under the name: not what its name says
    if (!_temporary.empty()) {
      if (::rename(_temporary.c_str(), target.c_str()) != 0)
        return storage_failure("the upload could not be named", errno);
      _temporary.clear();
      return std::nullopt;
    }
    const std::string descriptor = "/proc/self/fd/" + std::to_string(_fd);
    if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0 && errno != EEXIST) {
      return storage_failure("the upload could not be named", errno);
    }
    return std::nullopt;
  }

  const Uploads& _uploads;
  const std::string _type;
  std::atomic<std::size_t>& _at_once;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _digest;
  int _fd = -1;
  std::string _temporary;  // the hidden named file, while there is one
  std::string _head;
  std::uint64_t _size = 0;
};

std::variant<std::unique_ptr<BodySink>, Reply> Uploads::receive(const Request& request) {
  const std::string type = media_type(request.content_type);
  if (!type.starts_with("image/") && !type.starts_with("video/") && type != "application/octet-stream") {
    return refusal(415, "not an image or a video",
                   "an upload is sent as image/*, video/* or application/octet-stream, not \"" + type + "\"");
  }
  if (const std::string length = request.header("content-length"); !length.empty()) {
    std::uint64_t declared = 0;
    std::from_chars(length.data(), length.data() + length.size(), declared);
    if (declared > _settings.budget_bytes) {
      return refusal(413, "the upload is too large",
                     "the upload is over the uploads folder's budget of " +
                         std::to_string(_settings.budget_bytes >> 20) + " MiB (FACE_UPLOADS_BUDGET_MB)");
    }
  }
  if (++_at_once > kMostAtOnce) {
    --_at_once;
    return refusal(503, "too many uploads", std::to_string(kMostAtOnce) + " uploads arrive already");
  }
  auto upload = std::make_unique<Upload>(*this, type, _at_once);
  if (std::optional<Reply> failed = upload->open()) return std::move(*failed);
  return upload;
}

void Uploads::prune(const fs::path& kept) const {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    fs::file_time_type modified;
  };
  std::vector<Entry> entries;
  const auto oldest_kept = fs::file_time_type::clock::now() - _settings.kept_for;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(_settings.folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!is_named_here(name) || !entry.is_regular_file(error) || entry.path() == kept) continue;
    const auto modified = entry.last_write_time(error);
    if (error) continue;
    if (modified < oldest_kept) {
      fs::remove(entry.path(), error);
      continue;
    }
    if (!name.starts_with(kTemporaryPrefix)) entries.push_back({entry.path(), entry.file_size(error), modified});
  }
  std::uint64_t total = fs::file_size(kept, error);
  for (const Entry& entry : entries) total += entry.size;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (const Entry& entry : entries) {
    if (total <= _settings.budget_bytes) break;
    if (fs::remove(entry.path, error)) total -= entry.size;
  }
  if (error)
    base::log().warn("the uploads folder '{}' could not be pruned: {}", _settings.folder.string(), error.message());
}

}  // namespace app
