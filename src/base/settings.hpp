#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Settings read from the environment: how a variable's text becomes a value, a
// table that names each setting once, and the folders of the user's files.
namespace base {

// The text as an integer (the whole text, blanks around it allowed), or `value`
// when it does not convert.
long long parse_integer(const std::string& text, long long value);
// The same for a decimal floating-point number; "inf" and "nan" are accepted.
double parse_decimal(const std::string& text, double value);
// The pieces of text between the separators; an empty text is one empty piece.
std::vector<std::string> split_text(const std::string& text, char separator);

// Where a user's files go: XDG_STATE_HOME, XDG_CACHE_HOME, HOME and XDG_DATA_HOME
// as the environment gives them; empty when unset.
struct UserFolders {
  std::string state_home;
  std::string cache_home;
  std::string home;
  std::string data_home;
};

// HOME, else the user's home in the password database; empty when neither is known.
std::string home_folder(const UserFolders& folders);

// One setting of a program: its environment variable, its default as a reader
// sees it, what it means, and how a set variable's text goes into the settings
// record. An unset variable leaves the record's default.
template <typename Record>
struct Setting {
  const char* variable;
  const char* default_text;
  const char* description;
  std::function<void(Record& record, const std::string& text)> read;
};

// A variable's text, or absent when it is unset.
using Environment = std::function<std::optional<std::string>(const char* variable)>;

// The process environment, as getenv gives it.
std::optional<std::string> process_environment(const char* variable);

// The record with every setting of the table that `environment` sets read into it.
template <typename Record>
Record read_settings(std::span<const Setting<Record>> table, const Environment& environment) {
  Record record;
  for (const Setting<Record>& setting : table) {
    if (const auto text = environment(setting.variable)) setting.read(record, *text);
  }
  return record;
}

// One line of help for a setting: "  <variable> <description> [default: <default>]",
// the descriptions aligned.
std::string setting_help_line(const char* variable, const char* description, const char* default_text);

// The help lines of every setting of the table, in its order.
template <typename Record>
std::string settings_help(std::span<const Setting<Record>> table) {
  std::string lines;
  for (const Setting<Record>& setting : table) {
    lines += setting_help_line(setting.variable, setting.description, setting.default_text);
  }
  return lines;
}

}  // namespace base
