#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "pelora/runtime.hpp"

namespace pelora::runtime {
namespace {

// The providers the runtime reported placing nodes on while it created a session,
// by the session's log id, until the session's creator takes them.
class PlacementReports {
 public:
  void record(const std::string& log_id, std::string provider) {
    std::lock_guard lock(_mutex);
    auto& providers = _providers[log_id];
    if (std::find(providers.begin(), providers.end(), provider) == providers.end()) providers.push_back(provider);
  }
  std::vector<std::string> take(const std::string& log_id) {
    std::lock_guard lock(_mutex);
    const auto entry = _providers.find(log_id);
    if (entry == _providers.end()) return {};
    auto providers = std::move(entry->second);
    _providers.erase(entry);
    return providers;
  }

 private:
  std::mutex _mutex;
  std::map<std::string, std::vector<std::string>> _providers;
};

PlacementReports& placement_reports() {
  static auto* const reports = new PlacementReports;
  return *reports;
}

// The errors the runtime logs on this thread while a collector is active: it logs
// the cause of a provider that fails to load (a missing library) only there.
thread_local std::vector<std::string>* runtime_errors_on_this_thread = nullptr;

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

}  // namespace

RuntimeErrorCollector::RuntimeErrorCollector() : _previous(std::exchange(runtime_errors_on_this_thread, &_errors)) {}

RuntimeErrorCollector::~RuntimeErrorCollector() { runtime_errors_on_this_thread = _previous; }

std::string_view plain_message(std::string_view message) {
  if (const auto status = message.find("[ONNXRuntimeError]"); status != std::string_view::npos) {
    if (const auto text = message.rfind(" : "); text != std::string_view::npos && text > status) {
      message.remove_prefix(text + 3);
    }
  }
  return message;
}

void ORT_API_CALL receive_runtime_message(void*, OrtLoggingLevel severity, const char* category, const char* log_id,
                                          const char*, const char* message) {
  const std::string_view text = without_trailing_blanks(message);
  constexpr std::string_view kPlacedOn = "placed on [";
  if (const auto placed = text.find(kPlacedOn);
      placed != std::string_view::npos && std::string_view(log_id).starts_with(kSessionLogPrefix)) {
    const auto name = placed + kPlacedOn.size();
    if (const auto close = text.find(']', name); close != std::string_view::npos) {
      placement_reports().record(log_id, std::string(text.substr(name, close - name)));
    }
    return;
  }
  if (severity < ORT_LOGGING_LEVEL_ERROR) return;
  std::fprintf(stderr, "[%s:%s:%s] %.*s\n", severity == ORT_LOGGING_LEVEL_FATAL ? "F" : "E", category, log_id,
               static_cast<int>(text.size()), text.data());
  base::log().error("ONNX Runtime: {}", plain_message(text));
  if (runtime_errors_on_this_thread != nullptr) runtime_errors_on_this_thread->emplace_back(plain_message(text));
}

std::vector<std::string> take_placement(const std::string& log_id) { return placement_reports().take(log_id); }

std::string provider_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
  return text + "]";
}
}  // namespace pelora::runtime
