#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/settings.hpp"
#include "pelora/config.hpp"

namespace {

// Each test reads an environment of its own, empty at the start.
class Settings : public ::testing::Test {
 protected:
  void set_variable(const char* variable, const char* text) { _environment[variable] = text; }
  void unset_variable(const char* variable) { _environment.erase(variable); }

  app::ServiceSettings read() const {
    return app::read_service_settings([this](const char* variable) -> std::optional<std::string> {
      const auto found = _environment.find(variable);
      if (found == _environment.end()) return std::nullopt;
      return found->second;
    });
  }

 private:
  std::map<std::string, std::string> _environment;
};

TEST_F(Settings, DefaultsWithNothingSet) {
  const pelora::GlobalConfig config = read().engine;
  EXPECT_FALSE(config.face_detector_model);
  EXPECT_FALSE(config.face_embedder_model);
  EXPECT_FALSE(config.face_swapper_model);
  EXPECT_FALSE(config.face_enhancer_model);
  EXPECT_EQ(config.face_inference_providers, std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_EQ(config.face_similarity_threshold, 0.5);
  EXPECT_EQ(config.face_detector_size.text(), "640x640");
  EXPECT_EQ(config.face_detector_score, 0.5);
  EXPECT_EQ(config.face_mask_blur, 0.3);
  EXPECT_EQ(config.face_mask_padding, (pelora::Padding{0, 0, 0, 0}));
  EXPECT_EQ(config.face_enhancer_blend, 60.0);
}

TEST_F(Settings, FloatRuleTakesTheWholeTextOrTheDefault) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"0.35", 0.35}, {"  0.35\t", 0.35}, {"0.35a", 0.5}, {"abc", 0.5}, {"", 0.5},     {"   ", 0.5},
      {"-2", -2.0},   {"+1e-3", 1e-3},    {"1.", 1.0},    {".5", 0.5},  {"0x10", 0.5}, {"1 2", 0.5},
  };
  for (const auto& c : cases) {
    set_variable("FACE_DETECTOR_SCORE", c.text);
    EXPECT_EQ(read().engine.face_detector_score, c.expected) << "FACE_DETECTOR_SCORE='" << c.text << "'";
  }
  set_variable("FACE_DETECTOR_SCORE", "inf");
  EXPECT_TRUE(std::isinf(read().engine.face_detector_score));
  set_variable("FACE_DETECTOR_SCORE", " nan ");
  EXPECT_TRUE(std::isnan(read().engine.face_detector_score));
}

TEST_F(Settings, IntegerRuleRepeatsThePaddingOnEverySide) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {{"10", 10}, {" -5 ", -5}, {"+7", 7}, {"10.5", 0}, {"10px", 0}, {"", 0}, {"0x10", 0}};
  for (const auto& c : cases) {
    set_variable("FACE_MASK_PADDING", c.text);
    const int p = c.expected;
    EXPECT_EQ(read().engine.face_mask_padding, (pelora::Padding{p, p, p, p})) << "FACE_MASK_PADDING='" << c.text << "'";
  }
}

TEST_F(Settings, BlendIsNotClamped) {
  set_variable("FACE_ENHANCER_BLEND", "80");
  EXPECT_EQ(read().engine.face_enhancer_blend, 80.0);
  set_variable("FACE_ENHANCER_BLEND", "150");
  EXPECT_EQ(read().engine.face_enhancer_blend, 150.0);
}

TEST_F(Settings, ProvidersAreSplitNotTrimmed) {
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {"CUDAExecutionProvider,CPUExecutionProvider", {"CUDAExecutionProvider", "CPUExecutionProvider"}},
      {"CUDAExecutionProvider, CPUExecutionProvider", {"CUDAExecutionProvider", " CPUExecutionProvider"}},
      {"", {""}},
      {"a,,b,", {"a", "", "b", ""}},
  };
  for (const auto& c : cases) {
    set_variable("FACE_INFERENCE_PROVIDERS", c.text);
    EXPECT_EQ(read().engine.face_inference_providers, c.expected) << "FACE_INFERENCE_PROVIDERS='" << c.text << "'";
  }
}

TEST_F(Settings, PathsAndDetectorSizeAreTakenAsTheyStand) {
  set_variable("FACE_DETECTOR_MODEL", "");
  set_variable("FACE_SWAPPER_MODEL", " /models/swapper.onnx ");
  set_variable("FACE_DETECTOR_SIZE", " 320x320");
  const pelora::GlobalConfig config = read().engine;
  EXPECT_EQ(config.face_detector_model, std::optional<std::string>(""));
  EXPECT_EQ(config.face_swapper_model, std::optional<std::string>(" /models/swapper.onnx "));
  EXPECT_EQ(config.face_detector_size.text(), " 320x320");
}

TEST_F(Settings, DetectorSizeIsParsedWhenSetAndABadTextFailsEveryRead) {
  pelora::ResolutionSetting size("320x256");
  EXPECT_EQ(size.resolution(), pelora::Resolution(320, 256)) << "case 320x256";
  size = std::string("1280x720");
  EXPECT_EQ(size.resolution(), pelora::Resolution(1280, 720)) << "case assigned 1280x720";
  EXPECT_EQ(size.text(), "1280x720") << "case assigned 1280x720";
  for (const char* text : {"640", "1x2x3", "axb", ""}) {
    const pelora::ResolutionSetting bad(text);
    EXPECT_EQ(bad.text(), text) << "case '" << text << "'";
    for (int read = 0; read < 2; ++read) {
      try {
        bad.resolution();
        ADD_FAILURE() << "case '" << text << "' gave a resolution at read " << read;
      } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(std::string("\"") + text + "\""), std::string::npos)
            << "case '" << text << "': " << error.what();
      }
    }
  }
}

