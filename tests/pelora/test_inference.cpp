#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "pelora/inference.hpp"
#include "test_models.hpp"

namespace {

namespace fs = std::filesystem;
using pelora::Feeds;
using pelora::InferenceSession;

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kFloat16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
constexpr ONNXTensorElementDataType kDouble = ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;

std::string model_path(const std::string& name) { return (fs::path(LUMARIS_TEST_MODELS_DIR) / name).string(); }

std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>());
}

std::vector<float> ramp(std::size_t count, float from, float to) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i)
    values[i] = from + (to - from) * static_cast<float>(i) / static_cast<float>(count);
  return values;
}

Ort::Value tensor(const std::vector<float>& values, const std::vector<std::int64_t>& shape,
                  ONNXTensorElementDataType type = kFloat) {
  return pelora::make_tensor(values, shape, type);
}

std::vector<std::vector<float>> run_floats(const InferenceSession& session, Feeds& feeds) {
  std::vector<std::vector<float>> outputs;
  for (const auto& output : session.run(feeds)) outputs.push_back(pelora::tensor_to_floats(output));
  return outputs;
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float largest = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
  return largest;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, norm_a = 0, norm_b = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    norm_a += double{a[i]} * a[i];
    norm_b += double{b[i]} * b[i];
  }
  return dot / std::sqrt(norm_a * norm_b);
}

