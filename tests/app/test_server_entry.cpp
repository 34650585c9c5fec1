// How the service binary starts: a taken or impossible port, a start without
// standard streams, and its command line (--help, --version, --check).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "test_models.hpp"
#include "testing/server_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kExitLimit{20};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

const std::vector<std::string> kAllModels{test_models::kDetectorFile, test_models::kEmbedderFile,
                                          test_models::kSwapperFile, test_models::kEnhancerFile};

// A models folder of its own for one test, removed at the end, holding links to
// the small test models named in `linked` (all four by default).
class ModelsFolder {
 public:
  explicit ModelsFolder(const std::vector<std::string>& linked = kAllModels) {
    path_ = fs::temp_directory_path() /
            ("lumaris_entry_models_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
    for (const auto& name : linked) fs::create_symlink(fs::path(LUMARIS_TEST_MODELS_DIR) / name, path_ / name);
  }
  ~ModelsFolder() { fs::remove_all(path_); }
  ModelsFolder(const ModelsFolder&) = delete;
  ModelsFolder& operator=(const ModelsFolder&) = delete;
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(ServerEntry, TakenPortEndsTheProcessWithOneLineOnStderr) {
  const auto occupant = test_support::listen_on_loopback();
  const int port = test_support::port_of(occupant);
  const auto report = test_support::ServerProcess::run_to_exit({.port = port}, std::chrono::seconds(20));
  EXPECT_GT(report.exit_code, 0) << "stderr: " << report.errors;
  EXPECT_NE(report.errors.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << "stderr: " << report.errors;
  EXPECT_EQ(std::count(report.errors.begin(), report.errors.end(), '\n'), 1) << "stderr: " << report.errors;
}

// Tests run side by side, so a port picked for one service can be another's by the
// time it starts: the harness must not take the other listener for its own.
TEST(ServerEntry, AServiceOnATakenPortIsNotTakenForTheListenerThere) {
  const auto occupant = test_support::listen_on_loopback();
  const int port = test_support::port_of(occupant);
  EXPECT_TRUE(test_support::listens_on(::getpid(), port)) << "the occupant is this process's own listener";
  EXPECT_FALSE(test_support::listens_on(::getpid(), test_support::free_loopback_port()));
  EXPECT_THROW(test_support::ServerProcess({.port = port}), std::runtime_error);
}

TEST(ServerEntry, StartsWithoutStdStreamsAndBindsThemToTheNullDevice) {
  const test_support::ServerProcess server({.without_std_streams = true});
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string link = "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd);
    char target[256] = {};
    const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, size > 0 ? size : 0), "/dev/null") << "descriptor " << fd;
  }
  const auto status = test_support::raw_exchange(server.port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status.body, R"({"status": "running"})");
}

TEST(ServerEntry, PortOutOfRangeEndsTheProcess) {
  for (const int port : {70000, -1}) {
    const auto report = test_support::ServerProcess::run_to_exit({.port = port}, std::chrono::seconds(20));
    EXPECT_GT(report.exit_code, 0) << "port " << port << ", stderr: " << report.errors;
    EXPECT_NE(report.errors.find("cannot listen"), std::string::npos) << "port " << port << ": " << report.errors;
  }
}

TEST(ServerEntry, CommandLineAnswersAndExitsWithoutEverListening) {
  const auto occupant = test_support::listen_on_loopback();
  const int port = test_support::port_of(occupant);
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int exit_code;
    std::string output_part;
    std::string error_part;
  } cases[] = {
      {"help", {"--help"}, 0, "usage: lumaris-server", ""},
      {"short help", {"-h"}, 0, "usage: lumaris-server", ""},
      {"version", {"--version"}, 0, "lumaris-server " LUMARIS_PROJECT_VERSION " (git ", ""},
      {"unknown option", {"--frob"}, 2, "", "unknown argument '--frob'"},
      {"plain word", {"serve"}, 2, "", "unknown argument 'serve'"},
      {"known option with more", {"--version", "extra"}, 2, "", "unknown argument 'extra'"},
  };
  for (const auto& c : cases) {
    // The port is taken: a binary that tried to listen would fail with "cannot listen" instead.
    const auto report = test_support::ServerProcess::run_to_exit({.port = port, .arguments = c.arguments}, kExitLimit);
    EXPECT_EQ(report.exit_code, c.exit_code) << "case " << c.name << ", stderr: " << report.errors;
    EXPECT_NE(report.output.find(c.output_part), std::string::npos)
        << "case " << c.name << ", stdout: " << report.output;
    EXPECT_NE(report.errors.find(c.error_part), std::string::npos)
        << "case " << c.name << ", stderr: " << report.errors;
    EXPECT_EQ(report.errors.find("cannot listen"), std::string::npos) << "case " << c.name << ": " << report.errors;
    if (c.exit_code == 0) {
      EXPECT_EQ(report.errors, "") << "case " << c.name;
    }
  }
}

