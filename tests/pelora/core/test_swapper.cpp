#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "model_test_support.hpp"
#include "pelora/config.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/core/swapper.hpp"
#include "pelora/utils.hpp"
#include "test_graphs.hpp"
#include "test_models.hpp"

namespace pelora::core {
namespace {

using model_test_support::crop_blob;
using model_test_support::noise_frame;
using model_test_support::test_model_path;

cv::Mat all_samples_crop() { return model_test_support::all_samples_crop(FaceSwapper::_model_size); }

// A crop cut out of a larger frame, so its rows are not contiguous.
cv::Mat region_of_larger_frame() {
  cv::Mat frame(200, 180, CV_8UC3);
  cv::randu(frame, 0, 256);
  return frame(cv::Rect(20, 30, 128, 128));
}

cv::Mat crop_blob(const std::vector<float>& values) { return crop_blob(values, FaceSwapper::_model_size); }

TEST(FaceSwapperPrepareCropFrame, GivesTheDoublePrecisionValuesChannelFirstInRgbOrder) {
  const struct {
    const char* name;
    cv::Mat crop;
  } cases[] = {{"every sample value", all_samples_crop()}, {"region of a larger frame", region_of_larger_frame()}};
  for (const auto& [name, crop] : cases) {
    SCOPED_TRACE(name);
    const cv::Mat blob = FaceSwapper::_prepare_crop_frame(crop);
    ASSERT_EQ(blob.type(), CV_32F) << "case " << name;
    ASSERT_EQ(blob.dims, 4) << "case " << name;
    EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 128, 128})) << "case " << name;
    int mismatches = 0;
    for (int row = 0; row < crop.rows; ++row) {
      for (int col = 0; col < crop.cols; ++col) {
        const cv::Vec3b bgr = crop.at<cv::Vec3b>(row, col);
        for (int channel = 0; channel < 3; ++channel) {
          const double sample = bgr[2 - channel];
          const auto expected = static_cast<float>((sample / 255.0 - FaceSwapper::_model_mean[channel]) /
                                                   FaceSwapper::_model_standard_deviation[channel]);
          const float actual = blob.ptr<float>(0, channel)[row * crop.cols + col];
          if (actual != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "case " << name << ": channel " << channel << " at (" << row << ", " << col
                          << ") from sample " << sample << " is " << actual << ", expected " << expected;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << "case " << name;
  }
}

TEST(FaceSwapperPrepareCropFrame, RejectsACropThatIsNotAn8BitBgrCropOfTheModelsSize) {
  const struct {
    const char* name;
    cv::Mat crop;
  } cases[] = {{"32-bit floats", cv::Mat(128, 128, CV_32FC3, cv::Scalar::all(0))},
               {"one channel", cv::Mat(128, 128, CV_8UC1, cv::Scalar::all(0))},
               {"64 x 64", cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0))}};
  for (const auto& [name, crop] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FaceSwapper::_prepare_crop_frame(crop), std::invalid_argument) << "case " << name;
  }
}

// A model output covering the range from well below 0 to well above 1, each
// channel with its own values, and the extremes a model might give.
std::vector<float> synthetic_output() {
  const std::size_t plane = FaceSwapper::_model_size.area();
  std::vector<float> output(3 * plane);
  for (std::size_t index = 0; index < output.size(); ++index) {
    output[index] = -0.5f + 2.0f * static_cast<float>((index * 7919) % output.size()) / output.size();
  }
  const float extremes[] = {-std::numeric_limits<float>::infinity(), -1e30f, -1e-7f, 0.0f, 1.0f, 1.0000001f, 1e30f,
                            std::numeric_limits<float>::infinity()};
  for (std::size_t index = 0; index < std::size(extremes); ++index) output[index * 1001] = extremes[index];
  return output;
}

