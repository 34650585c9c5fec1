#include "base/log.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "base/platform.hpp"

namespace base {
namespace {

std::shared_ptr<spdlog::logger>& process_logger() {
  static auto logger = std::make_shared<spdlog::logger>("lumaris", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

// Whether the service log has its terminal sink on stderr.
bool& log_on_terminal() {
  static bool on_terminal = false;
  return on_terminal;
}

spdlog::level::level_enum level_of(const std::string& name) {
  if (name.empty()) return spdlog::level::info;
  // spdlog spells warning "warning" as "warn" and critical as "critical".
  if (name == "warning") return spdlog::level::warn;
  const auto level = spdlog::level::from_str(name);
  // from_str answers "off" for names it does not know; only "off" itself means off.
  return level == spdlog::level::off && name != "off" ? spdlog::level::info : level;
}

}  // namespace

spdlog::logger& log() { return *process_logger(); }

std::filesystem::path log_folder(const UserFolders& folders) {
#ifdef _WIN32
  if (const std::filesystem::path local = local_app_data_folder(); !local.empty()) return local / "lumaris" / "logs";
#endif
  if (std::filesystem::path(folders.state_home).is_absolute())
    return std::filesystem::path(folders.state_home) / "lumaris";
  return std::filesystem::path(folders.home.empty() ? "." : folders.home) / ".local" / "state" / "lumaris";
}

std::string start_service_log(const LogSettings& settings) {
  const std::filesystem::path folder = log_folder(settings.folders);
  std::vector<spdlog::sink_ptr> sinks;
  std::string problem;
  try {
    std::filesystem::create_directories(folder);
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(utf8_of(folder / kLogFileName),
                                                                           kLogFileBytes, kLogFiles - 1));
  } catch (const std::exception& error) {
    problem = "can't log into '" + utf8_of(folder) + "': " + error.what();
  }
  log_on_terminal() = stderr_is_terminal();
  if (log_on_terminal()) sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>("lumaris", sinks.begin(), sinks.end());
  logger->set_level(level_of(settings.level));
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-5l%$ %v");
  logger->flush_on(spdlog::level::info);
  process_logger() = logger;
  return problem;
}

bool log_shows_on_stderr(spdlog::level::level_enum level) { return log_on_terminal() && log().should_log(level); }

}  // namespace base
