#include "base/settings.hpp"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace base {
namespace {

// The text without the white space around it, or nothing when that leaves it empty.
std::optional<std::string> without_blanks(const std::string& text) {
  const std::string_view kept = trimmed(text, kWhiteSpace);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

bool is_decimal_number(const std::string& text) {
  // strtod also reads hexadecimal numbers, which the float rule does not accept.
  std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return !(text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X'));
}

}  // namespace

long long parse_integer(const std::string& text, long long value) {
  const auto number = without_blanks(text);
  if (!number) return value;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(number->c_str(), &end, 10);
  if (errno != 0 || end != number->c_str() + number->size()) return value;
  return parsed;
}

double parse_decimal(const std::string& text, double value) {
  const auto number = without_blanks(text);
  if (!number || !is_decimal_number(*number)) return value;
  char* end = nullptr;
  const double parsed = std::strtod(number->c_str(), &end);
  if (end != number->c_str() + number->size()) return value;
  return parsed;
}

std::vector<std::string> split_text(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    pieces.push_back(text.substr(start, at - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string home_folder(const UserFolders& folders) {
  if (!folders.home.empty()) return folders.home;
#ifdef _WIN32
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile != nullptr && *profile != 0) {
    return utf8_of(std::filesystem::path(profile));
  }
#else
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
#endif
  return {};
}

std::optional<std::string> process_environment(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

std::string setting_help_line(const char* variable, const char* description, const char* default_text) {
  char line[512];
  std::snprintf(line, sizeof line, "  %-28s %s [default: %s]\n", variable, description, default_text);
  return line;
}

}  // namespace base
