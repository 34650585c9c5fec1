#pragma once

#include <optional>
#include <string>

// The service's command line: with no argument it serves; --help, --version and
// --check print and exit instead.
namespace app {

// "0.1.0 (git 44abd98)": the project version and the revision it was built from
// ("unknown" outside a git checkout).
std::string version_text();

// The usage with every FACE_* setting and its default, and where the models and the log are.
std::string help_text();

// Acts on the arguments and gives the exit code, or absent when the service is to
// serve. An unknown argument prints a message to stderr and gives 2.
std::optional<int> run_command_line(int argc, const char* const* argv);

}  // namespace app
