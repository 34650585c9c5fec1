#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace base {

// The transfer's progress on stderr with its rate and the time left. On a terminal
// one line of 79 columns is redrawn in place with '\r' (at most ten times a
// second) and left on screen when done; elsewhere (a log file, a pipe) a line is
// written at every tenth of the length and one at the end.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  // A transfer that failed half-way still ends the line, so later messages start on their own.
  ~ProgressBar();

  // total is 0 when the size is unknown.
  void update(std::uint64_t received, std::uint64_t total);
  // Shows the transfer as complete at its full length and leaves the line on screen.
  void finish(std::uint64_t total);

 private:
  using Clock = std::chrono::steady_clock;

  double elapsed_seconds() const;
  // "1.20MB/s 0:05 left" while running, "1.20MB/s in 0:07" when done.
  std::string speed(std::uint64_t received, std::uint64_t total, bool done) const;
  void redraw(const std::string& line);
  void write_line(double fraction, std::uint64_t received, std::uint64_t total, bool done);
  std::string render(double fraction, std::uint64_t received, std::uint64_t total, bool done) const;

  bool _enabled;
  bool _terminal;
  bool _finished = false;
  Clock::time_point _start;
  Clock::time_point _last_redraw;
  std::uint64_t _lines_written = 0;
  std::string _last_line;
};

}  // namespace base