TEST(ServerEntry, HelpListsEverySettingWithItsDefaultAndWhereModelsAndLogAre) {
  const ModelsFolder models(std::vector<std::string>{});
  const auto state = fs::temp_directory_path() / ("lumaris_entry_state_" + std::to_string(::getpid()));
  const auto report = test_support::ServerProcess::run_to_exit(
      {.environment = {{"FACE_MODELS_DIR", models.path()}, {"XDG_STATE_HOME", state.string()}},
       .arguments = {"--help"}},
      kExitLimit);
  ASSERT_EQ(report.exit_code, 0) << report.errors;
  const std::pair<const char*, const char*> settings[] = {
      {"FACE_SERVER_HOST", "0.0.0.0"},
      {"FACE_SERVER_PORT", "8023"},
      {"FACE_MODELS_DIR", "models"},
      {"FACE_MODELS_URL", "nothing is downloaded"},
      {"FACE_DETECTOR_MODEL", "the models folder"},
      {"FACE_EMBEDDER_MODEL", "the models folder"},
      {"FACE_SWAPPER_MODEL", "the models folder"},
      {"FACE_ENHANCER_MODEL", "the models folder"},
      {"FACE_INFERENCE_PROVIDERS", "CPUExecutionProvider"},
      {"FACE_INFERENCE_THREADS", "CPU"},
      {"FACE_INFERENCE_SPINNING", "0"},
      {"FACE_SIMILARITY_THRESHOLD", "0.5"},
      {"FACE_DETECTOR_SIZE", "640x640"},
      {"FACE_DETECTOR_SCORE", "0.5"},
      {"FACE_MASK_BLUR", "0.3"},
      {"FACE_MASK_PADDING", "0"},
      {"FACE_ENHANCER_BLEND", "60"},
      {"FACE_LOG_LEVEL", "info"},
  };
  for (const auto& [name, default_value] : settings) {
    const auto line_start = report.output.find(std::string("  ") + name + " ");
    ASSERT_NE(line_start, std::string::npos) << "setting " << name << " in: " << report.output;
    const std::string line = report.output.substr(line_start, report.output.find('\n', line_start) - line_start);
    EXPECT_NE(line.find(std::string("[default: ")), std::string::npos) << "setting " << name << ": " << line;
    EXPECT_NE(line.find(default_value), std::string::npos) << "setting " << name << ": " << line;
  }
  EXPECT_NE(report.output.find("Models folder: " + models.path() + "\n"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("Log: " + (state / "lumaris" / "lumaris.log").string()), std::string::npos)
      << report.output;
}

TEST(ServerEntry, HelpListsTheSettingsTableRowByRow) {
  const auto report = test_support::ServerProcess::run_to_exit({.arguments = {"--help"}}, kExitLimit);
  ASSERT_EQ(report.exit_code, 0) << report.errors;
  std::vector<std::string> listed;
  for (std::size_t start = 0; start < report.output.size();) {
    const std::size_t end = std::min(report.output.find('\n', start), report.output.size());
    const std::string line = report.output.substr(start, end - start);
    if (line.starts_with("  FACE_") || line.starts_with("  XDG_")) listed.push_back(line);
    start = end + 1;
  }
  const auto table = app::settings_table();
  ASSERT_EQ(listed.size(), table.size()) << report.output;
  for (std::size_t row = 0; row < table.size(); ++row) {
    const std::string& line = listed[row];
    EXPECT_TRUE(line.starts_with(std::string("  ") + table[row].variable + " ")) << "row " << row << ": " << line;
    EXPECT_NE(line.find(table[row].description), std::string::npos) << "row " << row << ": " << line;
    EXPECT_TRUE(line.ends_with(std::string("[default: ") + table[row].default_text + "]"))
        << "row " << row << ": " << line;
  }
}

TEST(ServerEntry, CheckRunsEveryTestModelAndOneSwap) {
  const ModelsFolder models;
  const auto report = test_support::ServerProcess::run_to_exit(
      {.environment = {{"FACE_MODELS_DIR", models.path()}}, .arguments = {"--check"}}, kExitLimit);
  EXPECT_EQ(report.exit_code, 0) << report.output << report.errors;
  for (const char* name : {test_models::kDetectorFile, test_models::kEmbedderFile, test_models::kSwapperFile,
                           test_models::kEnhancerFile}) {
    const std::string path = (fs::path(models.path()) / name).string();
    EXPECT_NE(report.output.find("  path:      " + path + "\n"), std::string::npos) << "model " << name;
    EXPECT_NE(report.output.find("  size:      " + std::to_string(fs::file_size(path)) + " bytes\n"), std::string::npos)
        << "model " << name << ": " << report.output;
  }
  // The small models are not the released files: each digest is a warning, not a failure.
  EXPECT_EQ(count_of(report.output, "  WARNING:   the release's digest is "), 4u) << report.output;
  EXPECT_EQ(count_of(report.output, "  provider:  CPUExecutionProvider\n"), 4u) << report.output;
  EXPECT_EQ(count_of(report.output, "  load:      "), 4u) << report.output;
  EXPECT_EQ(count_of(report.output, "  first run: "), 4u) << report.output;
  EXPECT_NE(report.output.find("whole swap: "), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("a face found"), std::string::npos) << "the test detector sees the mark";
  EXPECT_EQ(report.output.find(" 0 samples changed"), std::string::npos) << "the swap changed the image";
  EXPECT_NE(report.output.find("check passed"), std::string::npos) << report.output;
  EXPECT_EQ(report.output.find("FAILED"), std::string::npos) << report.output;
}

TEST(ServerEntry, CheckFailsNamingTheMissingFilesAndStillChecksTheOthers) {
  const struct {
    const char* name;
    std::vector<std::string> present;
    std::vector<std::string> missing;
  } cases[] = {
      {"empty folder", {}, kAllModels},
      {"no embedder",
       {test_models::kDetectorFile, test_models::kSwapperFile, test_models::kEnhancerFile},
       {test_models::kEmbedderFile}},
  };
  for (const auto& c : cases) {
    const ModelsFolder models(c.present);
    const std::string hint =
        "put the four files in " + models.path() + ", or set FACE_MODELS_URL to a location that serves them";
    const auto report = test_support::ServerProcess::run_to_exit(
        {.environment = {{"FACE_MODELS_DIR", models.path()}}, .arguments = {"--check"}}, kExitLimit);
    EXPECT_EQ(report.exit_code, 1) << "case " << c.name << ": " << report.output << report.errors;
    for (const auto& name : c.missing) {
      const std::string path = (fs::path(models.path()) / name).string();
      EXPECT_NE(report.output.find("  FAILED:    model file '" + path + "' does not exist: " + hint + "\n"),
                std::string::npos)
          << "case " << c.name << ", model " << name << ": " << report.output;
    }
    EXPECT_EQ(count_of(report.output, "  FAILED:    "), c.missing.size()) << "case " << c.name << ": " << report.output;
    EXPECT_EQ(count_of(report.output, "  first run: "), c.present.size())
        << "case " << c.name << ": the models that are there still run: " << report.output;
    const std::string first_missing = (fs::path(models.path()) / c.missing.front()).string();
    EXPECT_NE(report.output.find("check failed: " + c.missing.front() + ": model file '" + first_missing +
                                 "' does not exist: " + hint + "\n"),
              std::string::npos)
        << "case " << c.name << ": " << report.output;
    EXPECT_EQ(report.output.find("whole swap"), std::string::npos) << "case " << c.name << ": no swap without a model";
  }
}

// A provider asked for before the CPU one that a model did not run on makes the
// check end with 3, naming it and why once; one after it is only a preference.
TEST(ServerEntry, CheckPrintsARequestedProviderThatFellBackWithItsCause) {
  const ModelsFolder models;
  const std::string cause = "execution provider NoSuchExecutionProvider is not available in this runtime";
  const struct {
    const char* providers;
    int exit_code;
    std::vector<std::string> not_used;  // the providers the closing lines name
  } cases[] = {
      {"NoSuchExecutionProvider,CPUExecutionProvider", 3, {"NoSuchExecutionProvider"}},
      {"NoSuchExecutionProvider,CUDAExecutionProvider,CPUExecutionProvider",
       3,
       {"NoSuchExecutionProvider", "CUDAExecutionProvider"}},
      {"CPUExecutionProvider,NoSuchExecutionProvider", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.providers);
    const auto report = test_support::ServerProcess::run_to_exit(
        {.environment = {{"FACE_MODELS_DIR", models.path()}, {"FACE_INFERENCE_PROVIDERS", c.providers}},
         .arguments = {"--check"}},
        kExitLimit);
    EXPECT_EQ(report.exit_code, c.exit_code) << report.output << report.errors;
    EXPECT_EQ(count_of(report.output, "  provider:  CPUExecutionProvider\n"), 4u) << report.output;
    const std::string requested = std::string(c.providers);
    std::string listed;
    for (std::size_t at = 0; at < requested.size(); at = requested.find(',', at) + 1) {
      listed += (listed.empty() ? "" : ", ") + requested.substr(at, requested.find(',', at) - at);
      if (requested.find(',', at) == std::string::npos) break;
    }
    EXPECT_EQ(count_of(report.output, "  fell back: " + listed + " requested; " + cause), 4u) << report.output;
    EXPECT_EQ(count_of(report.errors, "Falling back to ['CPUExecutionProvider']"), 4u)
        << "the notice still goes to stderr: " << report.errors;
    EXPECT_EQ(count_of(report.errors, "[E:"), 0u)
        << "the runtime's own error lines are in the cause: " << report.errors;
    if (c.not_used.empty()) {
      EXPECT_NE(report.output.find("check passed: every model ran\n"), std::string::npos) << report.output;
      continue;
    }
    EXPECT_NE(report.output.find("check ran, but not on every provider asked for:\n"), std::string::npos)
        << report.output;
    for (const std::string& name : c.not_used) {
      EXPECT_EQ(count_of(report.output, "  " + name + " was not used: " + cause), 1u)
          << "once, not once per model: " << report.output;
    }
  }
}

}  // namespace
