#include "base/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/platform.hpp"

namespace base {

namespace {

constexpr int kProgressBarColumns = 79;
constexpr int kRedrawsPerSecond = 10;

// Bytes in units of 1000 with three significant digits: "512B", "1.50kB", "12.3MB", "345GB".
std::string format_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"", "k", "M", "G", "T", "P", "E", "Z"};
  std::size_t unit = 0;
  while (std::abs(bytes) >= 999.5 && unit + 1 < std::size(kUnits)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0fB", bytes);
  } else {
    const char* format = bytes < 9.995 ? "%.2f%sB" : bytes < 99.95 ? "%.1f%sB" : "%.0f%sB";
    std::snprintf(text, sizeof text, format, bytes, kUnits[unit]);
  }
  return text;
}

// "0:07", "12:34", "1:02:03".
std::string format_duration(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, seconds) + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
  }
  return text;
}

std::string sizes(std::uint64_t received, std::uint64_t total) {
  return format_bytes(static_cast<double>(received)) + "/" +
         (total > 0 ? format_bytes(static_cast<double>(total)) : std::string("?"));
}

}  // namespace

ProgressBar::ProgressBar(bool enabled)
    : _enabled(enabled), _terminal(enabled && stderr_is_terminal()), _start(Clock::now()) {}

ProgressBar::~ProgressBar() {
  if (_terminal && !_last_line.empty() && !_finished) std::fputc('\n', stderr);
}

void ProgressBar::update(std::uint64_t received, std::uint64_t total) {
  if (!_enabled) return;
  const double fraction = total > 0 ? std::min(1.0, static_cast<double>(received) / static_cast<double>(total)) : 0;
  if (_terminal) {
    const auto now = Clock::now();
    if (!_last_line.empty() && now - _last_redraw < std::chrono::milliseconds(1000 / kRedrawsPerSecond)) return;
    _last_redraw = now;
    redraw(render(fraction, received, total, false));
    return;
  }
  // A step of 10 % of the length, or of 10 MB when the length is unknown.
  const std::uint64_t step = total > 0 ? static_cast<std::uint64_t>(fraction * 10) : received / 10'000'000;
  if (step <= _lines_written || (total > 0 && step >= 10)) return;
  _lines_written = step;
  write_line(fraction, received, total, false);
}

void ProgressBar::finish(std::uint64_t total) {
  if (!_enabled) return;
  _finished = true;
  if (!_terminal) {
    write_line(1.0, total, total, true);
    return;
  }
  redraw(render(1.0, total, total, true));
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

double ProgressBar::elapsed_seconds() const { return std::chrono::duration<double>(Clock::now() - _start).count(); }

std::string ProgressBar::speed(std::uint64_t received, std::uint64_t total, bool done) const {
  const double elapsed = elapsed_seconds();
  const double rate = elapsed > 0 ? static_cast<double>(received) / elapsed : 0;
  std::string text = (rate > 0 ? format_bytes(rate) : std::string("?B")) + "/s ";
  if (done) return text + "in " + format_duration(elapsed);
  if (total == 0 || rate <= 0) return text + "?:?? left";
  return text + format_duration(static_cast<double>(total - std::min(received, total)) / rate) + " left";
}

void ProgressBar::redraw(const std::string& line) {
  if (line == _last_line) return;
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
  _last_line = line;
}

void ProgressBar::write_line(double fraction, std::uint64_t received, std::uint64_t total, bool done) {
  std::fprintf(stderr, "%3d%% %s %s\n", static_cast<int>(fraction * 100), sizes(received, total).c_str(),
               speed(received, total, done).c_str());
  std::fflush(stderr);
}

std::string ProgressBar::render(double fraction, std::uint64_t received, std::uint64_t total, bool done) const {
  const std::string right = "| " + sizes(received, total) + " " + speed(received, total, done);
  char left[8];
  std::snprintf(left, sizeof left, "%3d%%|", static_cast<int>(fraction * 100));
  const int width = std::max(0, kProgressBarColumns - static_cast<int>(std::strlen(left) + right.size()));
  const int filled = static_cast<int>(fraction * width);
  std::string line = left + std::string(filled, '#') + std::string(width - filled, ' ') + right;
  line.resize(kProgressBarColumns, ' ');
  return line;
}

}  // namespace base
