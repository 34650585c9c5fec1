#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "model_test_support.hpp"
#include "pelora/config.hpp"
#include "pelora/core/enhancer.hpp"
#include "pelora/utils.hpp"
#include "test_graphs.hpp"
#include "test_models.hpp"

namespace pelora::core {
namespace {

// Restores the shared settings after each test.
class FaceEnhancerTest : public ::testing::Test {
 protected:
  GlobalConfig config_;
};

using model_test_support::noise_frame;
using model_test_support::test_model_path;

cv::Mat all_samples_crop() { return model_test_support::all_samples_crop(FaceEnhancer::_model_size); }

cv::Mat crop_blob(const std::vector<float>& values) {
  return model_test_support::crop_blob(values, FaceEnhancer::_model_size);
}

TEST(FaceEnhancerPrepareCropFrame, GivesTheDoublePrecisionValuesChannelFirstInRgbOrder) {
  const cv::Mat crop = all_samples_crop();
  const cv::Mat blob = FaceEnhancer::_prepare_crop_frame(crop);
  ASSERT_EQ(blob.type(), CV_32F);
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 512, 512}));
  const std::size_t plane = crop.total();
  int mismatches = 0;
  for (std::size_t pixel = 0; pixel < plane; ++pixel) {
    const cv::Vec3b bgr = crop.at<cv::Vec3b>(static_cast<int>(pixel));
    for (int channel = 0; channel < 3; ++channel) {
      const double sample = bgr[2 - channel];
      const auto expected = static_cast<float>((sample / 255.0 - 0.5) / 0.5);
      const float actual = blob.ptr<float>(0, channel)[pixel];
      if (actual != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "channel " << channel << " at pixel " << pixel << " from sample " << sample << " is " << actual
                      << ", expected " << expected;
      }
      if (sample == 0) {
        EXPECT_EQ(actual, -1.0f) << "sample 0, channel " << channel;
      } else if (sample == 255) {
        EXPECT_EQ(actual, 1.0f) << "sample 255, channel " << channel;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(FaceEnhancerPrepareCropFrame, RejectsACropThatIsNotAn8BitBgrCropOfTheModelsSize) {
  const struct {
    const char* name;
    cv::Mat crop;
  } cases[] = {{"32-bit floats", cv::Mat(512, 512, CV_32FC3, cv::Scalar::all(0))},
               {"one channel", cv::Mat(512, 512, CV_8UC1, cv::Scalar::all(0))},
               {"128 x 128", cv::Mat(128, 128, CV_8UC3, cv::Scalar::all(0))}};
  for (const auto& [name, crop] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FaceEnhancer::_prepare_crop_frame(crop), std::invalid_argument) << "case " << name;
  }
}

// The written order in 32-bit floats: clip, shift, halve, scale; then rounded half to even.
float reference_scaled(float value) { return (std::clamp(value, -1.0f, 1.0f) + 1.0f) / 2.0f * 255.0f; }

// Values across [-1.5, 1.5] plus, for every 8-bit level, the values a few
// steps around the one whose scaled result is the level plus a half, where
// the rounding decides the sample.
std::vector<float> synthetic_output() {
  const std::size_t plane = FaceEnhancer::_model_size.area();
  std::vector<float> output(3 * plane);
  for (std::size_t index = 0; index < output.size(); ++index) {
    output[index] = -1.5f + 3.0f * static_cast<float>((index * 7919) % output.size()) / output.size();
  }
  std::size_t at = 0;
  for (int level = 0; level < 255; ++level) {
    float value = (level + 0.5f) / 255.0f * 2.0f - 1.0f;
    for (int step = 0; step < 4; ++step) value = std::nextafter(value, -2.0f);
    for (int step = 0; step < 9; ++step, value = std::nextafter(value, 2.0f), at += 97) output[at] = value;
  }
  return output;
}

TEST(FaceEnhancerNormalizeCropFrame, FollowsTheWrittenOrderAndRoundsHalvesToEvenInBgrOrder) {
  const std::vector<float> output = synthetic_output();
  const cv::Mat crop = FaceEnhancer::_normalize_crop_frame(crop_blob(output));
  const cv::Size size = FaceEnhancer::_model_size;
  ASSERT_EQ(crop.type(), CV_8UC3);
  ASSERT_EQ(crop.size(), size);
  const std::size_t plane = size.area();
  int mismatches = 0;
  int halves_rounded_down = 0;
  for (std::size_t pixel = 0; pixel < plane; ++pixel) {
    for (int channel = 0; channel < 3; ++channel) {
      const float value = output[channel * plane + pixel];
      const float scaled = reference_scaled(value);
      const auto expected = static_cast<int>(std::nearbyint(scaled));
      halves_rounded_down += scaled - std::floor(scaled) == 0.5f && expected == std::floor(scaled);
      const int actual = crop.at<cv::Vec3b>(static_cast<int>(pixel))[2 - channel];
      if (actual != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "RGB channel " << channel << " at pixel " << pixel << " from " << value << " (scaled "
                      << scaled << ") is " << actual << ", expected " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(halves_rounded_down, 0) << "no value tried rounding a half down to an even level";
}

TEST(FaceEnhancerNormalizeCropFrame, MapsTheRangeEndsAndTheMiddle) {
  const struct {
    const char* name;
    float value;
    int expected;
  } cases[] = {{"far below -1", -1e30f, 0},
               {"below -1", -1.5f, 0},
               {"-1", -1.0f, 0},
               {"0, 127.5 rounded to even", 0.0f, 128},
               {"1", 1.0f, 255},
               {"above 1", 1.5f, 255},
               {"far above 1", 1e30f, 255},
               {"not a number", std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& [name, value, expected] : cases) {
    SCOPED_TRACE(name);
    const cv::Mat crop =
        FaceEnhancer::_normalize_crop_frame(crop_blob(std::vector<float>(3 * FaceEnhancer::_model_size.area(), value)));
    double low = 0;
    double high = 0;
    cv::minMaxLoc(crop.reshape(1), &low, &high);
    EXPECT_EQ(low, expected) << "case " << name;
    EXPECT_EQ(high, expected) << "case " << name;
  }
}

TEST(FaceEnhancerNormalizeCropFrame, RejectsAnOutputOfAnotherShapeOrType) {
  const int small_shape[] = {3, 128, 128};
  const int batch_shape[] = {1, 3, 512, 512};
  cv::Mat doubles;
  crop_blob(std::vector<float>(3 * 512 * 512, 0.5f)).convertTo(doubles, CV_64F);
  const struct {
    const char* name;
    cv::Mat output;
  } cases[] = {{"3 x 128 x 128", cv::Mat(3, small_shape, CV_32F, cv::Scalar::all(0.5))},
               {"with a batch axis", cv::Mat(4, batch_shape, CV_32F, cv::Scalar::all(0.5))},
               {"64-bit floats", doubles}};
  for (const auto& [name, output] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FaceEnhancer::_normalize_crop_frame(output), std::invalid_argument) << "case " << name;
  }
}

TEST_F(FaceEnhancerTest, BlendFrameWeightsThePastedFrameByThePercentageReadAtEachCall) {
  cv::Mat given(48, 64, CV_8UC3);
  cv::Mat pasted(48, 64, CV_8UC3);
  cv::randu(given, 0, 256);
  cv::randu(pasted, 0, 256);
  const cv::Mat given_copy = given.clone();
  const struct {
    double blend;
    double given_weight;
  } cases[] = {{0, 1.0}, {60, 0.4}, {100, 0.0}};
  for (const auto& [blend, given_weight] : cases) {
    SCOPED_TRACE("blend " + std::to_string(blend));
    config_.face_enhancer_blend = blend;
    const cv::Mat blended = FaceEnhancer(config_)._blend_frame(given, pasted);
    ASSERT_EQ(blended.type(), CV_8UC3) << "blend " << blend;
    ASSERT_EQ(blended.size(), given.size()) << "blend " << blend;
    int mismatches = 0;
    for (std::size_t sample = 0; sample < given.total() * 3; ++sample) {
      const double mix = given.data[sample] * given_weight + pasted.data[sample] * (1 - given_weight);
      const int expected = static_cast<int>(std::lround(mix));
      if (blended.data[sample] != expected && ++mismatches <= 5) {
        ADD_FAILURE() << "blend " << blend << ": sample " << sample << " is " << int{blended.data[sample]}
                      << ", expected " << expected << " from " << int{given.data[sample]} << " and "
                      << int{pasted.data[sample]};
      }
    }
    EXPECT_EQ(mismatches, 0) << "blend " << blend;
  }
  EXPECT_EQ(cv::norm(given, given_copy, cv::NORM_INF), 0) << "the given frame changed";
}

// Blend percentages within the bound of the local blend, among them values outside
// 0 ... 100 where one weight is negative and addWeighted saturates.
const double kLocalBlends[] = {0, 60, 100, 33.3, 99.99, -50, 150, 1e4, -1e4, 204000, -204000};
// Percentages whose weights leave the bound (or are not numbers): the blend runs over the whole frame.
const double kWholeFrameBlends[] = {1e6,
                                    -1e6,
                                    1e9,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};

// addWeighted over one long row (its vector path) and pixel by pixel (its scalar path).
std::pair<cv::Mat, cv::Mat> blended_both_ways(const cv::Mat& given, const cv::Mat& pasted, double weight) {
  cv::Mat long_row;
  cv::addWeighted(given, weight, pasted, 1 - weight, 0, long_row);
  cv::Mat one_by_one(given.size(), CV_8U);
  for (int index = 0; index < given.cols; ++index) {
    const cv::Rect sample(index, 0, 1, 1);
    cv::Mat single;
    cv::addWeighted(given(sample), weight, pasted(sample), 1 - weight, 0, single);
    one_by_one.at<std::uint8_t>(index) = single.at<std::uint8_t>(0);
  }
  return {long_row, one_by_one};
}

TEST(FaceEnhancerBlend, EqualSamplesComeBackUnchangedForEveryWeightWithinTheBound) {
  cv::Mat samples(1, 256, CV_8U);
  for (int sample = 0; sample < 256; ++sample) samples.at<std::uint8_t>(sample) = static_cast<std::uint8_t>(sample);
  for (const double blend : kLocalBlends) {
    SCOPED_TRACE("blend " + std::to_string(blend));
    const double weight = 1 - blend / 100;
    EXPECT_TRUE(FaceEnhancer::_blend_keeps_equal_samples(weight)) << "blend " << blend;
    const auto [long_row, one_by_one] = blended_both_ways(samples, samples, weight);
    EXPECT_EQ(cv::norm(long_row, samples, cv::NORM_INF), 0) << "blend " << blend << ", vector path";
    EXPECT_EQ(cv::norm(one_by_one, samples, cv::NORM_INF), 0) << "blend " << blend << ", scalar path";
  }
  for (const double blend : kWholeFrameBlends) {
    EXPECT_FALSE(FaceEnhancer::_blend_keeps_equal_samples(1 - blend / 100)) << "blend " << blend;
  }
  // Far enough beyond the bound equal samples do change: the bound is needed.
  const auto [long_row, one_by_one] = blended_both_ways(samples, samples, 1 - 1e9 / 100);
  EXPECT_GT(cv::norm(long_row, samples, cv::NORM_INF), 0) << "blend 1e9";
}

TEST(FaceEnhancerBlend, EverySampleIsBlendedAloneWhereverItLiesInTheRow) {
  // Every pair of samples (given, pasted), blended in one row and one by one: a part
  // of the frame blended alone gives the samples of the whole frame's blend.
  cv::Mat given(1, 65536, CV_8U);
  cv::Mat pasted(1, 65536, CV_8U);
  for (int index = 0; index < 65536; ++index) {
    given.at<std::uint8_t>(index) = static_cast<std::uint8_t>(index & 255);
    pasted.at<std::uint8_t>(index) = static_cast<std::uint8_t>(index >> 8);
  }
  for (const double blend : kLocalBlends) {
    SCOPED_TRACE("blend " + std::to_string(blend));
    const auto [long_row, one_by_one] = blended_both_ways(given, pasted, 1 - blend / 100);
    EXPECT_EQ(cv::norm(long_row, one_by_one, cv::NORM_INF), 0) << "blend " << blend;
  }
}

Face target_face_at(double size, cv::Point2d origin) {
  return model_test_support::face_on_template(FaceEnhancer::_model_warp_template, size, origin);
}

// The enhanced crop pasted into the frame, before the blend.
cv::Mat pasted_frame(FaceEnhancer& enhancer, const GlobalConfig& config, const cv::Mat& frame, const Face& face) {
  const auto [crop, matrix] =
      utils::warp_face_by_face_landmark_5(frame, face.landmark_5, FaceEnhancer::_model_warp_template, {512, 512});
  const cv::Mat output = enhancer._forward(FaceEnhancer::_prepare_crop_frame(crop));
  cv::Mat mask;
  cv::min(cv::max(utils::create_static_box_mask({512, 512}, config.face_mask_blur, config.face_mask_padding), 0.0), 1.0,
          mask);
  return utils::paste_back(frame, FaceEnhancer::_normalize_crop_frame(output), mask, matrix);
}

class FaceEnhancerModelTest : public FaceEnhancerTest {
 protected:
  void SetUp() override { config_.face_enhancer_model = test_model_path(test_models::kEnhancerFile); }

  const cv::Mat frame_ = noise_frame({400, 300}, 21);
  const Face target_face_ = target_face_at(160, {120, 50});
};

TEST_F(FaceEnhancerModelTest, BlendsThePastedFrameIntoTheGivenOneWithAndWithoutAWeightInput) {
  const cv::Mat given = frame_.clone();
  cv::Mat pasted_without_weight;
  for (const char* model_file : {test_models::kEnhancerFile, test_models::kEnhancerWeightFile}) {
    SCOPED_TRACE(model_file);
    config_.face_enhancer_model = test_model_path(model_file);
    FaceEnhancer enhancer{config_};
    const cv::Mat pasted = pasted_frame(enhancer, config_, frame_, target_face_);
    ASSERT_GT(cv::norm(pasted, frame_, cv::NORM_INF), 0) << model_file << ": the model changed nothing";
    // The weight model computes the same as the other one for the weight 1.0.
    if (pasted_without_weight.empty()) pasted_without_weight = pasted;
    EXPECT_EQ(cv::norm(pasted, pasted_without_weight, cv::NORM_INF), 0) << model_file << ": not fed the weight 1.0";

    for (const double blend : {0.0, 60.0, 100.0}) {
      SCOPED_TRACE("blend " + std::to_string(blend));
      config_.face_enhancer_blend = blend;
      const cv::Mat enhanced = enhancer.enhance_face(frame_, target_face_);
      ASSERT_EQ(enhanced.type(), CV_8UC3) << model_file << ", blend " << blend;
      ASSERT_EQ(enhanced.size(), frame_.size()) << model_file << ", blend " << blend;
      int mismatches = 0;
      for (std::size_t sample = 0; sample < frame_.total() * 3; ++sample) {
        const double given_weight = 1 - blend / 100;
        const auto expected = static_cast<int>(
            std::lround(frame_.data[sample] * given_weight + pasted.data[sample] * (1 - given_weight)));
        if (enhanced.data[sample] != expected && ++mismatches <= 5) {
          ADD_FAILURE() << model_file << ", blend " << blend << ": sample " << sample << " is "
                        << int{enhanced.data[sample]} << ", expected " << expected;
        }
      }
      EXPECT_EQ(mismatches, 0) << model_file << ", blend " << blend;
    }
  }
  EXPECT_EQ(cv::norm(frame_, given, cv::NORM_INF), 0) << "the given frame changed";
}

TEST_F(FaceEnhancerModelTest, EnhanceFaceAndItsInPlaceFormEqualTheFullFramePasteAndBlend) {
  const struct {
    const char* name;
    cv::Mat frame;
    Face face;
  } scenes[] = {{"face inside the frame", frame_, target_face_},
                {"face over the top-left corner", noise_frame({320, 240}, 22), target_face_at(200, {-90, -70})},
                {"face larger than the frame", noise_frame({200, 150}, 23), target_face_at(700, {-250, -300})},
                {"face far outside the frame", noise_frame({200, 150}, 24), target_face_at(100, {900, 900})},
                // A crop this much larger than its face takes the paste beyond its fixed-point range.
                {"face of a thousandth of a pixel", noise_frame({200, 150}, 25), target_face_at(0.001, {100, 75})}};
  std::vector<double> blends(std::begin(kLocalBlends), std::end(kLocalBlends));
  blends.insert(blends.end(), std::begin(kWholeFrameBlends), std::end(kWholeFrameBlends));
  FaceEnhancer enhancer{config_};
  for (const auto& [name, frame, face] : scenes) {
    const cv::Mat given = frame.clone();
    const cv::Mat pasted = pasted_frame(enhancer, config_, frame, face);
    for (const double blend : blends) {
      SCOPED_TRACE(std::string(name) + ", blend " + std::to_string(blend));
      config_.face_enhancer_blend = blend;
      const cv::Mat expected = FaceEnhancer(config_)._blend_frame(frame, pasted);
      const cv::Mat enhanced = enhancer.enhance_face(frame, face);
      EXPECT_EQ(cv::norm(enhanced, expected, cv::NORM_INF), 0) << name << ", blend " << blend;
      cv::Mat in_place = frame.clone();
      enhancer.enhance_face_in_place(in_place, face);
      EXPECT_EQ(cv::norm(in_place, expected, cv::NORM_INF), 0) << name << ", blend " << blend << ", in place";
      EXPECT_EQ(cv::norm(frame, given, cv::NORM_INF), 0) << name << ": the given frame changed";
    }
  }
}

TEST_F(FaceEnhancerModelTest, ReadsTheMaskSettingsAtEachCall) {
  config_.face_enhancer_blend = 100;
  FaceEnhancer enhancer{config_};
  const cv::Mat with_default_mask = enhancer.enhance_face(frame_, target_face_);
  config_.face_mask_padding = {50, 50, 50, 50};
  const cv::Mat with_empty_mask = enhancer.enhance_face(frame_, target_face_);
  EXPECT_GT(cv::norm(with_default_mask, frame_, cv::NORM_INF), 0) << "nothing was enhanced";
  EXPECT_EQ(cv::norm(with_empty_mask, frame_, cv::NORM_INF), 0) << "a part of the crop showed through a zero box mask";
}

TEST_F(FaceEnhancerModelTest, PrepareRetriesAfterAFailureAndThenKeepsItsSession) {
  FaceEnhancer enhancer{config_};
  EXPECT_FALSE(enhancer.session()) << "a session was opened before prepare";
  const std::string missing = test_model_path("missing_gfpgan.onnx");
  config_.face_enhancer_model = missing;
  EXPECT_ANY_THROW(enhancer.prepare()) << "a missing model file was accepted";
  EXPECT_FALSE(enhancer.session()) << "a failed prepare kept a session";

  config_.face_enhancer_model = test_model_path(test_models::kEnhancerFile);
  enhancer.prepare();
  const auto session = enhancer.session();
  ASSERT_TRUE(session);

  // The path is resolved when the session opens; a changed setting changes neither.
  config_.face_enhancer_model = missing;
  ASSERT_NO_THROW(enhancer.enhance_face(frame_, target_face_));
  EXPECT_EQ(enhancer.model_path(), test_model_path(test_models::kEnhancerFile)) << "the path the session came from";
  EXPECT_EQ(enhancer.session(), session) << "the session was replaced";
}

TEST_F(FaceEnhancerModelTest, AModelWithoutTheEnhancersInputFailsToRun) {
  config_.face_enhancer_model = test_model_path(test_models::kSwapperFile);
  FaceEnhancer enhancer{config_};
  EXPECT_THROW(enhancer.enhance_face(frame_, target_face_), Ort::Exception);
}

TEST_F(FaceEnhancerModelTest, FeedsAndReadsHalfPrecisionTensorsWhereTheModelDeclaresThem) {
  const test_graphs::ScratchFolder folder("lumaris_enhancer_half");
  const std::string half_model_path = model_test_support::half_precision_copy(folder, test_models::kEnhancerWeightFile);
  config_.face_enhancer_blend = 100;
  config_.face_enhancer_model = test_model_path(test_models::kEnhancerWeightFile);
  FaceEnhancer float_enhancer{config_};
  const cv::Mat from_float = float_enhancer.enhance_face(frame_, target_face_);
  config_.face_enhancer_model = half_model_path;
  FaceEnhancer half_enhancer{config_};
  const cv::Mat from_half = half_enhancer.enhance_face(frame_, target_face_);
  ASSERT_GT(cv::norm(from_float, frame_, cv::NORM_INF), 0) << "the model changed nothing";
  // Rounding the tensors to float16 moves a sample by a step or two at most.
  EXPECT_LE(cv::norm(from_half, from_float, cv::NORM_INF), 2) << "the float16 model gave another frame";
}

TEST_F(FaceEnhancerModelTest, AStopRequestEndsTheCallAtTheNextInterruptionPoint) {
  FaceEnhancer enhancer{config_};
  enhancer.prepare();
  model_test_support::expect_call_ends_at_a_stop_request([&] { enhancer.enhance_face(frame_, target_face_); });
}

// Runs the real GFPGAN model when LUMARIS_REAL_MODELS_DIR names a folder holding it.
TEST_F(FaceEnhancerModelTest, EnhancesAFaceWithTheRealModel) {
  const char* folder = std::getenv("LUMARIS_REAL_MODELS_DIR");
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "LUMARIS_REAL_MODELS_DIR is not set";
  const auto model_path = std::filesystem::path(folder) / "gfpgan_1.4.onnx";
  if (!std::filesystem::is_regular_file(model_path)) GTEST_SKIP() << model_path << " is missing";
  config_.face_enhancer_model = model_path.string();
  config_.face_enhancer_blend = 100;

  FaceEnhancer enhancer{config_};
  const cv::Mat given = frame_.clone();
  const cv::Mat enhanced = enhancer.enhance_face(frame_, target_face_);
  ASSERT_EQ(enhanced.type(), CV_8UC3);
  ASSERT_EQ(enhanced.size(), frame_.size());
  EXPECT_GT(cv::norm(enhanced, frame_, cv::NORM_INF), 0) << "nothing was enhanced";
  EXPECT_EQ(cv::norm(enhanced(cv::Rect(0, 0, 100, 40)), frame_(cv::Rect(0, 0, 100, 40)), cv::NORM_INF), 0)
      << "pixels far from the face changed";
  EXPECT_EQ(cv::norm(frame_, given, cv::NORM_INF), 0) << "the given frame changed";
}

}  // namespace
}  // namespace pelora::core