// A folder of its own under the system's temporary folder, removed at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    static std::atomic<int> counter = 0;
    path_ = fs::temp_directory_path() /
            ("lumaris_inference_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- sessions

TEST(InferenceSession, OpensOnTheSettingsProvidersWithoutANotice) {
  testing::internal::CaptureStderr();
  const auto session = pelora::create_inference_session(model_path(test_models::kEmbedderFile));
  Feeds feeds;
  feeds.emplace_back("input", tensor(ramp(3 * 112 * 112, -1, 1), {1, 3, 112, 112}));
  const auto outputs = session->run(feeds);
  const std::string notice = testing::internal::GetCapturedStderr();

  EXPECT_EQ(notice, "") << "a session on the default providers prints nothing";
  const pelora::Placement placement = session->placement();
  EXPECT_EQ(placement.requested, std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_EQ(placement.providers, std::vector<std::string>{"CPUExecutionProvider"})
      << "the runtime itself reports the CPU holding the nodes";
  EXPECT_EQ(placement.fallback_cause, "");
  EXPECT_EQ(session->input_names(), std::vector<std::string>{"input"});
  EXPECT_EQ(session->input_element_type(0), kFloat);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(pelora::tensor_shape(outputs[0]), (std::vector<std::int64_t>{1, 512}));
  EXPECT_TRUE(feeds[0].second.IsTensor()) << "the caller's feeds are handed back after the run";
}

TEST(InferenceSession, FallsBackToTheCpuWhenAProviderIsMissing) {
  const auto available = Ort::GetAvailableProviders();
  const std::vector<std::vector<std::string>> cases = {
      {"CUDAExecutionProvider", "CPUExecutionProvider"},
      {"TensorrtExecutionProvider", "CUDAExecutionProvider"},
      {"NoSuchExecutionProvider"},
  };
  Feeds cpu_feeds;
  cpu_feeds.emplace_back("input", tensor(ramp(3 * 112 * 112, -1, 1), {1, 3, 112, 112}));
  const auto expected =
      run_floats(InferenceSession(model_path(test_models::kEmbedderFile), {"CPUExecutionProvider"}), cpu_feeds);

  for (const auto& providers : cases) {
    SCOPED_TRACE("providers " + providers.front());
    if (std::find(available.begin(), available.end(), providers.front()) != available.end()) continue;
    testing::internal::CaptureStderr();
    const auto session = pelora::create_inference_session(model_path(test_models::kEmbedderFile), providers);
    const std::string notice = testing::internal::GetCapturedStderr();

    EXPECT_NE(notice.find(providers.front()), std::string::npos) << "the notice names the failing provider: " << notice;
    EXPECT_NE(notice.find("Falling back to ['CPUExecutionProvider']"), std::string::npos) << notice;
    const pelora::Placement placement = session->placement();
    EXPECT_EQ(placement.requested, providers);
    EXPECT_EQ(placement.providers, std::vector<std::string>{"CPUExecutionProvider"}) << "where the nodes really went";
    EXPECT_FALSE(placement.fallback_cause.empty()) << "the cause of the fallback is kept";
    EXPECT_NE(notice.find(placement.fallback_cause), std::string::npos)
        << "the kept cause is the one of the notice: " << placement.fallback_cause;
    Feeds feeds;
    feeds.emplace_back("input", tensor(ramp(3 * 112 * 112, -1, 1), {1, 3, 112, 112}));
    EXPECT_EQ(run_floats(*session, feeds), expected) << "the fallback session computes what a CPU session does";
  }
}

TEST(InferenceSession, AFallbackIsOneLineOfTheServiceLog) {
  TemporaryFolder state;
  ASSERT_EQ(base::start_service_log({.level = "", .folders = {.state_home = state.path().string()}}), "");
  testing::internal::CaptureStderr();
  const auto session = pelora::create_inference_session(model_path(test_models::kEmbedderFile),
                                                        {"NoSuchExecutionProvider", "CPUExecutionProvider"});
  testing::internal::GetCapturedStderr();

  std::ifstream file(state.path() / "lumaris" / base::kLogFileName);
  const std::string log{std::istreambuf_iterator<char>(file), {}};
  const std::string line = "model '" + model_path(test_models::kEmbedderFile) +
                           "' runs on CPUExecutionProvider instead: EP Error execution provider "
                           "NoSuchExecutionProvider is not available";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(InferenceSession, UnusableModelFilesThrowOnEveryProviderListWithAPlainReason) {
  TemporaryFolder folder;
  const auto text_file = folder.path() / "not_a_model.onnx";
  std::ofstream(text_file) << "this is not a model";
  // The first 300 bytes of a real model, as an interrupted copy leaves it.
  const auto truncated_file = folder.path() / "truncated.onnx";
  {
    std::ifstream whole(model_path(test_models::kDetectorFile), std::ios::binary);
    std::string head(300, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(truncated_file, std::ios::binary) << head;
  }
  const auto missing_file = (folder.path() / "missing.onnx").string();
  const struct {
    const char* name;
    std::string path;
    std::string reason;
  } files[] = {
      {"missing file", missing_file, "model file '" + missing_file + "' does not exist"},
      {"folder", folder.path().string(), "model file '" + folder.path().string() + "' is not a regular file"},
      {"text file", text_file.string(), "model file '" + text_file.string() + "' is not a valid ONNX model ("},
      {"truncated model", truncated_file.string(),
       "model file '" + truncated_file.string() + "' is not a valid ONNX model ("},
  };
  const std::vector<std::vector<std::string>> provider_lists = {{"CPUExecutionProvider"},
                                                                {"CUDAExecutionProvider", "CPUExecutionProvider"}};
  for (const auto& file : files) {
    for (const auto& providers : provider_lists) {
      SCOPED_TRACE(std::string(file.name) + " on " + providers.front());
      testing::internal::CaptureStderr();
      try {
        InferenceSession session(file.path, providers);
        ADD_FAILURE() << "the session opened";
      } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind(file.reason, 0), 0u) << "reason: " << error.what();
      }
      testing::internal::GetCapturedStderr();
    }
  }
}

TEST(InferenceSession, AMissingFeedFailsTheRun) {
  InferenceSession session(model_path(test_models::kSwapperFile), {"CPUExecutionProvider"});
  Feeds feeds;
  feeds.emplace_back("target", tensor(std::vector<float>(3 * 128 * 128, 0.5f), {1, 3, 128, 128}));
  EXPECT_THROW(session.run(feeds), std::exception);
  EXPECT_TRUE(feeds[0].second.IsTensor()) << "a failed run hands the feeds back too";
}

TEST(InferenceSession, RunsFromSeveralThreadsAtOnce) {
  InferenceSession session(model_path(test_models::kEmbedderFile), {"CPUExecutionProvider"});
  const auto input = ramp(3 * 112 * 112, -1, 1);
  Feeds reference_feeds;
  reference_feeds.emplace_back("input", tensor(input, {1, 3, 112, 112}));
  const auto expected = run_floats(session, reference_feeds);

  std::vector<std::vector<std::vector<float>>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      Feeds feeds;
      feeds.emplace_back("input", tensor(input, {1, 3, 112, 112}));
      result = run_floats(session, feeds);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected) << "thread " << i;
}

// ---------------------------------------------------------------- model interfaces

struct Interface {
  std::string file;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;  // in declared order
  std::vector<ONNXTensorElementDataType> input_types;
  std::vector<std::vector<std::int64_t>> output_shapes;
};

std::vector<std::vector<std::int64_t>> detector_outputs(std::int64_t height, std::int64_t width) {
  std::vector<std::vector<std::int64_t>> shapes;
  for (const std::int64_t columns : {1, 4, 10}) {
    for (const std::int64_t stride : {8, 16, 32}) shapes.push_back({(height / stride) * (width / stride) * 2, columns});
  }
  return shapes;
}

TEST(TestModels, HaveTheInterfacesOfTheRealModels) {
  const std::vector<Interface> interfaces = {
      {test_models::kDetectorFile, {{"input", {1, 3, 640, 640}}}, {kFloat}, detector_outputs(640, 640)},
      {test_models::kDetectorFile, {{"input", {1, 3, 96, 160}}}, {kFloat}, detector_outputs(96, 160)},
      {test_models::kEmbedderFile, {{"input", {1, 3, 112, 112}}}, {kFloat}, {{1, 512}}},
      {test_models::kSwapperFile,
       {{"target", {1, 3, 128, 128}}, {"source", {1, 512}}},
       {kFloat, kFloat},
       {{1, 3, 128, 128}}},
      {test_models::kSwapperSourceFirstFile,
       {{"source", {1, 512}}, {"target", {1, 3, 128, 128}}},
       {kFloat, kFloat},
       {{1, 3, 128, 128}}},
      {test_models::kEnhancerFile, {{"input", {1, 3, 512, 512}}}, {kFloat}, {{1, 3, 512, 512}}},
      {test_models::kEnhancerWeightFile,
       {{"input", {1, 3, 512, 512}}, {"weight", {1}}},
       {kFloat, kDouble},
       {{1, 3, 512, 512}}},
  };
  for (const auto& interface : interfaces) {
    SCOPED_TRACE(interface.file);
    InferenceSession session(model_path(interface.file), {"CPUExecutionProvider"});
    std::vector<std::string> names;
    Feeds feeds;
    for (std::size_t i = 0; i < interface.inputs.size(); ++i) {
      const auto& [name, shape] = interface.inputs[i];
      names.push_back(name);
      EXPECT_EQ(session.input_element_type(i), interface.input_types[i]) << "input " << name;
      feeds.emplace_back(name, tensor(ramp(element_count(shape), -1, 1), shape, interface.input_types[i]));
    }
    EXPECT_EQ(session.input_names(), names);

    const auto outputs = session.run(feeds);
    ASSERT_EQ(outputs.size(), interface.output_shapes.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      EXPECT_EQ(pelora::tensor_shape(outputs[i]), interface.output_shapes[i]) << "output " << i;
      const auto values = pelora::tensor_to_floats(outputs[i]);
      EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
          << "output " << i << " is finite";
    }
  }
}

struct TensorInterface {
  std::string name;
  ONNXTensorElementDataType type;
  std::vector<std::int64_t> dims;  // -1 for a dynamic dimension
};

std::vector<TensorInterface> describe(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<TensorInterface> tensors;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  for (std::size_t i = 0; i < count; ++i) {
    const auto info = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    const auto tensor_info = info.GetTensorTypeAndShapeInfo();
    tensors.push_back({inputs ? session.GetInputNameAllocated(i, allocator).get()
                              : session.GetOutputNameAllocated(i, allocator).get(),
                       tensor_info.GetElementType(), tensor_info.GetShape()});
  }
  return tensors;
}

// With LUMARIS_REAL_MODELS_DIR naming a folder with the real model files, the test
// models are checked against them: the same inputs (names, order, element types,
// fixed dimensions) and outputs of the same element types and ranks.
TEST(TestModels, MatchTheRealModelsWhenTheyAreAtHand) {
  const char* folder = std::getenv("LUMARIS_REAL_MODELS_DIR");
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "LUMARIS_REAL_MODELS_DIR is not set";
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "test");
  int compared = 0;
  for (const char* file : {test_models::kDetectorFile, test_models::kEmbedderFile, test_models::kSwapperFile,
                           test_models::kEnhancerFile}) {
    const auto real_path = fs::path(folder) / file;
    if (!fs::exists(real_path)) continue;
    SCOPED_TRACE(file);
    ++compared;
    const Ort::Session real(env, real_path.c_str(), Ort::SessionOptions{});
    // The real enhancer may come with or without its "weight" input; so do the test models.
    const bool weighted = std::string(file) == test_models::kEnhancerFile && real.GetInputCount() == 2;
    const Ort::Session generated(env, model_path(weighted ? test_models::kEnhancerWeightFile : file).c_str(),
                                 Ort::SessionOptions{});
    for (const bool inputs : {true, false}) {
      const auto expected = describe(real, inputs);
      const auto actual = describe(generated, inputs);
      ASSERT_EQ(actual.size(), expected.size()) << (inputs ? "inputs" : "outputs");
      for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE((inputs ? "input " : "output ") + expected[i].name);
        if (inputs) {
          EXPECT_EQ(actual[i].name, expected[i].name);
        }
        EXPECT_EQ(actual[i].type, expected[i].type);
        ASSERT_EQ(actual[i].dims.size(), expected[i].dims.size());
        for (std::size_t d = 0; d < actual[i].dims.size(); ++d) {
          if (inputs && expected[i].dims[d] >= 0 && actual[i].dims[d] >= 0) {
            EXPECT_EQ(actual[i].dims[d], expected[i].dims[d]) << "dimension " << d;
          }
        }
      }
    }
    if (std::string(file) == test_models::kSwapperFile) {
      const auto matrix = pelora::load_last_initializer(real_path.string());
      EXPECT_EQ(matrix->shape.size(), 2u) << "the projection is a matrix";
    }
  }
  if (compared == 0) GTEST_SKIP() << "no real model file in " << folder;
}