TEST(FaceSwapperNormalizeCropFrame, ClipsToTheUnitRangeAndScalesTo255WithoutRoundingInBgrOrder) {
  const std::vector<float> output = synthetic_output();
  const cv::Mat crop = FaceSwapper::_normalize_crop_frame(crop_blob(output));
  const cv::Size size = FaceSwapper::_model_size;
  ASSERT_EQ(crop.type(), CV_32FC3);
  ASSERT_EQ(crop.size(), size);
  const std::size_t plane = size.area();
  int mismatches = 0;
  int clipped_low = 0;
  int clipped_high = 0;
  int fractional = 0;
  for (int row = 0; row < size.height; ++row) {
    for (int col = 0; col < size.width; ++col) {
      for (int channel = 0; channel < 3; ++channel) {
        const float value = output[channel * plane + row * size.width + col];
        const float expected = std::clamp(value, 0.0f, 1.0f) * 255.0f;
        const float actual = crop.at<cv::Vec3f>(row, col)[2 - channel];
        clipped_low += value < 0.0f;
        clipped_high += value > 1.0f;
        fractional += expected != std::floor(expected);
        if (actual != expected && ++mismatches <= 5) {
          ADD_FAILURE() << "RGB channel " << channel << " at (" << row << ", " << col << ") from " << value << " is "
                        << actual << ", expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The output exercised both clips and kept fractions.
  EXPECT_GT(clipped_low, 0);
  EXPECT_GT(clipped_high, 0);
  EXPECT_GT(fractional, 0);
}

TEST(FaceSwapperNormalizeCropFrame, MapsValuesBeyondTheRangeToTheEnds) {
  const struct {
    const char* name;
    float value;
    float expected;
  } cases[] = {{"below 0", -0.25f, 0.0f},
               {"far below 0", -1e30f, 0.0f},
               {"0", 0.0f, 0.0f},
               {"1", 1.0f, 255.0f},
               {"above 1", 1.5f, 255.0f},
               {"far above 1", 1e30f, 255.0f},
               {"not a number", std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& [name, value, expected] : cases) {
    SCOPED_TRACE(name);
    const cv::Mat crop =
        FaceSwapper::_normalize_crop_frame(crop_blob(std::vector<float>(3 * FaceSwapper::_model_size.area(), value)));
    double low = 0;
    double high = 0;
    cv::minMaxLoc(crop.reshape(1), &low, &high);
    EXPECT_EQ(low, expected) << "case " << name;
    EXPECT_EQ(high, expected) << "case " << name;
  }
}

TEST(FaceSwapperNormalizeCropFrame, RejectsAnOutputOfAnotherShapeOrType) {
  const int small_shape[] = {3, 64, 64};
  const int batch_shape[] = {1, 3, 128, 128};
  cv::Mat doubles;
  crop_blob(std::vector<float>(3 * 128 * 128, 0.5f)).convertTo(doubles, CV_64F);
  const struct {
    const char* name;
    cv::Mat output;
  } cases[] = {{"3 x 64 x 64", cv::Mat(3, small_shape, CV_32F, cv::Scalar::all(0.5))},
               {"with a batch axis", cv::Mat(4, batch_shape, CV_32F, cv::Scalar::all(0.5))},
               {"64-bit floats", doubles}};
  for (const auto& [name, output] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FaceSwapper::_normalize_crop_frame(output), std::invalid_argument) << "case " << name;
  }
}

TEST(FaceSwapper, WarpTemplateLiesEightPixelsRightOfTheEmbeddersTemplate) {
  for (int point = 0; point < 5; ++point) {
    const double x = FaceSwapper::_model_warp_template(point, 0) * 128;
    const double y = FaceSwapper::_model_warp_template(point, 1) * 128;
    EXPECT_NEAR(x, FaceEmbedder::_model_warp_template(point, 0) * 112 + 8, 1e-6) << "point " << point;
    EXPECT_NEAR(y, FaceEmbedder::_model_warp_template(point, 1) * 112, 1e-6) << "point " << point;
  }
}

Face face_with_embedding(Embedding embedding, Embedding normed_embedding = {}) {
  Face face{};
  face.embedding = std::move(embedding);
  face.normed_embedding = std::move(normed_embedding);
  return face;
}

Face target_face_at(double size, cv::Point2d origin) {
  return model_test_support::face_on_template(FaceSwapper::_model_warp_template, size, origin);
}

// (e . W) / |e| in 64-bit floats, with W the matrix stored in the model file.
std::vector<double> reference_source(const Embedding& embedding, const std::string& model_path) {
  const auto model = load_last_initializer(model_path);
  const std::vector<float> matrix = model->to_floats();
  const std::size_t cols = model->shape[1];
  std::vector<double> projected(cols, 0.0);
  double square_sum = 0;
  for (std::size_t row = 0; row < embedding.size(); ++row) {
    for (std::size_t col = 0; col < cols; ++col) projected[col] += double{embedding[row]} * matrix[row * cols + col];
    square_sum += double{embedding[row]} * embedding[row];
  }
  for (double& value : projected) value /= std::sqrt(square_sum);
  return projected;
}

template <typename A, typename B>
double max_difference(const std::vector<A>& a, const std::vector<B>& b) {
  EXPECT_EQ(a.size(), b.size());
  double largest = 0;
  for (std::size_t index = 0; index < std::min(a.size(), b.size()); ++index) {
    largest = std::max(largest, std::abs(double{a[index]} - double{b[index]}));
  }
  return largest;
}

// Runs against the generated test model and restores the shared settings afterwards.
class FaceSwapperModelTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.face_swapper_model = test_model_path(test_models::kSwapperFile); }

  const Embedding source_embedding_ = test_models::pseudo_random_values(11, test_models::kEmbeddingLength, 1.0f);
  const cv::Mat frame_ = noise_frame({320, 240}, 7);
  const Face target_face_ = target_face_at(150, {90, 40});

  GlobalConfig config_;
};

TEST_F(FaceSwapperModelTest, SourceTensorIsTheProjectedEmbeddingOverItsNormAndIgnoresItsScale) {
  FaceSwapper swapper{config_};
  swapper.prepare();
  const std::vector<float> source = swapper._prepare_source_embedding(face_with_embedding(source_embedding_));
  // Values of the order of 1; float rounding over 512 terms stays far below 1e-4.
  EXPECT_LT(max_difference(source, reference_source(source_embedding_, test_model_path(test_models::kSwapperFile))),
            1e-4);
  for (const float factor : {0.5f, 2.0f, 3.7f, 1e3f, 1e-3f}) {
    SCOPED_TRACE("factor " + std::to_string(factor));
    Embedding scaled = source_embedding_;
    for (float& value : scaled) value *= factor;
    EXPECT_LT(max_difference(swapper._prepare_source_embedding(face_with_embedding(scaled)), source), 1e-4)
        << "embedding scaled by " << factor;
  }
}

TEST_F(FaceSwapperModelTest, SourceTensorComesFromTheRawEmbeddingNotTheNormedOne) {
  FaceSwapper swapper{config_};
  swapper.prepare();
  const Embedding other_direction = test_models::pseudo_random_values(12, test_models::kEmbeddingLength, 1.0f);
  const std::vector<float> source =
      swapper._prepare_source_embedding(face_with_embedding(source_embedding_, other_direction));
  const std::string model_path = test_model_path(test_models::kSwapperFile);
  EXPECT_LT(max_difference(source, reference_source(source_embedding_, model_path)), 1e-4);
  EXPECT_GT(max_difference(source, reference_source(other_direction, model_path)), 0.1)
      << "the tensor follows normed_embedding";
}

TEST_F(FaceSwapperModelTest, SourceTensorNeedsAnEmbeddingOfTheMatrixsLength) {
  FaceSwapper swapper{config_};
  swapper.prepare();
  const struct {
    const char* name;
    Embedding embedding;
  } cases[] = {{"no embedding", {}}, {"one value short", Embedding(test_models::kEmbeddingLength - 1, 1.0f)}};
  for (const auto& [name, embedding] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(swapper._prepare_source_embedding(face_with_embedding(embedding)), std::invalid_argument)
        << "case " << name;
  }
}

TEST_F(FaceSwapperModelTest, SwapFaceIsTheClippedModelCropPastedThroughTheClippedBoxMask) {
  const cv::Mat given = frame_.clone();
  const struct {
    const char* name;
    double blur;
    Padding padding;
  } cases[] = {{"default mask", 0.3, {0, 0, 0, 0}},
               {"no blur", 0.0, {0, 0, 0, 0}},
               {"padding 10", 0.3, {10, 10, 10, 10}},
               {"uneven padding", 0.5, {5, 10, 15, 20}}};
  FaceSwapper swapper{config_};
  for (const auto& [name, blur, padding] : cases) {
    SCOPED_TRACE(name);
    config_.face_mask_blur = blur;
    config_.face_mask_padding = padding;
    const cv::Mat swapped = swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_);
    ASSERT_EQ(swapped.type(), CV_8UC3) << "case " << name;
    ASSERT_EQ(swapped.size(), frame_.size()) << "case " << name;

    const auto [crop, matrix] = utils::warp_face_by_face_landmark_5(frame_, target_face_.landmark_5,
                                                                    FaceSwapper::_model_warp_template, {128, 128});
    const cv::Mat output =
        swapper._forward(FaceSwapper::_prepare_crop_frame(crop), face_with_embedding(source_embedding_));
    // The test model's output leaves [0, 1] on both sides, so the clip takes part.
    ASSERT_EQ(std::vector<int>(output.size.p, output.size.p + output.dims), (std::vector<int>{3, 128, 128}))
        << "case " << name;
    const std::span<const float> values(output.ptr<float>(), output.total());
    EXPECT_LT(*std::min_element(values.begin(), values.end()), 0.0f) << "case " << name;
    EXPECT_GT(*std::max_element(values.begin(), values.end()), 1.0f) << "case " << name;
    cv::Mat mask;
    cv::min(cv::max(utils::create_static_box_mask({128, 128}, blur, padding), 0.0), 1.0, mask);
    const cv::Mat expected = utils::paste_back(frame_, FaceSwapper::_normalize_crop_frame(output), mask, matrix);
    EXPECT_EQ(cv::norm(swapped, expected, cv::NORM_INF), 0) << "case " << name;
    EXPECT_GT(cv::norm(swapped, frame_, cv::NORM_INF), 0) << "case " << name << ": nothing was swapped";
  }
  EXPECT_EQ(cv::norm(frame_, given, cv::NORM_INF), 0) << "the given frame changed";
}

TEST_F(FaceSwapperModelTest, SwapFaceInPlaceEndsWithTheFrameThatSwapFaceReturns) {
  const struct {
    const char* name;
    cv::Mat frame;
    Face face;
  } scenes[] = {{"face inside the frame", frame_, target_face_},
                {"face over the bottom-right corner", noise_frame({320, 240}, 9), target_face_at(200, {220, 150})},
                {"face larger than the frame", noise_frame({200, 150}, 10), target_face_at(700, {-250, -300})},
                {"face far outside the frame", noise_frame({200, 150}, 11), target_face_at(100, {-900, 900})}};
  FaceSwapper swapper{config_};
  for (const auto& [name, frame, face] : scenes) {
    SCOPED_TRACE(name);
    const cv::Mat swapped = swapper.swap_face(frame, face_with_embedding(source_embedding_), face);
    cv::Mat in_place = frame.clone();
    swapper.swap_face_in_place(in_place, face_with_embedding(source_embedding_), face);
    EXPECT_EQ(cv::norm(in_place, swapped, cv::NORM_INF), 0) << "case " << name;
  }
  EXPECT_GT(
      cv::norm(swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_), frame_, cv::NORM_INF),
      0)
      << "nothing was swapped";
}

