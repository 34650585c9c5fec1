#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/settings.hpp"
#include "pelora/config.hpp"

namespace {

constexpr const char* kVariables[] = {"FACE_DETECTOR_MODEL", "FACE_EMBEDDER_MODEL",      "FACE_SWAPPER_MODEL",
                                      "FACE_ENHANCER_MODEL", "FACE_INFERENCE_PROVIDERS", "FACE_SIMILARITY_THRESHOLD",
                                      "FACE_DETECTOR_SIZE",  "FACE_DETECTOR_SCORE",      "FACE_MASK_BLUR",
                                      "FACE_MASK_PADDING",   "FACE_ENHANCER_BLEND"};

// Each test starts from an environment without any of the engine's variables.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Settings, DefaultsWithNothingSet) {
  const pelora::GlobalConfig config = pelora::config_from_environment();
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
    setenv("FACE_DETECTOR_SCORE", c.text, 1);
    EXPECT_EQ(pelora::config_from_environment().face_detector_score, c.expected)
        << "FACE_DETECTOR_SCORE='" << c.text << "'";
  }
  setenv("FACE_DETECTOR_SCORE", "inf", 1);
  EXPECT_TRUE(std::isinf(pelora::config_from_environment().face_detector_score));
  setenv("FACE_DETECTOR_SCORE", " nan ", 1);
  EXPECT_TRUE(std::isnan(pelora::config_from_environment().face_detector_score));
}

TEST_F(Settings, IntegerRuleRepeatsThePaddingOnEverySide) {
  const struct {
    const char* text;
    int expected;
  } cases[] = {{"10", 10}, {" -5 ", -5}, {"+7", 7}, {"10.5", 0}, {"10px", 0}, {"", 0}, {"0x10", 0}};
  for (const auto& c : cases) {
    setenv("FACE_MASK_PADDING", c.text, 1);
    const int p = c.expected;
    EXPECT_EQ(pelora::config_from_environment().face_mask_padding, (pelora::Padding{p, p, p, p}))
        << "FACE_MASK_PADDING='" << c.text << "'";
  }
}

TEST_F(Settings, BlendIsNotClamped) {
  setenv("FACE_ENHANCER_BLEND", "80", 1);
  EXPECT_EQ(pelora::config_from_environment().face_enhancer_blend, 80.0);
  setenv("FACE_ENHANCER_BLEND", "150", 1);
  EXPECT_EQ(pelora::config_from_environment().face_enhancer_blend, 150.0);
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
    setenv("FACE_INFERENCE_PROVIDERS", c.text, 1);
    EXPECT_EQ(pelora::config_from_environment().face_inference_providers, c.expected)
        << "FACE_INFERENCE_PROVIDERS='" << c.text << "'";
  }
}