// ---------------------------------------------------------------- detector

struct Mark {
  double cx, cy;
  int side;
  int value = 255;
};

// A dark detector input of height x width with white squares, normalised as the detector does.
std::vector<float> detector_input(int height, int width, const std::vector<Mark>& marks) {
  const auto normalise = [](int v) { return (static_cast<float>(v) - 127.5f) / 128.0f; };
  std::vector<float> values(static_cast<std::size_t>(3 * height * width), normalise(0));
  for (const auto& mark : marks) {
    const int x0 = static_cast<int>(std::lround(mark.cx - mark.side / 2.0));
    const int y0 = static_cast<int>(std::lround(mark.cy - mark.side / 2.0));
    for (int c = 0; c < 3; ++c) {
      for (int y = std::max(0, y0); y < std::min(height, y0 + mark.side); ++y) {
        for (int x = std::max(0, x0); x < std::min(width, x0 + mark.side); ++x) {
          values[static_cast<std::size_t>((c * height + y) * width + x)] = normalise(mark.value);
        }
      }
    }
  }
  return values;
}

struct Candidate {
  float score;
  std::array<double, 4> box;
  std::array<double, 10> landmarks;
  double anchor_x, anchor_y;
};

// Every anchor of every stride, decoded the way the detector's users decode them.
std::vector<Candidate> detect(const InferenceSession& session, int height, int width, const std::vector<Mark>& marks) {
  Feeds feeds;
  feeds.emplace_back("input", tensor(detector_input(height, width, marks), {1, 3, height, width}));
  const auto outputs = run_floats(session, feeds);
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < 3; ++i) {
    const int stride = test_models::kFeatureStrides[i];
    const int columns = width / stride;
    for (std::size_t row = 0; row < outputs[i].size(); ++row) {
      Candidate candidate;
      candidate.score = outputs[i][row];
      candidate.anchor_x = static_cast<double>((row / 2) % columns * stride);
      candidate.anchor_y = static_cast<double>((row / 2) / columns * stride);
      const auto* box = &outputs[i + 3][row * 4];
      candidate.box = {candidate.anchor_x - box[0] * stride, candidate.anchor_y - box[1] * stride,
                       candidate.anchor_x + box[2] * stride, candidate.anchor_y + box[3] * stride};
      for (int k = 0; k < 10; ++k) {
        candidate.landmarks[k] =
            (k % 2 ? candidate.anchor_y : candidate.anchor_x) + outputs[i + 6][row * 10 + k] * stride;
      }
      candidates.push_back(candidate);
    }
  }
  return candidates;
}