TEST_F(FaceSwapperModelTest, AMaskPaddedAwayEntirelyLeavesTheFrameAsItWas) {
  config_.face_mask_padding = {50, 50, 50, 50};
  FaceSwapper swapper{config_};
  const cv::Mat swapped = swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_);
  EXPECT_EQ(cv::norm(swapped, frame_, cv::NORM_INF), 0) << "a part of the crop showed through a zero box mask";
}

TEST_F(FaceSwapperModelTest, InputsDeclaredInEitherOrderAreFedAlike) {
  FaceSwapper target_first{config_};
  const cv::Mat from_target_first =
      target_first.swap_face(frame_, face_with_embedding(source_embedding_), target_face_);
  config_.face_swapper_model = test_model_path(test_models::kSwapperSourceFirstFile);
  FaceSwapper source_first{config_};
  const cv::Mat from_source_first =
      source_first.swap_face(frame_, face_with_embedding(source_embedding_), target_face_);
  EXPECT_GT(cv::norm(from_target_first, frame_, cv::NORM_INF), 0) << "nothing was swapped";
  EXPECT_EQ(cv::norm(from_target_first, from_source_first, cv::NORM_INF), 0)
      << "the source-first model gave another frame";
}

TEST_F(FaceSwapperModelTest, PrepareRetriesAfterAFailureAndThenKeepsItsSessionAndMatrix) {
  FaceSwapper swapper{config_};
  EXPECT_FALSE(swapper.session()) << "a session was opened before prepare";
  const std::string missing = test_model_path("missing_inswapper.onnx");
  config_.face_swapper_model = missing;
  EXPECT_ANY_THROW(swapper.prepare()) << "a missing model file was accepted";
  EXPECT_FALSE(swapper.session()) << "a failed prepare kept a session";
  EXPECT_FALSE(swapper.model()) << "a failed prepare kept a matrix";

  const std::string path = test_model_path(test_models::kSwapperFile);
  config_.face_swapper_model = path;
  swapper.prepare();
  const auto session = swapper.session();
  const auto model = swapper.model();
  ASSERT_TRUE(session);
  const auto last_initializer = load_last_initializer(path);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->shape, last_initializer->shape) << "the matrix is not the model file's last initializer";
  EXPECT_EQ(model->data, last_initializer->data) << "the matrix is not the model file's last initializer";

  // The path is resolved when the session opens; a changed setting changes none of them.
  config_.face_swapper_model = missing;
  ASSERT_NO_THROW(swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_));
  EXPECT_EQ(swapper.model_path(), path) << "the path the session came from";
  EXPECT_EQ(swapper.session(), session) << "the session was replaced";
  EXPECT_EQ(swapper.model(), model) << "the matrix was replaced";
}