TEST_F(Settings, PathsAndDetectorSizeAreTakenAsTheyStand) {
  setenv("FACE_DETECTOR_MODEL", "", 1);
  setenv("FACE_SWAPPER_MODEL", " /models/swapper.onnx ", 1);
  setenv("FACE_DETECTOR_SIZE", " 320x320", 1);
  const pelora::GlobalConfig config = pelora::config_from_environment();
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

TEST(ServiceSettings, EveryVariableReachesItsFieldAndUnsetOnesKeepTheirDefaults) {
  constexpr const char* kServiceVariables[] = {"FACE_SERVER_HOST",
                                               "FACE_SERVER_PORT",
                                               "FACE_SERVER_REQUEST_TIMEOUT",
                                               "FACE_SERVER_ALLOWED_ORIGINS",
                                               "FACE_INFERENCE_THREADS",
                                               "FACE_INFERENCE_SPINNING",
                                               "FACE_MODELS_DIR",
                                               "FACE_MEMO_BUDGET_MB",
                                               "FACE_MEMORY_RELEASE_SECONDS",
                                               "FACE_MAX_IMAGE_PIXELS",
                                               "FACE_LOG_LEVEL",
                                               "XDG_STATE_HOME",
                                               "XDG_CACHE_HOME",
                                               "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : kServiceVariables) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    unsetenv(name);
  }
  const base::ServiceSettings defaults = base::service_settings_from_environment();
  EXPECT_EQ(defaults.server_host, "0.0.0.0");
  EXPECT_EQ(defaults.server_port, 8023);
  EXPECT_EQ(defaults.request_timeout_seconds, 10.0);
  EXPECT_EQ(defaults.inference_threads, 0);
  EXPECT_FALSE(defaults.inference_spinning);
  EXPECT_EQ(defaults.models_folder, "");
  EXPECT_EQ(defaults.memo_budget_mib, 1024);
  EXPECT_EQ(defaults.memory_release_seconds, 10.0);
  EXPECT_EQ(defaults.max_image_pixels, 1LL << 27);
  EXPECT_EQ(defaults.home, "");

  const struct {
    const char* variable;
    const char* text;
    std::function<bool(const base::ServiceSettings&)> holds;
  } cases[] = {
      {"FACE_SERVER_HOST", "127.0.0.1", [](const auto& s) { return s.server_host == "127.0.0.1"; }},
      {"FACE_SERVER_HOST", "", [](const auto& s) { return s.server_host == "0.0.0.0"; }},
      {"FACE_SERVER_PORT", " 9001 ", [](const auto& s) { return s.server_port == 9001; }},
      {"FACE_SERVER_PORT", "90a", [](const auto& s) { return s.server_port == 8023; }},
      {"FACE_SERVER_REQUEST_TIMEOUT", "2.5", [](const auto& s) { return s.request_timeout_seconds == 2.5; }},
      {"FACE_SERVER_ALLOWED_ORIGINS", "http://a, http://b",
       [](const auto& s) { return s.allowed_origins == "http://a, http://b"; }},
      {"FACE_INFERENCE_THREADS", "3", [](const auto& s) { return s.inference_threads == 3; }},
      {"FACE_INFERENCE_SPINNING", "1", [](const auto& s) { return s.inference_spinning; }},
      {"FACE_INFERENCE_SPINNING", "yes", [](const auto& s) { return !s.inference_spinning; }},
      {"FACE_MODELS_DIR", "/m", [](const auto& s) { return s.models_folder == "/m"; }},
      {"FACE_MEMO_BUDGET_MB", "64", [](const auto& s) { return s.memo_budget_mib == 64; }},
      {"FACE_MEMO_BUDGET_MB", "-1", [](const auto& s) { return s.memo_budget_mib == 1024; }},
      {"FACE_MEMORY_RELEASE_SECONDS", "0.25", [](const auto& s) { return s.memory_release_seconds == 0.25; }},
      {"FACE_MAX_IMAGE_PIXELS", "1200", [](const auto& s) { return s.max_image_pixels == 1200; }},
      {"FACE_LOG_LEVEL", "debug", [](const auto& s) { return s.log_level == "debug"; }},
      {"XDG_STATE_HOME", "/state", [](const auto& s) { return s.state_home == "/state"; }},
      {"XDG_CACHE_HOME", "/cache", [](const auto& s) { return s.cache_home == "/cache"; }},
      {"HOME", "/home/u", [](const auto& s) { return s.home == "/home/u"; }},
  };
  for (const auto& c : cases) {
    setenv(c.variable, c.text, 1);
    EXPECT_TRUE(c.holds(base::service_settings_from_environment())) << "case " << c.variable << "='" << c.text << "'";
    unsetenv(c.variable);
  }
  for (const auto& [name, value] : saved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
}

TEST_F(Settings, TheSharedRecordIsOneInstance) {
  auto& first = pelora::global_config();
  auto& second = pelora::global_config();
  EXPECT_EQ(&first, &second);
  const double saved = first.face_similarity_threshold;
  first.face_similarity_threshold = 0.75;
  EXPECT_EQ(second.face_similarity_threshold, 0.75);
  first.face_similarity_threshold = saved;
}

}  // namespace
