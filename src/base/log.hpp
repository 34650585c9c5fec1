#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <string>

#include "base/settings.hpp"

// The service's log. Library code writes to `log()`; until the service calls
// `start_service_log` at start-up (tests, tools) nothing is written anywhere.
namespace base {

// The process logger.
spdlog::logger& log();

// What the service log is: its level, an spdlog level name or "warning" (empty:
// info), and the user's folders, which place the log file.
struct LogSettings {
  std::string level;  // FACE_LOG_LEVEL
  UserFolders folders;
};

// The per-user folder the service logs into: $XDG_STATE_HOME/lumaris when that is
// an absolute path, else ~/.local/state/lumaris.
std::filesystem::path log_folder(const UserFolders& folders);

// Where the rotating log file goes within log_folder().
constexpr const char* kLogFileName = "lumaris.log";
constexpr std::size_t kLogFileBytes = std::size_t{2} << 20;  // per file
constexpr std::size_t kLogFiles = 3;                         // the current one and two older ones

// Sends log() to a size-capped rotating file in log_folder() and, when stderr is
// a terminal, to stderr as well, at the level the settings name (trace, debug,
// info, warning, error, critical, off; default info). A folder that can't be
// created leaves only the terminal; the returned text then says why (empty on success).
std::string start_service_log(const LogSettings& settings);

// Whether log() shows a record of `level` on stderr (started on a terminal, at a
// level that lets it through); a message that it shows needs no second print there.
bool log_shows_on_stderr(spdlog::level::level_enum level);

}  // namespace base