TEST_F(FaceSwapperModelTest, AModelWithoutTheSwappersInputsFailsToRun) {
  config_.face_swapper_model = test_model_path(test_models::kEnhancerFile);
  FaceSwapper swapper{config_};
  EXPECT_THROW(swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_), Ort::Exception);
}

TEST_F(FaceSwapperModelTest, TwoThreadsSwappingAtOnceShareOneSwapper) {
  FaceSwapper swapper{config_};
  cv::Mat results[2];
  {
    std::jthread first(
        [&] { results[0] = swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_); });
    std::jthread second(
        [&] { results[1] = swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_); });
  }
  ASSERT_FALSE(results[0].empty());
  ASSERT_FALSE(results[1].empty());
  EXPECT_EQ(cv::norm(results[0], results[1], cv::NORM_INF), 0);
}

TEST_F(FaceSwapperModelTest, FeedsAndReadsHalfPrecisionTensorsWhereTheModelDeclaresThem) {
  const test_graphs::ScratchFolder folder("lumaris_swapper_half");
  const std::string half_model_path = model_test_support::half_precision_copy(folder, test_models::kSwapperFile);
  config_.face_swapper_model = test_model_path(test_models::kSwapperFile);
  FaceSwapper float_swapper{config_};
  const cv::Mat from_float = float_swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_);
  config_.face_swapper_model = half_model_path;
  FaceSwapper half_swapper{config_};
  const cv::Mat from_half = half_swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_);
  ASSERT_GT(cv::norm(from_float, frame_, cv::NORM_INF), 0) << "the model changed nothing";
  // Rounding the tensors to float16 moves a sample by a step or two at most.
  EXPECT_LE(cv::norm(from_half, from_float, cv::NORM_INF), 2) << "the float16 model gave another frame";
}

