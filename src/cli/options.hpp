#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "face/choice.hpp"

// lumaris-swap's command line: which face goes in, which faces change, which
// files, where the outputs go and how the run reports.
namespace cli {

struct SwapOptions {
  std::vector<face::FaceSwap> swaps;  // --face with --face-index and --replace, or --pairs
  std::vector<std::string> inputs;    // image files and folders
  std::optional<std::string> output_dir;
  bool recursive = false;
  bool overwrite = false;
  bool json = false;
  std::optional<std::string> models_dir;
};

enum class Action { kSwap, kCheck, kHelp, kVersion };

struct CommandLine {
  Action action = Action::kSwap;
  SwapOptions options;
};

// A command line that can't be run as written; the program exits with 2.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The longest --pairs file taken, as POST /task takes its body.
constexpr std::size_t kMaxPairsFileBytes = 102400;

// Reads the arguments after the program's name; throws UsageError. A --pairs
// file is read here, so that a bad one is a usage error before any model loads.
CommandLine parse_command_line(int argc, const char* const* argv);

// Every option with what it does.
std::string help_text();

}  // namespace cli
