#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "pelora/config.hpp"
#include "pelora/core/embedder.hpp"
#include "pelora/utils.hpp"
#include "test_graphs.hpp"
#include "test_models.hpp"

namespace {

using pelora::Embedding;
using pelora::core::FaceEmbedder;

// Every test starts from the settings as they were and leaves them so.
class EmbedderTest : public ::testing::Test {
 protected:
  pelora::GlobalConfig config_;
};

double norm_of(const Embedding& embedding) {
  double squares = 0.0;
  for (const float value : embedding) squares += static_cast<double>(value) * value;
  return std::sqrt(squares);
}

TEST_F(EmbedderTest, CropTensorIsRgbChannelFirstScaledToPlusMinusOne) {
  struct Case {
    const char* name;
    cv::Scalar low;
    cv::Scalar high;
  };
  // Blue only, green only, red only, and every sample value.
  const Case cases[] = {
      {"blue only", {1, 0, 0}, {256, 1, 1}},
      {"green only", {0, 1, 0}, {1, 256, 1}},
      {"red only", {0, 0, 1}, {1, 1, 256}},
      {"all values", {0, 0, 0}, {256, 256, 256}},
  };
  cv::RNG rng(2024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat crop(112, 112, CV_8UC3);
    rng.fill(crop, cv::RNG::UNIFORM, c.low, c.high);
    crop.at<cv::Vec3b>(0, 0) = {0, 0, 0};
    crop.at<cv::Vec3b>(0, 1) = {255, 255, 255};
    const cv::Mat original = crop.clone();

    const cv::Mat blob = FaceEmbedder::_prepare_crop_frame(crop);

    ASSERT_EQ(blob.dims, 4);
    ASSERT_EQ(blob.type(), CV_32F);
    ASSERT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, 3, 112, 112}));
    int mismatches = 0;
    for (int channel = 0; channel < 3; ++channel) {
      const float* plane = blob.ptr<float>(0, channel);
      const int bgr_channel = 2 - channel;
      for (int y = 0; y < 112; ++y) {
        for (int x = 0; x < 112; ++x) {
          const auto expected = static_cast<float>(crop.at<cv::Vec3b>(y, x)[bgr_channel] / 127.5 - 1.0);
          if (plane[y * 112 + x] != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "tensor channel " << channel << " at (" << x << ", " << y << "): " << plane[y * 112 + x]
                          << " instead of " << expected;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(blob.ptr<float>(0, 0)[0], -1.0f) << "sample 0";
    EXPECT_EQ(blob.ptr<float>(0, 0)[1], 1.0f) << "sample 255";
    EXPECT_EQ(cv::norm(crop, original, cv::NORM_INF), 0.0) << "the crop was modified";
  }

  // A frame that is blue and nothing else reaches the model in the third channel.
  const cv::Mat blue(112, 112, CV_8UC3, cv::Scalar(200, 0, 0));
  const cv::Mat blob = FaceEmbedder::_prepare_crop_frame(blue);
  const cv::Mat red_plane(112, 112, CV_32F, const_cast<float*>(blob.ptr<float>(0, 0)));
  const cv::Mat blue_plane(112, 112, CV_32F, const_cast<float*>(blob.ptr<float>(0, 2)));
  EXPECT_EQ(cv::countNonZero(red_plane != -1.0f), 0) << "the first channel holds the absent red";
  EXPECT_EQ(cv::countNonZero(blue_plane != static_cast<float>(200 / 127.5 - 1.0)), 0)
      << "the third channel holds the blue samples";
}

TEST_F(EmbedderTest, CropTensorRejectsOtherCrops) {
  struct Case {
    const char* name;
    cv::Mat crop;
  };
  const Case cases[] = {
      {"128 x 128", cv::Mat(128, 128, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"one channel", cv::Mat(112, 112, CV_8UC1, cv::Scalar(1))},
      {"floats", cv::Mat(112, 112, CV_32FC3, cv::Scalar(1, 2, 3))},
      {"empty", cv::Mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(FaceEmbedder::_prepare_crop_frame(c.crop), std::invalid_argument) << c.name;
  }
}

TEST_F(EmbedderTest, NormedEmbeddingHasUnitLengthAndTheSameDirection) {
  struct Case {
    const char* name;
    Embedding embedding;
  };
  Embedding wide(512);
  cv::RNG rng(7);
  for (float& value : wide) value = static_cast<float>(rng.uniform(-3.0, 3.0));
  const Case cases[] = {
      {"3-4-5", {3.0f, 4.0f}},           {"one negative element", {-0.25f}},
      {"512 random elements", wide},     {"tiny values", {1e-20f, -2e-20f, 3e-20f}},
      {"large values", {3e18f, -4e18f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Embedding normed = FaceEmbedder::_normalize_embedding(c.embedding);
    ASSERT_EQ(normed.size(), c.embedding.size());
    EXPECT_NEAR(norm_of(normed), 1.0, 1e-6) << c.name;
    const double scale = norm_of(c.embedding);
    for (std::size_t k = 0; k < normed.size(); ++k) {
      EXPECT_NEAR(normed[k] * scale, c.embedding[k], 1e-6 * scale) << "element " << k;
    }
  }
  const Embedding normed = FaceEmbedder::_normalize_embedding({3.0f, 4.0f});
  EXPECT_FLOAT_EQ(normed[0], 0.6f);
  EXPECT_FLOAT_EQ(normed[1], 0.8f);
}

// ---------------------------------------------------------------- with a session

std::string test_model(const char* file) { return (std::filesystem::path(LUMARIS_TEST_MODELS_DIR) / file).string(); }

// Landmarks of a face of the given size centred at (cx, cy), laid out like the template.
pelora::FaceLandmark5 face_at(double cx, double cy, double size) {
  pelora::FaceLandmark5 landmarks;
  for (int k = 0; k < 5; ++k) {
    landmarks(k, 0) = cx + (FaceEmbedder::_model_warp_template(k, 0) - 0.5) * size;
    landmarks(k, 1) = cy + (FaceEmbedder::_model_warp_template(k, 1) - 0.5) * size;
  }
  return landmarks;
}

// A frame with a coloured square face and a patterned background.
cv::Mat face_frame(cv::Size size, cv::Point centre, int side, cv::Scalar colour) {
  cv::Mat frame(size, CV_8UC3);
  cv::RNG(5).fill(frame, cv::RNG::UNIFORM, 0, 60);
  cv::rectangle(frame, cv::Rect(centre.x - side / 2, centre.y - side / 2, side, side), colour, cv::FILLED);
  return frame;
}

// The model that hands back its input: the embedding is then the flattened input tensor.
TEST_F(EmbedderTest, EmbeddingIsTheFlattenedOutputOfTheAlignedRgbCrop) {
  test_graphs::ScratchFolder folder("lumaris_embedder_types");
  // Only blue: the crop reaches the model with the blue samples in its third channel.
  const cv::Mat frame = face_frame({200, 160}, {90, 80}, 60, {230, 0, 0});
  const cv::Mat original = frame.clone();
  const pelora::FaceLandmark5 landmarks = face_at(90, 80, 70);
  const cv::Mat crop = pelora::utils::warp_face_by_face_landmark_5(frame, landmarks, FaceEmbedder::_model_warp_template,
                                                                   FaceEmbedder::_model_size)
                           .first;
  const cv::Mat blob = FaceEmbedder::_prepare_crop_frame(crop);
  for (const test_graphs::CastCase& c : test_graphs::kCastCases) {
    SCOPED_TRACE(c.name);
    config_.face_embedder_model = test_graphs::write_cast_model(folder.path(), "input", c);
    FaceEmbedder embedder{config_};
    const auto [embedding, normed_embedding] = embedder.calc_embedding(frame, landmarks);
    ASSERT_EQ(embedding.size(), 3u * 112 * 112);
    const int mismatches = test_graphs::count_cast_mismatches({blob.ptr<float>(), blob.total()}, embedding, c);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(normed_embedding, FaceEmbedder::_normalize_embedding(embedding));
    const cv::Mat third_channel(112, 112, CV_32F, const_cast<float*>(embedding.data() + 2 * 112 * 112));
    const cv::Mat first_channel(112, 112, CV_32F, const_cast<float*>(embedding.data()));
    EXPECT_GT(cv::norm(third_channel, first_channel, cv::NORM_INF), 1.0) << "blue arrives as the third channel";
    EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0) << "the frame was modified";
  }
}

TEST_F(EmbedderTest, TestModelGivesUnitNormedIdentitiesThatFollowTheFace) {
  config_.face_embedder_model = test_model(test_models::kEmbedderFile);
  FaceEmbedder embedder{config_};
  EXPECT_FALSE(embedder.session()) << "construction opens nothing";
  const cv::Scalar orange(40, 140, 250);
  const cv::Mat frame = face_frame({320, 240}, {100, 120}, 60, orange);
  const cv::Mat original = frame.clone();
  const auto [embedding, normed_embedding] = embedder.calc_embedding(frame, face_at(100, 120, 70));
  ASSERT_EQ(embedding.size(), static_cast<std::size_t>(test_models::kEmbeddingLength));
  ASSERT_EQ(normed_embedding.size(), embedding.size());
  EXPECT_NEAR(norm_of(normed_embedding), 1.0, 1e-6);
  EXPECT_GT(std::abs(norm_of(embedding) - 1.0), 1e-3) << "the embedding itself is not normalised";
  EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0) << "the frame was modified";

  struct Case {
    const char* name;
    cv::Mat frame;
    pelora::FaceLandmark5 landmarks;
    bool same_identity;
  };
  cv::Mat rotated;
  cv::warpAffine(frame, rotated, cv::getRotationMatrix2D({100, 120}, 30, 1.0), frame.size());
  pelora::FaceLandmark5 rotated_landmarks;
  const cv::Matx23d rotation = cv::getRotationMatrix2D({100, 120}, 30, 1.0);
  const pelora::FaceLandmark5 upright = face_at(100, 120, 70);
  for (int k = 0; k < 5; ++k) {
    const cv::Vec3d point(upright(k, 0), upright(k, 1), 1.0);
    rotated_landmarks(k, 0) = rotation.row(0).dot(cv::Matx13d(point[0], point[1], point[2]));
    rotated_landmarks(k, 1) = rotation.row(1).dot(cv::Matx13d(point[0], point[1], point[2]));
  }
  const Case cases[] = {
      {"the same face moved and enlarged", face_frame({320, 240}, {220, 100}, 90, orange), face_at(220, 100, 105),
       true},
      {"the same face turned by 30 degrees", rotated, rotated_landmarks, true},
      {"another colour", face_frame({320, 240}, {100, 120}, 60, {250, 60, 20}), face_at(100, 120, 70), false},
  };
  // A face partly outside the frame still gives an identity.
  const auto [outside, outside_normed] =
      embedder.calc_embedding(face_frame({320, 240}, {10, 120}, 60, orange), face_at(10, 120, 70));
  EXPECT_NEAR(norm_of(outside_normed), 1.0, 1e-6) << "a face partly outside the frame";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [other, other_normed] = embedder.calc_embedding(c.frame, c.landmarks);
    ASSERT_EQ(other_normed.size(), normed_embedding.size());
    EXPECT_NEAR(norm_of(other_normed), 1.0, 1e-6) << c.name;
    double similarity = 0.0;
    for (std::size_t k = 0; k < other_normed.size(); ++k) similarity += other_normed[k] * normed_embedding[k];
    if (c.same_identity) {
      EXPECT_GT(similarity, 0.9) << c.name;
    } else {
      EXPECT_LT(similarity, 0.9) << c.name;
    }
  }
}

TEST_F(EmbedderTest, PrepareOpensTheSessionOnceAndKeepsIt) {
  test_graphs::ScratchFolder folder("lumaris_embedder_prepare");
  FaceEmbedder embedder{config_};
  config_.face_embedder_model = (folder.path() / "missing.onnx").string();
  EXPECT_ANY_THROW(embedder.prepare());
  EXPECT_FALSE(embedder.session()) << "a failed prepare stores no session";

  config_.face_embedder_model = test_model(test_models::kEmbedderFile);
  embedder.prepare();
  const auto session = embedder.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(embedder.model_path(), test_model(test_models::kEmbedderFile));
  config_.face_embedder_model = test_model(test_models::kDetectorFile);
  const cv::Mat frame = face_frame({160, 160}, {80, 80}, 50, {40, 140, 250});
  EXPECT_EQ(embedder.calc_embedding(frame, face_at(80, 80, 60)).first.size(),
            static_cast<std::size_t>(test_models::kEmbeddingLength))
      << "the first session stays in use";
  EXPECT_EQ(embedder.model_path(), test_model(test_models::kEmbedderFile))
      << "the setting is read when the session opens, not at every prepare";
  EXPECT_EQ(embedder.session(), session);
}

// With LUMARIS_REAL_MODELS_DIR naming a folder that holds arcface_w600k_r50.onnx,
// the real model gives a 512-element identity of unit length.
TEST_F(EmbedderTest, RunsTheRealModelWhenItIsAtHand) {
  const char* folder = std::getenv("LUMARIS_REAL_MODELS_DIR");
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "LUMARIS_REAL_MODELS_DIR is not set";
  const std::filesystem::path path = std::filesystem::path(folder) / test_models::kEmbedderFile;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  config_.face_embedder_model = path.string();
  FaceEmbedder embedder{config_};
  const cv::Mat frame = face_frame({320, 240}, {100, 120}, 60, {40, 140, 250});
  const auto [embedding, normed_embedding] = embedder.calc_embedding(frame, face_at(100, 120, 70));
  EXPECT_EQ(embedding.size(), 512u);
  EXPECT_NEAR(norm_of(normed_embedding), 1.0, 1e-5);
}

}  // namespace