const Candidate& best_near(const std::vector<Candidate>& candidates, double x, double y, double radius) {
  const Candidate* best = nullptr;
  for (const auto& candidate : candidates) {
    if (std::hypot(candidate.anchor_x - x, candidate.anchor_y - y) > radius) continue;
    if (!best || candidate.score > best->score) best = &candidate;
  }
  EXPECT_NE(best, nullptr);
  return *best;
}

class Detector : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new InferenceSession(model_path(test_models::kDetectorFile), {"CPUExecutionProvider"});
  }
  static void TearDownTestSuite() { delete session_; }
  static InferenceSession* session_;
};
InferenceSession* Detector::session_ = nullptr;

TEST_F(Detector, ScoresNothingOnADarkImage) {
  for (const auto& [height, width] : {std::pair{160, 160}, std::pair{96, 224}}) {
    const auto candidates = detect(*session_, height, width, {});
    const auto highest = std::max_element(candidates.begin(), candidates.end(),
                                          [](const auto& a, const auto& b) { return a.score < b.score; });
    EXPECT_LT(highest->score, 0.01f) << height << "x" << width;
  }
}

TEST_F(Detector, PlacesTheBoxAndLandmarksAroundAMark) {
  const std::vector<Mark> cases = {{80, 80, 24}, {84, 83, 24}, {72, 88, 16}, {80, 80, 40}, {96, 64, 48}, {96, 96, 80}};
  for (const auto& mark : cases) {
    SCOPED_TRACE("mark of side " + std::to_string(mark.side) + " at " + std::to_string(mark.cx) + "," +
                 std::to_string(mark.cy));
    const auto candidates = detect(*session_, 192, 192, {mark});
    const auto& best = *std::max_element(candidates.begin(), candidates.end(),
                                         [](const auto& a, const auto& b) { return a.score < b.score; });
    EXPECT_GT(best.score, 0.6f);
    const double half = mark.side / 2.0;
    const std::array<double, 4> box = {mark.cx - half, mark.cy - half, mark.cx + half, mark.cy + half};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(best.box[k], box[k], 0.05) << "box coordinate " << k;
    for (int k = 0; k < 5; ++k) {
      const auto [u, v] = test_models::kMarkLandmarks[k];
      EXPECT_NEAR(best.landmarks[2 * k], mark.cx + (u - 0.5) * mark.side, 0.05) << "landmark " << k << " x";
      EXPECT_NEAR(best.landmarks[2 * k + 1], mark.cy + (v - 0.5) * mark.side, 0.05) << "landmark " << k << " y";
    }
    // The score peaks at the mark: anchors a stride or more away score lower.
    for (const auto& candidate : candidates) {
      if (std::hypot(candidate.anchor_x - mark.cx, candidate.anchor_y - mark.cy) > mark.side) {
        EXPECT_LT(candidate.score, best.score) << "anchor " << candidate.anchor_x << "," << candidate.anchor_y;
      }
    }
    const auto next = std::count_if(candidates.begin(), candidates.end(), [&](const auto& candidate) {
      return candidate.score > 0.5f && candidate.score < best.score;
    });
    EXPECT_GT(next, 0) << "weaker candidates beside the best one give suppression something to do";
  }
}

TEST_F(Detector, ScoresBrighterAndLargerMarksHigher) {
  const auto best_score = [&](const Mark& mark) {
    return best_near(detect(*session_, 160, 160, {mark}), mark.cx, mark.cy, mark.side).score;
  };
  EXPECT_GT(best_score({80, 80, 24, 255}), best_score({80, 80, 24, 160})) << "brighter";
  EXPECT_GT(best_score({80, 80, 24}), best_score({80, 80, 18})) << "larger";
  EXPECT_GT(best_score({80, 80, 48}), best_score({80, 80, 36})) << "larger";
}

TEST_F(Detector, FindsTwoSeparatedMarks) {
  const Mark left{48, 80, 24}, right{152, 80, 24, 200};
  const auto candidates = detect(*session_, 160, 224, {left, right});
  const auto& at_left = best_near(candidates, left.cx, left.cy, left.side);
  const auto& at_right = best_near(candidates, right.cx, right.cy, right.side);
  EXPECT_GT(at_left.score, 0.9f);
  EXPECT_GT(at_right.score, 0.5f);
  EXPECT_GT(at_left.score, at_right.score) << "the brighter mark comes first";
  EXPECT_NEAR(at_left.box[0], left.cx - 12, 0.05);
  EXPECT_NEAR(at_right.box[2], right.cx + 12 * std::sqrt(200.0 / 255.0), 0.1)
      << "a grey mark's box shrinks by the square root of its brightness";
}

// ---------------------------------------------------------------- embedder, swapper, enhancer

std::vector<float> embed(const InferenceSession& session, const std::vector<float>& crop) {
  Feeds feeds;
  feeds.emplace_back("input", tensor(crop, {1, 3, 112, 112}));
  return run_floats(session, feeds).at(0);
}

