#pragma once

#include <optional>
#include <string>

#include "app/settings.hpp"

// The service's command line: with no argument it serves; --help, --version and
// --check print and exit instead.
namespace app {

// "0.1.0 (git 44abd98)": the project version and the revision it was built from
// ("unknown" outside a git checkout).
std::string version_text();

// The usage with every setting of the settings table and its default, and where
// the models and the log are under `settings`.
std::string help_text(const ServiceSettings& settings);

// Acts on the arguments under `settings` and gives the exit code, or absent when
// the service is to serve. An unknown argument prints a message to stderr and gives 2.
std::optional<int> run_command_line(int argc, const char* const* argv, const ServiceSettings& settings);

}  // namespace app
