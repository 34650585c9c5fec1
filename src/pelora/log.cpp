#include "pelora/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <system_error>
#include <vector>

#include "async_tasks/typing.hpp"

namespace pelora {
namespace {

std::shared_ptr<spdlog::logger>& process_logger() {
  static auto logger = std::make_shared<spdlog::logger>("lumaris", std::make_shared<spdlog::sinks::null_sink_mt>());
  return logger;
}

spdlog::level::level_enum level_setting() {
  const char* text = std::getenv("FACE_LOG_LEVEL");
  if (text == nullptr || *text == '\0') return spdlog::level::info;
  const std::string name(text);
  // spdlog spells warning "warning" as "warn" and critical as "critical".
  if (name == "warning") return spdlog::level::warn;
  const auto level = spdlog::level::from_str(name);
  // from_str answers "off" for names it does not know; only "off" itself means off.
  return level == spdlog::level::off && name != "off" ? spdlog::level::info : level;
}

// The message of one failure and, when it carries a nested one, that failure.
std::pair<std::string, std::exception_ptr> unwrap(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const async_tasks::AsyncTaskCanceledException&) {
    return {"the task was cancelled", nullptr};
  } catch (const async_tasks::AsyncTaskTimeoutException&) {
    return {"the task timed out", nullptr};
  } catch (const async_tasks::BaseTaskException& stop) {
    return {std::string("the task was stopped (") + stop.what() + ")", nullptr};
  } catch (const std::exception& error) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    return {error.what(), nested != nullptr ? nested->nested_ptr() : nullptr};
  } catch (...) {
    return {"an unknown failure", nullptr};
  }
}

}  // namespace

spdlog::logger& log() { return *process_logger(); }

std::filesystem::path log_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && std::filesystem::path(state).is_absolute()) return std::filesystem::path(state) / "lumaris";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "state" / "lumaris";
}

std::string start_service_log() {
  std::vector<spdlog::sink_ptr> sinks;
  std::string problem;
  try {
    std::filesystem::create_directories(log_folder());
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((log_folder() / kLogFileName).string(),
                                                                           kLogFileBytes, kLogFiles - 1));
  } catch (const std::exception& error) {
    problem = "can't log into '" + log_folder().string() + "': " + error.what();
  }
  if (::isatty(STDERR_FILENO)) sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  auto logger = std::make_shared<spdlog::logger>("lumaris", sinks.begin(), sinks.end());
  logger->set_level(level_setting());
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-5l%$ %v");
  logger->flush_on(spdlog::level::info);
  process_logger() = logger;
  return problem;
}

std::string reason_of(std::exception_ptr failure) { return failure ? unwrap(failure).first : std::string(); }

std::string describe_failure(std::exception_ptr failure) {
  std::string chain;
  for (auto next = failure; next;) {
    auto [message, nested] = unwrap(next);
    chain += (chain.empty() ? "" : "; caused by: ") + message;
    next = nested;
  }
  return chain;
}

}  // namespace pelora
