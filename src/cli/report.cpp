#include "cli/report.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace cli {
namespace {

std::string minutes_and_seconds(double seconds) {
  const long long whole = static_cast<long long>(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  return text;
}

}  // namespace

Report::Report(std::FILE* output, std::FILE* errors, bool json, bool bar, std::size_t total)
    : _output(output), _errors(errors), _json(json), _bar(bar), _total(total) {}

void Report::started() {
  std::lock_guard lock(_mutex);
  draw_bar();
}

void Report::finished(const Input& input, const InputOutcome& outcome) {
  std::lock_guard lock(_mutex);
  ++_done;
  using Kind = InputOutcome::Kind;
  switch (outcome.kind) {
    case Kind::kSwapped:
      ++_swapped;
      break;
    case Kind::kNoFace:
      ++_no_face;
      break;
    case Kind::kSkipped:
      ++_skipped;
      break;
    case Kind::kFailed:
      ++_failed;
      break;
    case Kind::kStopped:
      ++_stopped;
      break;
  }
  clear_bar();
  if (_json) {
    const nlohmann::ordered_json line = {
        {"input", input.path},
        {"output", outcome.output_path ? nlohmann::ordered_json(*outcome.output_path) : nullptr},
        {"reason", outcome.reason},
        {"seconds", std::round(outcome.seconds * 1000) / 1000},
        {"facesSwapped", outcome.faces_swapped}};
    std::fprintf(_output, "%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  } else {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", outcome.seconds);
    const std::string faces = std::to_string(outcome.faces_swapped) + (outcome.faces_swapped == 1 ? " face" : " faces");
    switch (outcome.kind) {
      case Kind::kSwapped:
        std::fprintf(_output, "swapped  %s -> %s (%s, %s)\n", input.path.c_str(), outcome.output_path->c_str(),
                     faces.c_str(), seconds);
        break;
      case Kind::kNoFace:
        std::fprintf(_output, "no face  %s -> %s (%s, copied unchanged, %s)\n", input.path.c_str(),
                     outcome.output_path->c_str(), outcome.reason.c_str(), seconds);
        break;
      case Kind::kSkipped:
        std::fprintf(_output, "skipped  %s: %s\n", input.path.c_str(), outcome.reason.c_str());
        break;
      case Kind::kFailed:
        std::fprintf(_output, "failed   %s: %s\n", input.path.c_str(), outcome.reason.c_str());
        break;
      case Kind::kStopped:
        std::fprintf(_output, "stopped  %s: %s\n", input.path.c_str(), outcome.reason.c_str());
        break;
    }
  }
  std::fflush(_output);
  draw_bar();
}

void Report::summary(bool stopped) {
  std::lock_guard lock(_mutex);
  clear_bar();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
  std::string line = std::to_string(_swapped) + " swapped, " + std::to_string(_no_face) + " without a face, " +
                     std::to_string(_skipped) + " skipped, " + std::to_string(_failed) + " failed";
  if (stopped) {
    line += "; stopped with " + std::to_string(_total - _done + _stopped) + " of " + std::to_string(_total) +
            " inputs not done";
  }
  std::fprintf(_errors, "lumaris-swap: %s in %s\n", line.c_str(), minutes_and_seconds(seconds).c_str());
  std::fflush(_errors);
}

// "[#########.........]  12/100 files, 0:41 left": the time left from the mean time per file so far.
void Report::draw_bar() {
  if (!_bar) return;
  constexpr std::size_t kWidth = 30;
  const std::size_t filled = _total == 0 ? kWidth : _done * kWidth / _total;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
  std::string left = "--:-- left";
  if (_done > 0) left = minutes_and_seconds(elapsed / static_cast<double>(_done) * (_total - _done)) + " left";
  std::fprintf(_errors, "\r\033[K[%s] %zu/%zu files, %s", bar.c_str(), _done, _total, left.c_str());
  std::fflush(_errors);
}

void Report::clear_bar() {
  if (!_bar) return;
  std::fprintf(_errors, "\r\033[K");
}

}  // namespace cli