// A crop in [-1, 1], channel-first, with a bright square at (x, y) of the given colour.
std::vector<float> square_crop(int size, int x, int y, int side, std::array<float, 3> colour) {
  std::vector<float> crop(static_cast<std::size_t>(3 * size * size), -1.0f);
  for (int c = 0; c < 3; ++c) {
    for (int row = y; row < y + side; ++row) {
      for (int column = x; column < x + side; ++column)
        crop[static_cast<std::size_t>((c * size + row) * size + column)] = colour[c];
    }
  }
  return crop;
}

TEST(Embedder, EqualCropsMatchAndDifferentCropsDiffer) {
  InferenceSession session(model_path(test_models::kEmbedderFile), {"CPUExecutionProvider"});
  const auto face = square_crop(112, 30, 30, 50, {1.0f, 0.2f, -0.4f});
  const auto reference = embed(session, face);

  EXPECT_EQ(embed(session, face), reference) << "equal crops";
  const std::vector<std::pair<std::string, std::vector<float>>> others = {
      {"moved square", square_crop(112, 50, 40, 50, {1.0f, 0.2f, -0.4f})},
      {"channels reversed", square_crop(112, 30, 30, 50, {-0.4f, 0.2f, 1.0f})},
      {"smaller square", square_crop(112, 40, 40, 30, {1.0f, 0.2f, -0.4f})},
  };
  for (const auto& [name, crop] : others) {
    EXPECT_LT(cosine(embed(session, crop), reference), 0.9) << name;
  }
  const auto uniform = embed(session, std::vector<float>(3 * 112 * 112, 0.3f));
  EXPECT_GT(std::sqrt(std::inner_product(uniform.begin(), uniform.end(), uniform.begin(), 0.0)), 0.0)
      << "a uniform crop still has a direction";
}

std::vector<float> swap(const InferenceSession& session, const std::vector<float>& target,
                        const std::vector<float>& source) {
  Feeds feeds;
  feeds.emplace_back("source", tensor(source, {1, 512}));
  feeds.emplace_back("target", tensor(target, {1, 3, 128, 128}));
  return run_floats(session, feeds).at(0);
}

TEST(Swapper, OutputDependsOnTargetAndSource) {
  InferenceSession session(model_path(test_models::kSwapperFile), {"CPUExecutionProvider"});
  InferenceSession source_first(model_path(test_models::kSwapperSourceFirstFile), {"CPUExecutionProvider"});
  const auto target = ramp(3 * 128 * 128, 0, 1);
  const auto source = test_models::pseudo_random_values(7, 512, 0.1f);
  const auto swapped = swap(session, target, source);

  EXPECT_GT(max_difference(swap(session, ramp(3 * 128 * 128, 1, 0), source), swapped), 0.1f) << "another target";
  EXPECT_GT(max_difference(swap(session, target, test_models::pseudo_random_values(8, 512, 0.1f)), swapped), 0.1f)
      << "another source";
  EXPECT_EQ(swap(source_first, target, source), swapped) << "the input order does not change the result";
  const auto [low, high] = std::minmax_element(swapped.begin(), swapped.end());
  EXPECT_TRUE(*low < 0.0f || *high > 1.0f) << "outputs leave [0, 1]: " << *low << " ... " << *high;
}

std::vector<float> enhance(const InferenceSession& session, const std::vector<float>& crop,
                           std::optional<float> weight = std::nullopt) {
  Feeds feeds;
  feeds.emplace_back("input", tensor(crop, {1, 3, 512, 512}));
  if (weight) feeds.emplace_back("weight", tensor({*weight}, {1}, kDouble));
  return run_floats(session, feeds).at(0);
}

TEST(Enhancer, ChangesTheCropAndFollowsItsWeight) {
  InferenceSession plain(model_path(test_models::kEnhancerFile), {"CPUExecutionProvider"});
  InferenceSession weighted(model_path(test_models::kEnhancerWeightFile), {"CPUExecutionProvider"});
  const auto crop = square_crop(512, 100, 120, 300, {1.0f, 0.5f, -0.5f});
  const auto enhanced = enhance(plain, crop);

  EXPECT_GT(max_difference(enhanced, crop), 0.1f) << "the crop changes";
  EXPECT_GT(*std::max_element(enhanced.begin(), enhanced.end()), 1.0f) << "values can exceed 1";
  EXPECT_LT(max_difference(enhance(weighted, crop, 1.0f), enhanced), 1e-5f) << "weight 1 is the plain model";
  EXPECT_LT(max_difference(enhance(weighted, crop, 0.0f), crop), 1e-6f) << "weight 0 leaves the crop";
  EXPECT_GT(max_difference(enhance(weighted, crop, 0.5f), enhanced), 0.05f) << "the weight matters";
}

// ---------------------------------------------------------------- tensors

TEST(Tensors, RoundTripThroughEveryElementType) {
  const std::vector<float> values = {0.0f, 1.0f, -2.5f, 0.333333f, 65504.0f, 1e-3f};
  const std::vector<std::int64_t> shape = {2, 3};
  struct Case {
    const char* name;
    ONNXTensorElementDataType type;
    float tolerance;  // relative
  };
  for (const auto& [name, type, tolerance] :
       {Case{"float", kFloat, 0.0f}, Case{"float16", kFloat16, 1e-3f}, Case{"double", kDouble, 0.0f}}) {
    SCOPED_TRACE(name);
    const auto value = pelora::make_tensor(values, shape, type);
    EXPECT_EQ(value.GetTensorTypeAndShapeInfo().GetElementType(), type);
    EXPECT_EQ(pelora::tensor_shape(value), shape);
    const auto back = pelora::tensor_to_floats(value);
    ASSERT_EQ(back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_NEAR(back[i], values[i], tolerance * std::abs(values[i])) << "element " << i;
    }
  }
  const auto half = pelora::make_tensor(values, shape, kFloat16);
  EXPECT_EQ(half.GetTensorData<Ort::Float16_t>()[3].val, Ort::Float16_t(0.333333f).val)
      << "float16 elements are stored rounded to nearest";
}

