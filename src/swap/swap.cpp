// lumaris-swap: swaps faces in image files and folders from a terminal or a
// script, on the service's engine, jobs and settings, without HTTP. Its main is
// where the program is put together: the environment is read once, through the
// service's settings table, and each object gets what it needs by constructor.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "app/command_line.hpp"
#include "app/self_check.hpp"
#include "app/settings.hpp"
#include "base/platform.hpp"
#include "base/settings.hpp"
#include "cli/inputs.hpp"
#include "cli/options.hpp"
#include "cli/report.hpp"
#include "cli/run.hpp"
#include "face/face.hpp"
#include "media/parallel_loops.hpp"

namespace {

constexpr int kUsageError = 2;

// Three inputs at a time: while one runs its models on every core, the others
// decode, encode and paste, which run on fewer. On the heavy test models, 1080p
// JPEGs with one face, 20 images on 2 cores took 6.6 s one at a time, 5.7 s two
// at a time and 4.4 s three at a time; four gained nothing more.
constexpr unsigned kInputsAtOnce = 3;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the stop signals to it.
  cli::StopSignals signals;
  cli::CommandLine command;
  try {
    command = cli::parse_command_line(argc, argv);
  } catch (const cli::UsageError& failure) {
    std::fprintf(stderr, "lumaris-swap: %s (see lumaris-swap --help)\n", failure.what());
    return kUsageError;
  }
  const cli::SwapOptions& options = command.options;
  app::ServiceSettings settings = app::read_service_settings(base::process_environment);
  if (options.models_dir)
    settings.engine.models_folder = base::utf8_of(std::filesystem::absolute(base::path_from_utf8(*options.models_dir)));

  switch (command.action) {
    case cli::Action::kHelp:
      std::cout << cli::help_text() << std::flush;
      return EXIT_SUCCESS;
    case cli::Action::kVersion:
      std::cout << "lumaris-swap " << app::version_text() << std::endl;
      return EXIT_SUCCESS;
    case cli::Action::kCheck:
      return app::run_self_check(std::cout, settings.engine, settings.jobs);
    case cli::Action::kSwap:
      break;
  }

  media::run_opencv_loops_on_all_cores();
  face::reuse_freed_frames();
  face::Jobs jobs(settings.engine, settings.jobs);
  const face::LoadOutcome loaded = jobs.prepare_models();
  if (!loaded.success) {
    std::fprintf(stderr, "lumaris-swap: the models could not be loaded: %s\n", loaded.failure_reason.c_str());
    return EXIT_FAILURE;
  }
  const std::vector<cli::Input> inputs = cli::collect_inputs(options.inputs, options.recursive, options.output_dir);
  cli::Report report(stdout, stderr, options.json, base::stderr_is_terminal(), inputs.size());
  const bool stopped = cli::run_swaps(jobs, options, inputs, report, signals, kInputsAtOnce);
  report.summary(stopped);
  return stopped || report.any_failed() ? EXIT_FAILURE : EXIT_SUCCESS;
}
