#include "cli/options.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/whole_file.hpp"

namespace cli {
namespace {

std::size_t index_option(const std::string& value, const std::string& option) {
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
    throw UsageError(option + " takes a face index, a whole number from 0, not '" + value + "'");
  return std::stoul(value);
}

std::vector<face::FaceSwap> pairs_file(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  try {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxPairsFileBytes)
      throw UsageError("--pairs: '" + path + "' is over " + std::to_string(kMaxPairsFileBytes) + " bytes");
    bytes = base::read_regular_file(path);
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& failure) {
    throw UsageError("--pairs: " + std::string(failure.what()));
  }
  try {
    return face::pairs_from_json(nlohmann::json::parse(bytes.begin(), bytes.end()), "pairs");
  } catch (const nlohmann::json::parse_error& failure) {
    throw UsageError("--pairs: '" + path + "' is not valid JSON (" + failure.what() + ")");
  } catch (const std::invalid_argument& failure) {
    throw UsageError("--pairs: " + std::string(failure.what()));
  }
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine command;
  SwapOptions& options = command.options;
  std::optional<std::string> source_path, pairs_path, replace_text, reference_path;
  std::optional<std::size_t> source_index, reference_face;
  bool options_end = false;
  for (int at = 1; at < argc; ++at) {
    const std::string argument = argv[at];
    if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
      options.inputs.push_back(argument);
      continue;
    }
    if (argument == "--") {
      options_end = true;
      continue;
    }
    // "--option value" and "--option=value" alike.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = argument.substr(equals + 1);
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (at + 1 >= argc) throw UsageError(name + " needs a value");
      return argv[++at];
    };
    const auto flag = [&](bool& set) {
      if (inline_value) throw UsageError(name + " takes no value");
      set = true;
    };
    const auto action = [&](Action chosen) {
      if (inline_value) throw UsageError(name + " takes no value");
      if (command.action != Action::kSwap && command.action != chosen)
        throw UsageError("--check, --help and --version are each a run of their own");
      command.action = chosen;
    };
    if (name == "--face") {
      source_path = value();
    } else if (name == "--face-index") {
      source_index = index_option(value(), name);
    } else if (name == "--replace") {
      replace_text = value();
    } else if (name == "--reference") {
      reference_path = value();
    } else if (name == "--reference-face") {
      reference_face = index_option(value(), name);
    } else if (name == "--pairs") {
      pairs_path = value();
    } else if (name == "--output-dir") {
      options.output_dir = value();
      if (options.output_dir->empty()) throw UsageError("--output-dir needs a folder");
    } else if (name == "--models-dir") {
      options.models_dir = value();
      if (options.models_dir->empty()) throw UsageError("--models-dir needs a folder");
    } else if (name == "--recursive" || name == "-r") {
      flag(options.recursive);
    } else if (name == "--overwrite") {
      flag(options.overwrite);
    } else if (name == "--json") {
      flag(options.json);
    } else if (name == "--check") {
      action(Action::kCheck);
    } else if (name == "--help" || name == "-h") {
      action(Action::kHelp);
    } else if (name == "--version") {
      action(Action::kVersion);
    } else {
      throw UsageError("unknown option '" + argument + "'");
    }
  }
  if (command.action != Action::kSwap) return command;

  if (pairs_path) {
    if (source_path || source_index || replace_text || reference_path || reference_face)
      throw UsageError(
          "--pairs names every swap: it can't be given with --face, --face-index, --replace or --reference");
    options.swaps = pairs_file(*pairs_path);
    if (options.swaps.empty()) throw UsageError("--pairs: the list of pairs is empty");
  } else {
    if (!source_path || source_path->empty()) throw UsageError("--face names the image of the face to put in");
    face::FaceSwap swap{*source_path, source_index.value_or(0)};
    if (reference_face && !reference_path) throw UsageError("--reference-face needs --reference");
    if (reference_path) {
      if (replace_text) throw UsageError("--replace and --reference each say which faces change: give one");
      if (reference_path->empty()) throw UsageError("--reference names an image");
      swap.replace = {.kind = face::Replace::Kind::kReference,
                      .reference_path = *reference_path,
                      .reference_face = reference_face.value_or(0)};
    } else if (replace_text) {
      try {
        swap.replace = face::replace_from_text(*replace_text, "--replace");
      } catch (const std::invalid_argument& failure) {
        throw UsageError(failure.what());
      }
    }
    options.swaps.push_back(std::move(swap));
  }
  if (options.inputs.empty()) throw UsageError("no input: name image or video files or folders");
  return command;
}

std::string help_text() {
  return R"(usage: lumaris-swap --face FACE [--face-index N] [--replace WHICH | --reference IMAGE [--reference-face N]]
                    [--output-dir DIR] [--recursive] [--overwrite] [--json] [--models-dir DIR] INPUT...
       lumaris-swap --pairs PAIRS.json [options] INPUT...
       lumaris-swap --check | --help | --version

Swaps faces in image and video files and in the images and videos of folders, on the service's engine,
jobs and settings, without HTTP. Each output goes beside its input as <name>_output<ext>, in the input's
format (a video in its container, with its sound, timing and orientation kept).

Which face goes in, which faces change:
  --face FACE             the image of the face to put in
  --face-index N          which face of FACE, 0 the strongest (the default); see POST /faces
  --replace WHICH         which faces of each input change: matching (the default: the faces of the input's
                          strongest face's person), all, strongest, or indices strongest first such as 0,2
                          (for a video: person indices, as POST /faces lists a video's people)
  --reference IMAGE       change the faces that show the person of a face of IMAGE
  --reference-face N      which face of IMAGE, 0 the strongest (the default)
  --pairs PAIRS.json      several swaps made in their order on each output: a JSON list of
                          {"faceImage": path, "faceIndex": N, "replace": ...}, as POST /task's "pairs"

Inputs and outputs:
  INPUT...                image files (JPEG, PNG, WebP, TIFF, BMP), video files (MP4, MOV, M4V, MKV, WebM,
                          AVI: told by their content, as the service does) and folders of them; names
                          ending in _output are left out of folders; a file named directly is taken
                          whatever its name
  --recursive, -r         also the images and videos in the folders' subfolders
  --output-dir DIR        write the outputs into DIR instead, keeping the layout below each folder given
  --overwrite             replace existing outputs; without it an input whose output exists is skipped

Reporting:
  --json                  one JSON object per input on stdout: input, output (null when none), reason,
                          seconds, facesSwapped
                          Without it, one line per input on stdout; on a terminal a progress bar on stderr,
                          and a second one with the frames and frames per second of the video being swapped.

Models and checks:
  --models-dir DIR        the models folder (default: FACE_MODELS_DIR, else models beside the program);
                          every FACE_* setting of lumaris-server applies too
  --check                 load the four models, run each once and swap a generated image; exit 0 when all ran
  --help, -h              print this text
  --version               print the version

Exit status: 0 when every input was swapped, copied for want of a face to replace, or skipped; 1 when an input
failed, the models could not be loaded or the run was stopped (Ctrl-C, SIGTERM: the running inputs stop at their
next step, a video within a frame, and leave no file); 2 for a usage error.
)";
}

}  // namespace cli