TEST(Tensors, MakeTensorRejectsValuesThatDoNotFitTheShape) {
  const std::vector<float> values(6, 1.0f);
  const std::vector<std::vector<std::int64_t>> shapes = {{2, 2}, {7}, {-1, 6}};
  for (const auto& shape : shapes) {
    EXPECT_THROW(pelora::make_tensor(values, shape, kFloat), std::invalid_argument) << "shape of rank " << shape.size();
  }
  EXPECT_THROW(pelora::make_tensor(values, std::vector<std::int64_t>{6}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64),
               std::invalid_argument);
  EXPECT_EQ(pelora::tensor_shape(pelora::make_tensor({}, std::vector<std::int64_t>{0, 3}, kFloat)),
            (std::vector<std::int64_t>{0, 3}));
}

TEST(Tensors, AFloatViewReadsTheValuesInPlaceAndOtherTypesAreCopied) {
  std::vector<float> values = {0.5f, -1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
  const std::vector<std::int64_t> shape = {1, 2, 3};
  const auto view = pelora::make_tensor_view(values, shape, kFloat);
  EXPECT_EQ(pelora::tensor_shape(view), shape);
  EXPECT_EQ(view.GetTensorData<float>(), values.data()) << "no copy";
  values[1] = 3.0f;
  EXPECT_EQ(view.GetTensorData<float>()[1], 3.0f);
  for (const ONNXTensorElementDataType type : {kFloat16, kDouble}) {
    const auto copy = pelora::make_tensor_view(values, shape, type);
    EXPECT_EQ(copy.GetTensorTypeAndShapeInfo().GetElementType(), type);
    EXPECT_EQ(pelora::tensor_to_floats(copy), values);
  }
  EXPECT_THROW(pelora::make_tensor_view(values, std::vector<std::int64_t>{2, 2}, kFloat), std::invalid_argument);
}

// ---------------------------------------------------------------- load_last_initializer

TEST(LoadModel, ReadsTheLastInitializerOfEachTestModel) {
  std::vector<float> projection = test_models::projection_values();
  for (auto& value : projection) value = Ort::Float16_t(value).ToFloat();
  const auto embedder_bias =
      test_models::pseudo_random_values(test_models::kEmbedderSeed + 1, 512, test_models::kEmbedderBias);
  struct Case {
    std::string file;
    int element_type;
    std::vector<std::int64_t> shape;
    std::vector<float> values;
  };
  const std::vector<Case> cases = {
      {test_models::kSwapperFile, onnx::TensorProto::FLOAT16, {512, 512}, projection},
      {test_models::kSwapperSourceFirstFile, onnx::TensorProto::FLOAT16, {512, 512}, projection},
      {test_models::kEmbedderFile, onnx::TensorProto::FLOAT, {512}, embedder_bias},
      {test_models::kExternalDataFile, onnx::TensorProto::FLOAT, {2, 3}, test_models::external_scale_values()},
  };
  for (const auto& [file, element_type, shape, values] : cases) {
    SCOPED_TRACE(file);
    const auto array = pelora::load_last_initializer(model_path(file));
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->element_type, element_type);
    EXPECT_EQ(array->shape, shape);
    EXPECT_EQ(array->element_count(), values.size());
    EXPECT_EQ(array->to_floats(), values);
  }
}

TEST(LoadModel, TheExternalDataModelAlsoRunsInASession) {
  InferenceSession session(model_path(test_models::kExternalDataFile), {"CPUExecutionProvider"});
  Feeds feeds;
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  feeds.emplace_back("x", tensor(x, {2, 3}));
  const auto y = run_floats(session, feeds).at(0);
  const auto bias = test_models::external_bias_values();
  const auto scale = test_models::external_scale_values();
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_FLOAT_EQ(y[i], (x[i] + bias[i]) * scale[i]) << "element " << i;
}

// A model file whose graph holds the given initializers and nothing else.
fs::path write_model(const fs::path& path, const std::vector<onnx::TensorProto>& initializers) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  for (const auto& initializer : initializers) *model.mutable_graph()->add_initializer() = initializer;
  std::ofstream file(path, std::ios::binary);
  model.SerializeToOstream(&file);
  return path;
}

onnx::TensorProto tensor_proto(const std::string& name, int data_type, const std::vector<std::int64_t>& dims) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(data_type);
  for (const auto dim : dims) tensor.add_dims(dim);
  return tensor;
}

template <typename T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

void add_external(onnx::TensorProto& tensor, const std::string& location, std::int64_t offset, std::int64_t length) {
  tensor.set_data_location(onnx::TensorProto::EXTERNAL);
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", location},
                                   {"offset", std::to_string(offset)},
                                   {"length", std::to_string(length)}}) {
    auto& entry = *tensor.add_external_data();
    entry.set_key(key);
    entry.set_value(value);
  }
}