TEST_F(FaceSwapperModelTest, AStopRequestEndsTheCallAtTheNextInterruptionPoint) {
  FaceSwapper swapper{config_};
  swapper.prepare();
  model_test_support::expect_call_ends_at_a_stop_request(
      [&] { swapper.swap_face(frame_, face_with_embedding(source_embedding_), target_face_); });
}

// Runs the real inswapper model when LUMARIS_REAL_MODELS_DIR names a folder holding it.
TEST_F(FaceSwapperModelTest, SwapsAFaceWithTheRealModel) {
  const char* folder = std::getenv("LUMARIS_REAL_MODELS_DIR");
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "LUMARIS_REAL_MODELS_DIR is not set";
  const auto model_path = std::filesystem::path(folder) / "inswapper_128_fp16.onnx";
  if (!std::filesystem::is_regular_file(model_path)) GTEST_SKIP() << model_path << " is missing";
  config_.face_swapper_model = model_path.string();

  FaceSwapper swapper{config_};
  swapper.prepare();
  const Embedding embedding = test_models::pseudo_random_values(13, 512, 1.0f);
  const std::vector<float> source = swapper._prepare_source_embedding(face_with_embedding(embedding));
  EXPECT_LT(max_difference(source, reference_source(embedding, model_path.string())), 1e-3);

  const cv::Mat frame = noise_frame({400, 300}, 8);
  const cv::Mat given = frame.clone();
  const cv::Mat swapped = swapper.swap_face(frame, face_with_embedding(embedding), target_face_at(180, {110, 60}));
  ASSERT_EQ(swapped.type(), CV_8UC3);
  ASSERT_EQ(swapped.size(), frame.size());
  EXPECT_GT(cv::norm(swapped, frame, cv::NORM_INF), 0) << "nothing was swapped";
  EXPECT_EQ(cv::norm(swapped(cv::Rect(0, 0, 100, 50)), frame(cv::Rect(0, 0, 100, 50)), cv::NORM_INF), 0)
      << "pixels far from the face changed";
  EXPECT_EQ(cv::norm(frame, given, cv::NORM_INF), 0) << "the given frame changed";
}

}  // namespace
}  // namespace pelora::core
