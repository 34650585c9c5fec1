#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/inputs.hpp"

// What lumaris-swap prints while it runs: a line (or a JSON object) per input on
// stdout, and on a terminal a progress bar on stderr redrawn in place, with a
// second one below it for the video being swapped.
namespace cli {

// How one input ended.
struct InputOutcome {
  enum class Kind { kSwapped, kNoFace, kSkipped, kFailed, kStopped };
  Kind kind = Kind::kFailed;
  std::optional<std::string> output_path;
  std::string reason;
  double seconds = 0;
  std::size_t faces_swapped = 0;
};

class Report {
 public:
  // bar: draw the progress bar on `errors`; json: one JSON object per input on `output`.
  Report(std::FILE* output, std::FILE* errors, bool json, bool bar, std::size_t total);

  // An input starts: the bar shows from the first one on, before any has ended.
  void started();
  void finished(const Input& input, const InputOutcome& outcome);
  // The frames of the video being swapped (one at a time), as its job tells them.
  void video_started(const Input& input);
  void video_progress(std::uint64_t frames_done, std::optional<std::uint64_t> frames_total);
  // The closing lines on stderr: how many inputs ended which way, and the run's time.
  void summary(bool stopped);

  bool any_failed() const { return _failed > 0; }

 private:
  void draw_bar();
  void clear_bar();

  std::mutex _mutex;
  std::FILE* _output;
  std::FILE* _errors;
  bool _json;
  bool _bar;
  std::size_t _total;
  std::size_t _done = 0;
  std::size_t _swapped = 0, _no_face = 0, _skipped = 0, _failed = 0, _stopped = 0;
  std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
  struct CurrentVideo {
    std::string path;
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    std::chrono::steady_clock::time_point start, drawn;
  };
  std::optional<CurrentVideo> _video;
};

}  // namespace cli