TEST(LoadModel, DecodesEveryStorageOfTheTensor) {
  TemporaryFolder folder;
  const std::vector<float> floats = {1.5f, -2.0f, 0.25f, 3.0f, -0.5f, 8.0f};
  std::vector<std::uint16_t> half_bits;
  for (const auto value : floats) half_bits.push_back(Ort::Float16_t(value).val);
  {
    std::ofstream data(folder.path() / "weights.bin", std::ios::binary);
    data << std::string(10, 'x') << bytes_of(floats) << bytes_of(half_bits);
  }
  const auto first = tensor_proto("first", onnx::TensorProto::FLOAT, {1});

  struct Case {
    std::string name;
    onnx::TensorProto tensor;
  };
  std::vector<Case> cases;
  {
    auto tensor = tensor_proto("raw", onnx::TensorProto::FLOAT, {2, 3});
    tensor.set_raw_data(bytes_of(floats));
    cases.push_back({"float raw_data", tensor});
  }
  {
    auto tensor = tensor_proto("typed", onnx::TensorProto::FLOAT, {3, 2});
    for (const auto value : floats) tensor.add_float_data(value);
    cases.push_back({"float float_data", tensor});
  }
  {
    auto tensor = tensor_proto("half_raw", onnx::TensorProto::FLOAT16, {6});
    tensor.set_raw_data(bytes_of(half_bits));
    cases.push_back({"float16 raw_data", tensor});
  }
  {
    auto tensor = tensor_proto("half_typed", onnx::TensorProto::FLOAT16, {2, 3});
    for (const auto bits : half_bits) tensor.add_int32_data(bits);
    cases.push_back({"float16 int32_data", tensor});
  }
  {
    auto tensor = tensor_proto("double_typed", onnx::TensorProto::DOUBLE, {6, 1});
    for (const auto value : floats) tensor.add_double_data(value);
    cases.push_back({"double double_data", tensor});
  }
  {
    auto tensor = tensor_proto("external_float", onnx::TensorProto::FLOAT, {2, 3});
    add_external(tensor, "weights.bin", 10, 24);
    cases.push_back({"float external", tensor});
  }
  {
    auto tensor = tensor_proto("external_half", onnx::TensorProto::FLOAT16, {3, 2});
    add_external(tensor, "weights.bin", 34, 12);
    cases.push_back({"float16 external", tensor});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, tensor] = cases[i];
    SCOPED_TRACE(name);
    const auto path = write_model(folder.path() / ("model_" + std::to_string(i) + ".onnx"), {first, tensor});
    const auto array = pelora::load_last_initializer(path.string());
    EXPECT_EQ(array->element_type, tensor.data_type());
    EXPECT_EQ(array->shape, std::vector<std::int64_t>(tensor.dims().begin(), tensor.dims().end()));
    EXPECT_EQ(array->to_floats(), floats);
  }
  auto integers = tensor_proto("integers", onnx::TensorProto::INT64, {3});
  for (const std::int64_t value : {-3, 0, 7}) integers.add_int64_data(value);
  const auto array = pelora::load_last_initializer(write_model(folder.path() / "integers.onnx", {integers}).string());
  EXPECT_EQ(array->element_type, onnx::TensorProto::INT64);
  EXPECT_EQ(array->to_floats(), (std::vector<float>{-3, 0, 7})) << "int64_data";
}

TEST(LoadModel, FailuresThrowAndStoreNothing) {
  TemporaryFolder folder;
  auto truncated = tensor_proto("truncated", onnx::TensorProto::FLOAT, {4});
  truncated.set_raw_data(bytes_of(std::vector<float>{1, 2, 3}));
  auto beyond_end = tensor_proto("beyond_end", onnx::TensorProto::FLOAT, {4});
  add_external(beyond_end, "short.bin", 0, 16);
  std::ofstream(folder.path() / "short.bin") << "12345678";
  auto missing_data = tensor_proto("missing_data", onnx::TensorProto::FLOAT, {1});
  add_external(missing_data, "nowhere.bin", 0, 4);
  std::ofstream(folder.path() / "garbage.onnx") << "not a protobuf \xff\xff\xff";

  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"missing file", folder.path() / "missing.onnx"},
      {"unparsable file", folder.path() / "garbage.onnx"},
      {"no initializers", write_model(folder.path() / "empty.onnx", {})},
      {"truncated raw data", write_model(folder.path() / "truncated.onnx", {truncated})},
      {"external data beyond the end of its file", write_model(folder.path() / "beyond_end.onnx", {beyond_end})},
      {"missing external data file", write_model(folder.path() / "missing_data.onnx", {missing_data})},
  };
  auto good = tensor_proto("good", onnx::TensorProto::FLOAT, {1});
  good.add_float_data(42.0f);
  const std::map<std::string, std::string> plain_reasons = {
      {"missing file", "model file '" + (folder.path() / "missing.onnx").string() + "' does not exist"},
      {"unparsable file", "model file '" + (folder.path() / "garbage.onnx").string() +
                              "' is not a valid ONNX model (protobuf parsing failed)"},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    try {
      pelora::load_last_initializer(path.string());
      ADD_FAILURE() << "the model loaded";
    } catch (const std::exception& error) {
      if (plain_reasons.contains(name)) {
        EXPECT_EQ(error.what(), plain_reasons.at(name));
      }
    }
    // Had the failure been stored, the now readable file would not be read.
    write_model(path, {good});
    if (name == "missing external data file") std::ofstream(folder.path() / "nowhere.bin") << "abcd";
    EXPECT_EQ(pelora::load_last_initializer(path.string())->to_floats(), std::vector<float>{42.0f});
  }
}

