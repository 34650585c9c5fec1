#include "app/uploads.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "base/whole_file.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// How many of the body's first bytes tell its format.
constexpr std::size_t kSniffedBytes = 64;

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"image/jpeg", ".jpg"},       {"image/png", ".png"},       {"image/webp", ".webp"},     {"image/tiff", ".tiff"},
    {"image/bmp", ".bmp"},        {"video/mp4", ".mp4"},       {"video/quicktime", ".mov"}, {"video/webm", ".webm"},
    {"video/x-matroska", ".mkv"}, {"video/x-msvideo", ".avi"}, {"video/avi", ".avi"},       {"video/x-m4v", ".m4v"},
};

// The extension of a media type this service takes; empty for one it does not know.
std::string extension_of_type(std::string_view type) {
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

// Names this folder's owner gave: "<64 hex digits><ext>" and "<64 hex digits>_output<ext>".
bool is_named_here(const std::string& name) {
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

// What failed, with the system's words for why; a full disk is 507.
Reply storage_failure(const std::system_error& failure) {
  const int error_number = failure.code().value();
#ifdef EDQUOT
  const bool full = error_number == ENOSPC || error_number == EDQUOT;
#else
  const bool full = error_number == ENOSPC;
#endif
  return refusal(full ? 507 : 500, "the upload could not be stored", failure.what());
}

}  // namespace

UploadSettings upload_settings(const ServerSettings& server, const base::UserFolders& folders) {
  UploadSettings settings;
  if (!server.uploads_folder.empty()) {
    settings.folder = fs::absolute(base::path_from_utf8(server.uploads_folder)).lexically_normal();
#ifdef _WIN32
  } else if (const fs::path local = base::local_app_data_folder(); !local.empty()) {
    settings.folder = local / "lumaris" / "uploads";
#endif
  } else if (fs::path(folders.data_home).is_absolute()) {
    settings.folder = base::path_from_utf8(folders.data_home) / "lumaris" / "uploads";
  } else {
    settings.folder =
        base::path_from_utf8(folders.home.empty() ? "." : folders.home) / ".local" / "share" / "lumaris" / "uploads";
  }
  if (server.max_upload_mib > 0) settings.max_bytes = static_cast<std::uint64_t>(server.max_upload_mib) << 20;
  if (server.uploads_budget_mib > 0) {
    settings.budget_bytes = static_cast<std::uint64_t>(server.uploads_budget_mib) << 20;
  }
  return settings;
}

// One upload on its way into the folder: a file of its own there, unnamed
// where the file system allows, flushed to disk and named once it is whole.
class Uploads::Upload : public BodySink {
 public:
  Upload(const Uploads& uploads, std::string type, std::atomic<std::size_t>& at_once)
      : _uploads(uploads), _type(std::move(type)), _at_once(at_once), _digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {}

  ~Upload() override { --_at_once; }

  // Absent when the file is open, else the answer.
  std::optional<Reply> open() {
    const fs::path& folder = _uploads._settings.folder;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
      return storage_failure(
          std::system_error(error, "the uploads folder '" + base::utf8_of(folder) + "' can't be made"));
    }
    if (!_digest || EVP_DigestInit_ex(_digest.get(), EVP_sha256(), nullptr) != 1) {
      return refusal(500, "the upload could not be stored", "no SHA-256 digest could be started");
    }
    try {
      // The name is the content's digest, known at the end.
      _file.emplace(base::utf8_of(folder / "upload"), base::WholeFileWriter::Temporary::unnamed_where_possible, 0644);
    } catch (const std::system_error& failure) {
      return storage_failure(failure);
    }
    return std::nullopt;
  }

  std::optional<Reply> write(std::string_view bytes) override {
    if (_head.size() < kSniffedBytes) _head.append(bytes.substr(0, kSniffedBytes - _head.size()));
    EVP_DigestUpdate(_digest.get(), bytes.data(), bytes.size());
    _size += bytes.size();
    if (_size > _uploads._settings.budget_bytes) return over_budget();
    try {
      _file->write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    } catch (const std::system_error& failure) {
      return storage_failure(failure);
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
    try {
      put_in_place(target);
    } catch (const std::system_error& failure) {
      return storage_failure(failure);
    }
    _uploads.prune(target);
    return {201, Json{{"path", base::utf8_of(target)}}};
  }

 private:
  Reply over_budget() const {
    return refusal(413, "the upload is too large",
                   "the upload is over the uploads folder's budget of " +
                       std::to_string(_uploads._settings.budget_bytes >> 20) + " MiB (FACE_UPLOADS_BUDGET_MB)");
  }

  // Names the file `target`; one with that name holds the same bytes already
  // and is only made newer, and this one goes.
  void put_in_place(const fs::path& target) {
    std::error_code error;
    if (fs::is_regular_file(target, error) && fs::file_size(target, error) == _size && !error) {
      fs::last_write_time(target, fs::file_time_type::clock::now(), error);
      _file.reset();
      return;
    }
    _file->commit_as(base::utf8_of(target));
  }

  const Uploads& _uploads;
  const std::string _type;
  std::atomic<std::size_t>& _at_once;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _digest;
  std::optional<base::WholeFileWriter> _file;
  std::string _head;
  std::uint64_t _size = 0;
};

std::vector<std::string> Uploads::named_types() {
  std::vector<std::string> types;
  for (const auto& [type, extension] : kTypes) types.emplace_back(type);
  return types;
}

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
    const std::string name = base::utf8_of(entry.path().filename());
    if (!is_named_here(name) || !entry.is_regular_file(error) || entry.path() == kept) continue;
    const auto modified = entry.last_write_time(error);
    if (error) continue;
    if (modified < oldest_kept) {
      fs::remove(entry.path(), error);
      continue;
    }
    entries.push_back({entry.path(), entry.file_size(error), modified});
  }
  std::uint64_t total = fs::file_size(kept, error);
  for (const Entry& entry : entries) total += entry.size;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
  for (const Entry& entry : entries) {
    if (total <= _settings.budget_bytes) break;
    if (fs::remove(entry.path, error)) total -= entry.size;
  }
  if (error)
    base::log().warn("the uploads folder '{}' could not be pruned: {}", base::utf8_of(_settings.folder),
                     error.message());
}

}  // namespace app
