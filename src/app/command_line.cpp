#include "app/command_line.hpp"

#include <cstdio>
#include <iostream>
#include <string_view>

#include "app/self_check.hpp"
#include "base/log.hpp"
#include "pelora/models.hpp"

namespace app {
namespace {

struct SettingHelp {
  const char* name;
  const char* default_value;
  const char* meaning;
};

constexpr SettingHelp kSettings[] = {
    {"FACE_SERVER_HOST", "0.0.0.0", "address to listen on"},
    {"FACE_SERVER_PORT", "8023", "port to listen on"},
    {"FACE_MODELS_DIR", "models beside the program", "folder of the four model files that POST /prepare loads"},
    {"FACE_MODELS_URL", "(none: nothing is downloaded)",
     "https://, http:// or file:// base that serves <base>/<file name> for a model not in the folder"},
    {"FACE_DETECTOR_MODEL", "(none: the models folder)", "detector file used before POST /prepare"},
    {"FACE_EMBEDDER_MODEL", "(none: the models folder)", "embedder file used before POST /prepare"},
    {"FACE_SWAPPER_MODEL", "(none: the models folder)", "swapper file used before POST /prepare"},
    {"FACE_ENHANCER_MODEL", "(none: the models folder)", "enhancer file used before POST /prepare"},
    {"FACE_UPLOADS_DIR", "$XDG_DATA_HOME/lumaris/uploads", "folder that POST /uploads stores files in"},
    {"FACE_MAX_UPLOAD_MB", "2048", "largest upload, MiB"},
    {"FACE_UPLOADS_BUDGET_MB", "10240", "MiB the uploads folder may hold; the oldest uploads go first"},
    {"FACE_INFERENCE_PROVIDERS", "CPUExecutionProvider", "execution providers in order, comma-separated"},
    {"FACE_INFERENCE_THREADS", "one per usable CPU", "threads of each model's runs"},
    {"FACE_INFERENCE_SPINNING", "0", "1 lets those threads spin for work after a run"},
    {"FACE_SIMILARITY_THRESHOLD", "0.5", "cosine similarity above which a face is the reference's person"},
    {"FACE_DETECTOR_SIZE", "640x640", "size the detector sees, <width>x<height>"},
    {"FACE_DETECTOR_SCORE", "0.5", "minimum detection score"},
    {"FACE_MASK_BLUR", "0.3", "blur of the paste-back mask, fraction of the crop width"},
    {"FACE_MASK_PADDING", "0", "padding of the paste-back mask, percent of each side"},
    {"FACE_ENHANCER_BLEND", "60", "percent of the enhanced face in the result"},
    {"FACE_LOG_LEVEL", "info", "trace, debug, info, warning, error, critical or off"},
};

}  // namespace

std::string version_text() { return std::string(LUMARIS_VERSION) + " (git " + LUMARIS_GIT_REVISION + ")"; }

std::string help_text() {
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
  for (const auto& setting : kSettings) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-26s %s [default: %s]\n", setting.name, setting.meaning,
                  setting.default_value);
    text += line;
  }
  text += "\nModels folder: " + pelora::models_folder() + "\n";
  text += "Log: " + (base::log_folder() / base::kLogFileName).string() +
          " (rotating; also on stderr when it is a terminal)\n";
  return text;
}

std::optional<int> run_command_line(int argc, const char* const* argv) {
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
  if (option == "--check") return run_self_check(std::cout);
  std::cout << help_text() << std::flush;
  return 0;
}

}  // namespace app