TEST(LoadModel, ThreadsReadingOnePathAtOnceGetTheSameArray) {
  TemporaryFolder folder;
  auto tensor = tensor_proto("values", onnx::TensorProto::FLOAT, {2});
  tensor.add_float_data(1.0f);
  tensor.add_float_data(2.0f);
  const auto path = write_model(folder.path() / "memo.onnx", {tensor}).string();

  std::vector<std::shared_ptr<const pelora::ModelArray>> arrays(4);
  std::vector<std::thread> threads;
  for (auto& array : arrays) threads.emplace_back([&] { array = pelora::load_last_initializer(path); });
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    ASSERT_TRUE(arrays[i]) << "thread " << i;
    EXPECT_EQ(arrays[i]->to_floats(), (std::vector<float>{1.0f, 2.0f})) << "thread " << i;
  }

  // Nothing is remembered: each call reads the file as it is.
  fs::remove(path);
  EXPECT_THROW(pelora::load_last_initializer(path), std::exception) << "a removed file still answered";
}

// ---------------------------------------------------------------- release_free_runtime_memory

// The process's anonymous resident memory, in bytes.
std::int64_t anonymous_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("RssAnon:")) return std::stoll(line.substr(line.find(':') + 1)) * 1024;
  }
  ADD_FAILURE() << "/proc/self/status has no RssAnon";
  return 0;
}

int thread_count() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// A model that spreads its one float over `count` elements and sums them: its
// run takes a tensor of that many floats from the arena, and frees it before the run ends.
fs::path write_spread_sum_model(const fs::path& path, std::int64_t count) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto& graph = *model.mutable_graph();
  auto shape = tensor_proto("shape", onnx::TensorProto::INT64, {1});
  shape.add_int64_data(count);
  *graph.add_initializer() = shape;
  onnx::NodeProto& expand = *graph.add_node();
  expand.set_op_type("Expand");
  expand.add_input("x");
  expand.add_input("shape");
  expand.add_output("spread");
  onnx::NodeProto& sum = *graph.add_node();
  sum.set_op_type("ReduceSum");
  sum.add_input("spread");
  sum.add_output("sum");
  const auto declare = [](onnx::ValueInfoProto& value, const char* name) {
    value.set_name(name);
    auto& tensor = *value.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(onnx::TensorProto::FLOAT);
    tensor.mutable_shape()->add_dim()->set_dim_value(1);
  };
  declare(*graph.add_input(), "x");
  declare(*graph.add_output(), "sum");
  std::ofstream file(path, std::ios::binary);
  model.SerializeToOstream(&file);
  return path;
}

TEST(ReleaseFreeRuntimeMemory, GivesTheSharedArenasFreeRegionsBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#endif
  TemporaryFolder folder;
  // 48 MiB, above the 32 MiB that glibc's mmap threshold can reach: it maps
  // such a block, and unmaps it once it is freed.
  constexpr std::int64_t kSpread = std::int64_t{12} << 20;
  constexpr std::int64_t kMostOfTheSpread = kSpread * std::int64_t{sizeof(float)} * 3 / 4;
  const auto session =
      pelora::create_inference_session(write_spread_sum_model(folder.path() / "spread.onnx", kSpread).string());
  const auto run = [&] {
    Feeds feeds;
    feeds.emplace_back("x", tensor({1.0f}, {1}));
    return run_floats(*session, feeds);
  };

  const std::int64_t before_the_run = anonymous_resident_bytes();
  EXPECT_EQ(run(), std::vector<std::vector<float>>{{static_cast<float>(kSpread)}});
  const std::int64_t after_the_run = anonymous_resident_bytes();
  ASSERT_GE(after_the_run - before_the_run, kMostOfTheSpread)
      << "the arena keeps the spread tensor's memory once the run is over";

  pelora::release_free_runtime_memory();
  const std::int64_t after_the_release = anonymous_resident_bytes();
  EXPECT_GE(after_the_run - after_the_release, kMostOfTheSpread)
      << "anonymous memory " << before_the_run << " bytes before the run, " << after_the_run << " after it, "
      << after_the_release << " after the release";
  EXPECT_EQ(run(), std::vector<std::vector<float>>{{static_cast<float>(kSpread)}})
      << "the next run takes its memory again";
}

TEST(ReleaseFreeRuntimeMemory, DoesNothingBeforeAnySessionAndMayBeCalledAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A new process, where no session was made: the environment's pool of three
  // threads would start two beside the calling one.
  EXPECT_EXIT(
      {
        const int before = thread_count();
        pelora::release_free_runtime_memory();
        pelora::release_free_runtime_memory();
        const int after_releases = thread_count();
        const auto session = pelora::create_inference_session(model_path(test_models::kEmbedderFile),
                                                              {"CPUExecutionProvider"}, {.count = 3});
        const int with_a_session = thread_count();
        Feeds feeds;
        feeds.emplace_back("input", tensor(ramp(3 * 112 * 112, -1, 1), {1, 3, 112, 112}));
        const auto expected = run_floats(*session, feeds);
        pelora::release_free_runtime_memory();
        pelora::release_free_runtime_memory();
        const bool same_after_releases = run_floats(*session, feeds) == expected;
        std::fprintf(stderr, "threads: %d at first, %d after two releases, %d with a session; %s\n", before,
                     after_releases, with_a_session,
                     same_after_releases ? "the session computes the same after releases" : "the session differs");
        std::exit(after_releases == before && with_a_session >= before + 2 && same_after_releases ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
