#include "cli/report.hpp"

#include <algorithm>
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

// 30 characters, '#' for the share done; all dots while the total is unknown.
std::string bar_of(std::uint64_t done, std::uint64_t total) {
  constexpr std::uint64_t kWidth = 30;
  const std::uint64_t filled = total == 0 ? 0 : std::min(done, total) * kWidth / total;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  return bar;
}

}  // namespace

Report::Report(std::FILE* output, std::FILE* errors, bool json, bool bar, std::size_t total)
    : _output(output), _errors(errors), _json(json), _bar(bar), _total(total) {}

void Report::started() {
  std::lock_guard lock(_mutex);
  draw_bar();
}

void Report::video_started(const Input& input) {
  std::lock_guard lock(_mutex);
  const auto now = std::chrono::steady_clock::now();
  _video = CurrentVideo{input.path, 0, std::nullopt, now, now};
  draw_bar();
}

void Report::video_progress(std::uint64_t frames_done, std::optional<std::uint64_t> frames_total) {
  std::lock_guard lock(_mutex);
  if (!_video) return;
  const bool total_changed = _video->total != frames_total;
  _video->done = frames_done;
  _video->total = frames_total;
  // Called after every frame: the terminal is redrawn at most ten times a second.
  const auto now = std::chrono::steady_clock::now();
  if (!total_changed && now - _video->drawn < std::chrono::milliseconds(100)) return;
  _video->drawn = now;
  draw_bar();
}

void Report::finished(const Input& input, const InputOutcome& outcome) {
  std::lock_guard lock(_mutex);
  ++_done;
  if (_video && _video->path == input.path) _video.reset();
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

// "[#########.........] 12/100 files, 0:41 left": the time left from the mean time
// per file so far; below it, while a video is swapped, "[###...............]
// 120/480 frames, 14.2 frames/s  holiday/clip.mp4". The cursor stays on the first line.
void Report::draw_bar() {
  if (!_bar) return;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - _start).count();
  std::string left = "--:-- left";
  if (_done > 0) left = minutes_and_seconds(elapsed / static_cast<double>(_done) * (_total - _done)) + " left";
  std::fprintf(_errors, "\r\033[J[%s] %zu/%zu files, %s", bar_of(_done, _total).c_str(), _done, _total, left.c_str());
  if (_video) {
    const double seconds = std::chrono::duration<double>(now - _video->start).count();
    const double rate = seconds > 0 ? static_cast<double>(_video->done) / seconds : 0;
    const std::string frames = _video->total ? std::to_string(_video->done) + "/" + std::to_string(*_video->total)
                                             : std::to_string(_video->done);
    std::fprintf(_errors, "\n[%s] %s frames, %.1f frames/s  %s\033[1A\r",
                 bar_of(_video->done, _video->total.value_or(0)).c_str(), frames.c_str(), rate, _video->path.c_str());
  }
  std::fflush(_errors);
}

void Report::clear_bar() {
  if (!_bar) return;
  std::fprintf(_errors, "\r\033[J");
}

}  // namespace cli