TEST_F(Settings, EveryServiceVariableReachesItsFieldAndUnsetOnesKeepTheirDefaults) {
  const app::ServiceSettings defaults = read();
  EXPECT_EQ(defaults.server.host, "0.0.0.0");
  EXPECT_EQ(defaults.server.port, 8023);
  EXPECT_EQ(defaults.server.request_timeout_seconds, 10.0);
  EXPECT_EQ(defaults.engine.inference_threads, 0);
  EXPECT_FALSE(defaults.engine.inference_spinning);
  EXPECT_EQ(defaults.engine.models_folder, "");
  EXPECT_EQ(defaults.engine.models_url, "");
  EXPECT_EQ(defaults.jobs.memo_budget_mib, 1024);
  EXPECT_EQ(defaults.server.memory_release_seconds, 10.0);
  EXPECT_EQ(defaults.jobs.max_image_pixels, 1LL << 27);
  EXPECT_EQ(defaults.log.folders.home, "");

  const struct {
    const char* variable;
    const char* text;
    std::function<bool(const app::ServiceSettings&)> holds;
  } cases[] = {
      {"FACE_SERVER_HOST", "127.0.0.1", [](const auto& s) { return s.server.host == "127.0.0.1"; }},
      {"FACE_SERVER_HOST", "", [](const auto& s) { return s.server.host == "0.0.0.0"; }},
      {"FACE_SERVER_PORT", " 9001 ", [](const auto& s) { return s.server.port == 9001; }},
      {"FACE_SERVER_PORT", "90a", [](const auto& s) { return s.server.port == 8023; }},
      {"FACE_SERVER_REQUEST_TIMEOUT", "2.5", [](const auto& s) { return s.server.request_timeout_seconds == 2.5; }},
      {"FACE_SERVER_ALLOWED_ORIGINS", "http://a, http://b",
       [](const auto& s) { return s.server.allowed_origins == "http://a, http://b"; }},
      {"FACE_SERVER_MAX_QUEUED", "2",
       [](const auto& s) { return app::intake_settings(s.server).max_queued_jobs == 2; }},
      {"FACE_SERVER_MAX_QUEUED", "0",
       [](const auto& s) { return app::intake_settings(s.server).max_queued_jobs == 64; }},
      {"FACE_INFERENCE_THREADS", "3", [](const auto& s) { return s.engine.inference_threads == 3; }},
      {"FACE_INFERENCE_SPINNING", "1", [](const auto& s) { return s.engine.inference_spinning; }},
      {"FACE_INFERENCE_SPINNING", "yes", [](const auto& s) { return !s.engine.inference_spinning; }},
      {"FACE_MODELS_DIR", "/m", [](const auto& s) { return s.engine.models_folder == "/m"; }},
      {"FACE_MODELS_URL", " file:///m/ ", [](const auto& s) { return s.engine.models_url == "file:///m/"; }},
      {"FACE_MODELS_URL", "  ", [](const auto& s) { return s.engine.models_url.empty(); }},
      {"FACE_MEMO_BUDGET_MB", "64", [](const auto& s) { return s.jobs.memo_budget_mib == 64; }},
      {"FACE_MEMO_BUDGET_MB", "-1", [](const auto& s) { return s.jobs.memo_budget_mib == 1024; }},
      {"FACE_MEMORY_RELEASE_SECONDS", "0.25", [](const auto& s) { return s.server.memory_release_seconds == 0.25; }},
      {"FACE_MAX_IMAGE_PIXELS", "1200", [](const auto& s) { return s.jobs.max_image_pixels == 1200; }},
      {"FACE_LOG_LEVEL", "debug", [](const auto& s) { return s.log.level == "debug"; }},
      {"XDG_STATE_HOME", "/state", [](const auto& s) { return s.log.folders.state_home == "/state"; }},
      {"XDG_CACHE_HOME", "/cache",
       [](const auto& s) {
         return s.log.folders.cache_home == "/cache" && s.engine.user_folders.cache_home == "/cache";
       }},
      {"HOME", "/home/u",
       [](const auto& s) { return s.log.folders.home == "/home/u" && s.engine.user_folders.home == "/home/u"; }},
  };
  for (const auto& c : cases) {
    set_variable(c.variable, c.text);
    EXPECT_TRUE(c.holds(read())) << "case " << c.variable << "='" << c.text << "'";
    unset_variable(c.variable);
  }
}

TEST(SettingsTable, NamesEachVariableOnceWithADefaultAndAMeaning) {
  std::set<std::string> seen;
  for (const auto& row : app::settings_table()) {
    const std::string variable = row.variable;
    EXPECT_TRUE(seen.insert(variable).second) << variable << " has two rows";
    EXPECT_TRUE(variable.starts_with("FACE_") || variable.starts_with("XDG_")) << variable;
    EXPECT_STRNE(row.default_text, "") << variable;
    EXPECT_STRNE(row.description, "") << variable;
  }
}

}  // namespace
