#include "base/download.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/progress_bar.hpp"
#include "base/text.hpp"
#include "base/whole_file.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestBlockSize = 65536;
constexpr std::size_t kWritePieceSize = 1024;
constexpr std::size_t kMaxFileNameLength = 255;
constexpr std::size_t kKeptSegmentLength = 222;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kSilenceTimeoutSeconds = 30;
constexpr long kMaxRedirects = 30;

// ---- Digests -------------------------------------------------------------

struct Digest {
  std::string algorithm;  // "sha256" or "md5"
  std::string value;      // lower-case hexadecimal
};

const EVP_MD* message_digest(const std::string& algorithm) {
  if (algorithm == "sha256") return EVP_sha256();
  if (algorithm == "md5") return EVP_md5();
  throw std::invalid_argument("Unsupported hash algorithm '" + algorithm + "': use sha256 or md5");
}

// "<hex>" is a SHA-256 digest; "<algorithm>:<hex>" names its algorithm.
Digest parse_known_hash(const std::string& known_hash) {
  const auto colon = known_hash.find(':');
  Digest digest = colon == std::string::npos
                      ? Digest{"sha256", known_hash}
                      : Digest{lower_case(known_hash.substr(0, colon)), known_hash.substr(colon + 1)};
  message_digest(digest.algorithm);
  digest.value = lower_case(digest.value);
  return digest;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext new_digest_context(const std::string& algorithm) {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), message_digest(algorithm), nullptr) != 1) {
    throw std::runtime_error("Cannot start a " + algorithm + " digest");
  }
  return context;
}

std::string finish_hex_digest(EVP_MD_CTX* context) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context, bytes.data(), &size) != 1) throw std::runtime_error("Cannot finish a digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 0xF];
  }
  return hex;
}

std::string hex_digest_of_text(const std::string& algorithm, std::string_view text) {
  const auto context = new_digest_context(algorithm);
  EVP_DigestUpdate(context.get(), text.data(), text.size());
  return finish_hex_digest(context.get());
}

FILE* open_for_reading(const fs::path& file) {
#ifdef _WIN32
  return _wfopen(file.c_str(), L"rb");
#else
  return std::fopen(file.c_str(), "rb");
#endif
}

std::string hex_digest_of_file(const std::string& algorithm, const fs::path& file) {
  const std::unique_ptr<FILE, decltype(&std::fclose)> stream(open_for_reading(file), &std::fclose);
  if (!stream) throw fs::filesystem_error("Cannot read file", file, std::error_code(errno, std::generic_category()));
  const auto context = new_digest_context(algorithm);
  std::vector<char> block(kDigestBlockSize);
  while (const std::size_t count = std::fread(block.data(), 1, block.size(), stream.get())) {
    EVP_DigestUpdate(context.get(), block.data(), count);
  }
  if (std::ferror(stream.get())) {
    throw fs::filesystem_error("Cannot read file", file, std::error_code(EIO, std::generic_category()));
  }
  return finish_hex_digest(context.get());
}

// ---- Location and cache layout -------------------------------------------

