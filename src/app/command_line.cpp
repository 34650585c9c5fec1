#include "app/command_line.hpp"

#include <iostream>
#include <string_view>

#include "app/self_check.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "pelora/models.hpp"

namespace app {

std::string version_text() { return std::string(LUMARIS_VERSION) + " (git " + LUMARIS_GIT_REVISION + ")"; }

std::string help_text(const ServiceSettings& settings) {
  std::string text =
      "usage: lumaris-server [--check | --version | --help]\n"
      "\n"
      "Serves face swaps over HTTP until the process is ended.\n"
      "  --check    load the four models, run each once and one whole swap on a generated\n"
      "             image, report files, digests, providers and times; exit 0 when all ran\n"
      "  --version  print the version and exit\n"
      "  --help     print this text and exit\n"
      "\n"
      "Settings (environment variables, read at start-up):\n";
  text += base::settings_help(settings_table());
  text += "\nModels folder: " + pelora::models_folder(settings.engine.models_folder) + "\n";
  text += "Log: " + base::utf8_of(base::log_folder(settings.log.folders) / base::kLogFileName) +
          " (rotating; also on stderr when it is a terminal)\n";
  return text;
}

std::optional<int> run_command_line(int argc, const char* const* argv, const ServiceSettings& settings) {
  if (argc <= 1) return std::nullopt;
  const std::string_view option = argv[1];
  const bool known = option == "--help" || option == "-h" || option == "--version" || option == "--check";
  if (!known || argc > 2) {
    std::cerr << "lumaris-server: unknown argument '" << argv[known ? 2 : 1] << "' (see lumaris-server --help)"
              << std::endl;
    return 2;
  }
  if (option == "--version") {
    std::cout << "lumaris-server " << version_text() << std::endl;
    return 0;
  }
  if (option == "--check") return run_self_check(std::cout, settings.engine, settings.jobs);
  std::cout << help_text(settings) << std::flush;
  return 0;
}

}  // namespace app