// The scheme of a location, lower-cased; empty when the text has none.
std::string scheme_of(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  const bool valid = std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                                 [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
  return valid ? lower_case(url.substr(0, colon)) : "";
}

// The text after the last "/" of the location's path, without query or fragment.
std::string last_path_segment(const std::string& url) {
  std::string_view rest(url);
  if (const auto authority = rest.find("://"); authority != std::string_view::npos) {
    rest.remove_prefix(authority + 3);
    rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

std::string cache_file_name(const std::string& url) {
  const std::string prefix = hex_digest_of_text("md5", url) + "-";
  std::string segment = last_path_segment(url);
  if (prefix.size() + segment.size() > kMaxFileNameLength)
    segment = segment.substr(segment.size() - kKeptSegmentLength);
  return prefix + segment;
}

fs::path known_home_folder(const UserFolders& folders) {
  const std::string home = home_folder(folders);
  if (home.empty()) throw std::runtime_error("Cannot find the home folder: HOME is not set");
  return path_from_utf8(home);
}

fs::path expand_home(const std::string& path, const UserFolders& folders) {
  if (path == "~") return known_home_folder(folders);
  if (path.starts_with("~/")) return known_home_folder(folders) / path_from_utf8(path.substr(2));
#ifdef _WIN32
  if (path.starts_with("~\\")) return known_home_folder(folders) / path_from_utf8(path.substr(2));
#endif
  return path_from_utf8(path);
}

fs::path default_cache_folder(const UserFolders& folders) {
#ifdef _WIN32
  // The known folder for local application data, as pelora\\pelora\\Cache.
  if (const fs::path local = local_app_data_folder(); !local.empty()) return local / "pelora" / "pelora" / "Cache";
#endif
  if (!folders.cache_home.empty()) return path_from_utf8(folders.cache_home) / "pelora";
  return known_home_folder(folders) / ".cache" / "pelora";
}

// ---- Files ----------------------------------------------------------------

[[noreturn]] void throw_unwritable(const fs::path& folder, const std::string& cause) {
  throw fs::filesystem_error(
      "Cache folder '" + utf8_of(folder) + "' cannot be written (" + cause + "): no data files can be downloaded",
      folder, std::make_error_code(std::errc::permission_denied));
}

void ensure_writable_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder, error);
    if (error) throw_unwritable(folder, error.message());
    return;
  }
  try {
    // Never committed: it leaves nothing in the folder.
    const WholeFileWriter probe(utf8_of(folder / "probe"), WholeFileWriter::Temporary::unnamed_where_possible, 0600);
  } catch (const std::system_error& probe_error) {
    throw_unwritable(folder, probe_error.code().message());
  }
}

// ---- Transfer -------------------------------------------------------------

void initialise_curl() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (status != CURLE_OK) throw std::runtime_error(std::string("Cannot start libcurl: ") + curl_easy_strerror(status));
}

struct Transfer {
  CURL* handle;
  const std::string& url;
  WholeFileWriter* file;
  EVP_MD_CTX* digest;  // null when the download is not verified
  ProgressBar* progress;
  std::uint64_t max_bytes;  // 0: no bound
  std::uint64_t received = 0;
  std::uint64_t logged_tenths = 0;
  std::exception_ptr failure;

  std::uint64_t content_length() const {
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
  }
};

std::size_t receive_body(char* data, std::size_t, std::size_t size, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    const std::uint64_t total = transfer.content_length();
    // A location that serves more than the bound, or announces it, is cut off before it fills the disk.
    if (transfer.max_bytes > 0 && std::max(total, transfer.received + size) > transfer.max_bytes) {
      throw std::runtime_error("the location serves more than " + std::to_string(transfer.max_bytes) +
                               " bytes, more than the file can be");
    }
    for (std::size_t at = 0; at < size; at += kWritePieceSize) {
      const std::size_t piece = std::min(kWritePieceSize, size - at);
      const std::span piece_bytes(reinterpret_cast<const std::uint8_t*>(data) + at, piece);
      transfer.file->write(piece_bytes);
      if (transfer.digest != nullptr) EVP_DigestUpdate(transfer.digest, piece_bytes.data(), piece_bytes.size());
      transfer.received += piece;
      transfer.progress->update(transfer.received, total);
    }
    // Every tenth reached goes to the log once; the end has a line of its own.
    const std::uint64_t tenths = total > 0 ? std::min<std::uint64_t>(transfer.received * 10 / total, 10) : 0;
    if (tenths > transfer.logged_tenths && tenths < 10) {
      transfer.logged_tenths = tenths;
      log().info("downloading '{}': {}% ({} of {} bytes)", transfer.url, tenths * 10, transfer.received, total);
    }
    return size;
  } catch (...) {
    transfer.failure = std::current_exception();
    return 0;  // makes libcurl end the transfer
  }
}

// GETs url into file, following redirects, adds the bytes to digest (unless it is
// null) and gives their count; an HTTP error status, a network failure or more
// than max_bytes (unless it is 0) throws.
std::uint64_t fetch(const std::string& url, WholeFileWriter& file, EVP_MD_CTX* digest, std::uint64_t max_bytes,
                    bool progressbar) {
  initialise_curl();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) throw std::runtime_error("Cannot create a libcurl handle");
  ProgressBar progress(progressbar);
  Transfer transfer{handle.get(), url, &file, digest, &progress, max_bytes};
  std::array<char, CURL_ERROR_SIZE> error_text{};

  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,file");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kSilenceTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receive_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode status = curl_easy_perform(curl);
  if (transfer.failure) {
    try {
      std::rethrow_exception(transfer.failure);
    } catch (const std::exception& error) {
      throw std::runtime_error("Download of '" + url + "' failed: " + error.what());
    }
  }
  long response_code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response_code);
  if (status == CURLE_HTTP_RETURNED_ERROR || (status == CURLE_OK && response_code >= 400)) {
    throw std::runtime_error("HTTP error " + std::to_string(response_code) + " for url '" + url + "'");
  }
  if (status != CURLE_OK) {
    throw std::runtime_error("Download of '" + url +
                             "' failed: " + (error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(status)));
  }
  const std::uint64_t total = transfer.content_length();
  progress.finish(total > 0 ? total : transfer.received);
  return transfer.received;
}

}  // namespace

std::string download(const DownloadRequest& request) {
  const std::string scheme = scheme_of(request.url);
  if (scheme != "https" && scheme != "http" && scheme != "file") {
    throw std::invalid_argument("Unknown URL scheme '" + scheme + "' in '" + request.url +
                                "': use https, http or file");
  }
  const std::optional<Digest> expected =
      request.known_hash ? std::optional(parse_known_hash(*request.known_hash)) : std::nullopt;

  const fs::path folder = fs::weakly_canonical(
      fs::absolute(request.path ? expand_home(*request.path, request.folders) : default_cache_folder(request.folders)));
  const std::string file_name = cache_file_name(request.url);
  const fs::path target = folder / file_name;

  // A target that cannot even be looked at counts as missing: preparing the folder then reports why.
  std::error_code lookup_error;
  const bool exists = fs::exists(target, lookup_error);
  if (exists && (!expected || hex_digest_of_file(expected->algorithm, target) == expected->value)) {
    return utf8_of(target);
  }

  ensure_writable_folder(folder);
  // Where the log shows on stderr already, its lines stand for these there.
  const bool on_stderr = !log_shows_on_stderr(spdlog::level::info);
  if (on_stderr) {
    std::fprintf(stderr, "%s data from '%s' to file '%s'.\n", exists ? "Updating" : "Downloading", request.url.c_str(),
                 utf8_of(target).c_str());
    std::fflush(stderr);
  }
  log().info("{} '{}' into '{}'", exists ? "updating from" : "downloading", request.url, utf8_of(target));

  const auto started = std::chrono::steady_clock::now();
  // Private to the user, as the cache folder is; digested as it arrives.
  WholeFileWriter file(utf8_of(target), WholeFileWriter::Temporary::unnamed_where_possible, 0600);
  const DigestContext digest =
      expected ? new_digest_context(expected->algorithm) : DigestContext(nullptr, &EVP_MD_CTX_free);
  const std::uint64_t received =
      fetch(request.url, file, digest.get(), request.max_bytes, request.progressbar && on_stderr);
  if (expected) {
    const std::string obtained = finish_hex_digest(digest.get());
    if (obtained != expected->value) {
      throw std::invalid_argument(expected->algorithm + " digest of the file downloaded from '" + request.url +
                                  "' as '" + file_name + "' does not match the known digest: expected " +
                                  expected->value + ", obtained " + obtained + ". The download was deleted.");
    }
  }
  file.commit();
  log().info("{} '{}' into '{}': {} bytes in {:.1f} s", exists ? "updated" : "downloaded", request.url, utf8_of(target),
             received, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return utf8_of(target);
}

std::string sha256_of_file(const std::string& path) { return hex_digest_of_file("sha256", path_from_utf8(path)); }

}  // namespace base
