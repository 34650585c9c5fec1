#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "pelora/config.hpp"
#include "pelora/core/detector.hpp"
#include "pelora/inference.hpp"
#include "pelora/utils.hpp"
#include "test_graphs.hpp"
#include "test_models.hpp"

namespace {

using pelora::BoundingBox;
using pelora::FaceLandmark5;
using pelora::core::FaceDetections;
using pelora::core::FaceDetector;

// Every test starts from the settings as they were and leaves them so.
class DetectorTest : public ::testing::Test {
 protected:
  pelora::GlobalConfig config_;
};

// The nine outputs of a detector of the given size, all zero, in which
// candidates are placed at chosen anchors by the box and landmarks (in pixels of
// the detector input) that they should decode to.
class SyntheticDetection {
 public:
  explicit SyntheticDetection(cv::Size detector_size) : detector_size_(detector_size) {
    for (const int columns : {1, 4, 10}) {
      for (const int feature_stride : FaceDetector::kFeatureStrides) {
        outputs.push_back(cv::Mat::zeros(anchor_count(feature_stride), columns, CV_32F));
      }
    }
  }

  int anchor_count(int feature_stride) const {
    return (detector_size_.height / feature_stride) * (detector_size_.width / feature_stride) *
           FaceDetector::kAnchorTotal;
  }

  // The anchor point of a row: rows go through the grid row by row, two anchors per position.
  cv::Point anchor_point(int stride_index, int row) const {
    const int feature_stride = FaceDetector::kFeatureStrides[stride_index];
    const int position = row / FaceDetector::kAnchorTotal;
    const int grid_width = detector_size_.width / feature_stride;
    return {position % grid_width * feature_stride, position / grid_width * feature_stride};
  }

  void place(int stride_index, int row, float score, const BoundingBox& box, const FaceLandmark5& landmarks) {
    const auto stride = static_cast<float>(FaceDetector::kFeatureStrides[stride_index]);
    const cv::Point point = anchor_point(stride_index, row);
    outputs[stride_index].at<float>(row) = score;
    cv::Mat& distances = outputs[stride_index + 3];
    distances.at<float>(row, 0) = static_cast<float>(point.x - box[0]) / stride;
    distances.at<float>(row, 1) = static_cast<float>(point.y - box[1]) / stride;
    distances.at<float>(row, 2) = static_cast<float>(box[2] - point.x) / stride;
    distances.at<float>(row, 3) = static_cast<float>(box[3] - point.y) / stride;
    cv::Mat& landmark_distances = outputs[stride_index + 6];
    for (int k = 0; k < 5; ++k) {
      landmark_distances.at<float>(row, 2 * k) = static_cast<float>(landmarks(k, 0) - point.x) / stride;
      landmark_distances.at<float>(row, 2 * k + 1) = static_cast<float>(landmarks(k, 1) - point.y) / stride;
    }
  }

  std::vector<cv::Mat> outputs;

 private:
  cv::Size detector_size_;
};

// Five points inside the box, distinct per box.
FaceLandmark5 landmarks_in(const BoundingBox& box) {
  const double width = box[2] - box[0];
  const double height = box[3] - box[1];
  FaceLandmark5 landmarks;
  const double fractions[5][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.5, 0.5}, {0.25, 0.75}, {0.75, 0.75}};
  for (int k = 0; k < 5; ++k) {
    landmarks(k, 0) = box[0] + fractions[k][0] * width;
    landmarks(k, 1) = box[1] + fractions[k][1] * height;
  }
  return landmarks;
}

std::string text(const BoundingBox& box) {
  return "(" + std::to_string(box[0]) + ", " + std::to_string(box[1]) + ", " + std::to_string(box[2]) + ", " +
         std::to_string(box[3]) + ")";
}

TEST_F(DetectorTest, InputCanvasHoldsTheNormalisedFrameTopLeftAndPaddingElsewhere) {
  struct Case {
    const char* name;
    cv::Size frame_size;
    const char* detector_size;
  };
  const Case cases[] = {
      {"shrunk 1920x1080 frame", {640, 360}, "640x640"},
      {"small 320x240 frame", {320, 240}, "640x640"},
      {"full canvas", {640, 640}, "640x640"},
      {"uneven detector size", {200, 320}, "320x480"},
      {"odd frame width", {203, 117}, "320x320"},
  };
  const float padding = static_cast<float>((0 - 127.5) / 128.0);
  EXPECT_EQ(padding, -0.99609375f);
  cv::RNG rng(12345);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.face_detector_size = c.detector_size;
    cv::Mat frame(c.frame_size, CV_8UC3);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    frame.at<cv::Vec3b>(0, 0) = {0, 255, 128};
    const cv::Mat original = frame.clone();

    const cv::Mat blob = FaceDetector(config_)._prepare_detect_frame(frame);

    const int width = blob.size[3];
    const int height = blob.size[2];
    ASSERT_EQ(blob.dims, 4);
    ASSERT_EQ(blob.type(), CV_32F);
    ASSERT_EQ(blob.size[0], 1);
    ASSERT_EQ(blob.size[1], 3);
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), c.detector_size);
    int mismatches = 0;
    for (int channel = 0; channel < 3; ++channel) {
      const float* plane = blob.ptr<float>(0, channel);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const bool inside = y < frame.rows && x < frame.cols;
          const float expected =
              inside ? static_cast<float>((frame.at<cv::Vec3b>(y, x)[channel] - 127.5) / 128.0) : padding;
          if (plane[y * width + x] != expected && ++mismatches <= 5) {
            ADD_FAILURE() << "channel " << channel << " at (" << x << ", " << y << "): " << plane[y * width + x]
                          << " instead of " << expected;
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0) << "the frame was modified";
  }
}

TEST_F(DetectorTest, InputCanvasRejectsFramesItCannotHold) {
  struct Case {
    const char* name;
    cv::Mat frame;
  };
  const Case cases[] = {
      {"one channel", cv::Mat(240, 320, CV_8UC1, cv::Scalar(7))},
      {"four channels", cv::Mat(240, 320, CV_8UC4, cv::Scalar(7))},
      {"wider than the canvas", cv::Mat(240, 641, CV_8UC3, cv::Scalar(7))},
      {"empty", cv::Mat()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(FaceDetector(config_)._prepare_detect_frame(c.frame), std::invalid_argument) << c.name;
  }
}

TEST_F(DetectorTest, MalformedDetectorSizeFailsEveryDetection) {
  const cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(90, 100, 110));
  for (const char* size : {"640", "640x480x3", "640X640", "widexhigh", ""}) {
    SCOPED_TRACE(size);
    config_.face_detector_size = size;
    FaceDetector detector{config_};
    EXPECT_THROW(detector.detect_faces(frame), std::invalid_argument) << "size \"" << size << "\"";
    EXPECT_THROW(FaceDetector(config_)._prepare_detect_frame(frame), std::invalid_argument)
        << "size \"" << size << "\"";
    EXPECT_FALSE(detector.session()) << "no model is opened before the size is read";
  }
}

TEST_F(DetectorTest, CandidatesMapBackToTheFrameByEachAxisRatio) {
  // A 1920x1080 frame is shrunk to 640x360 (ratios 3, 3); a 320x240 frame is kept
  // (ratios 1, 1); a 641x480 frame is shrunk to 640x479.
  struct Case {
    const char* name;
    double ratio_width;
    double ratio_height;
  };
  const Case cases[] = {
      {"1920x1080", 1920.0 / 640, 1080.0 / 360},
      {"320x240", 1.0, 1.0},
      {"641x480", 641.0 / 640, 480.0 / 479},
  };
  const BoundingBox box{10, 20, 30, 40};
  SyntheticDetection detection({640, 640});
  // Stride 8, the anchor at grid position (2, 4): its point is (16, 32).
  const int row = 2 * (4 * 80 + 2);
  ASSERT_EQ(detection.anchor_point(0, row), cv::Point(16, 32));
  detection.place(0, row, 0.9f, box, landmarks_in(box));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FaceDetections candidates =
        FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, c.ratio_width, c.ratio_height);
    ASSERT_EQ(candidates.bounding_boxes.size(), 1u);
    const BoundingBox expected{10 * c.ratio_width, 20 * c.ratio_height, 30 * c.ratio_width, 40 * c.ratio_height};
    EXPECT_EQ(candidates.bounding_boxes[0], expected)
        << "got " << text(candidates.bounding_boxes[0]) << " instead of " << text(expected);
    EXPECT_EQ(candidates.face_scores[0], 0.9f);
    const FaceLandmark5 landmarks = landmarks_in(box);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(candidates.face_landmarks_5[0](k, 0), landmarks(k, 0) * c.ratio_width) << "point " << k;
      EXPECT_EQ(candidates.face_landmarks_5[0](k, 1), landmarks(k, 1) * c.ratio_height) << "point " << k;
    }
  }
  const FaceDetections tripled = FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 3.0, 3.0);
  EXPECT_EQ(tripled.bounding_boxes.at(0), BoundingBox(30, 60, 90, 120)) << text(tripled.bounding_boxes.at(0));
}

TEST_F(DetectorTest, CandidatesComeInStrideOrderThenRowOrderFromAnyRow) {
  for (const cv::Size detector_size : {cv::Size(640, 640), cv::Size(320, 320), cv::Size(640, 384)}) {
    SCOPED_TRACE(std::to_string(detector_size.width) + "x" + std::to_string(detector_size.height));
    SyntheticDetection detection(detector_size);
    struct Placed {
      int stride_index;
      int row;
      float score;
    };
    std::vector<Placed> placed;
    float score = 0.6f;
    for (int stride_index = 0; stride_index < 3; ++stride_index) {
      const int last = detection.anchor_count(FaceDetector::kFeatureStrides[stride_index]) - 1;
      for (const int row : {0, last / 2, last}) placed.push_back({stride_index, row, score += 0.01f});
    }
    // Placed out of order, so that the decoding order is its own.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      const cv::Point point = detection.anchor_point(it->stride_index, it->row);
      const BoundingBox box{point.x - 4.0, point.y - 6.0, point.x + 10.0, point.y + 12.0};
      detection.place(it->stride_index, it->row, it->score, box, landmarks_in(box));
    }
    const FaceDetections candidates =
        FaceDetector(config_)._decode_detection(detection.outputs, detector_size, 1.0, 1.0);
    ASSERT_EQ(candidates.bounding_boxes.size(), placed.size());
    for (std::size_t k = 0; k < placed.size(); ++k) {
      const cv::Point point = detection.anchor_point(placed[k].stride_index, placed[k].row);
      const BoundingBox expected{point.x - 4.0, point.y - 6.0, point.x + 10.0, point.y + 12.0};
      EXPECT_EQ(candidates.face_scores[k], placed[k].score) << "candidate " << k;
      EXPECT_EQ(candidates.bounding_boxes[k], expected)
          << "candidate " << k << " (stride index " << placed[k].stride_index << ", row " << placed[k].row
          << "): " << text(candidates.bounding_boxes[k]);
    }
  }
}

TEST_F(DetectorTest, DetectorSize320HasGridsOf40And20And10Positions) {
  config_.face_detector_size = "320x320";
  const int expected_rows[] = {40 * 40 * 2, 20 * 20 * 2, 10 * 10 * 2};
  SyntheticDetection detection({320, 320});
  for (int stride_index = 0; stride_index < 3; ++stride_index) {
    ASSERT_EQ(detection.outputs[stride_index].rows, expected_rows[stride_index]);
    const int last = expected_rows[stride_index] - 1;
    const BoundingBox box{300, 300, 316, 318};
    detection.place(stride_index, last, 0.7f, box, landmarks_in(box));
  }
  // The last anchor of every grid is its bottom-right position.
  EXPECT_EQ(detection.anchor_point(2, 199), cv::Point(288, 288));
  const FaceDetections candidates = FaceDetector(config_)._decode_detection(detection.outputs, {320, 320}, 1.0, 1.0);
  ASSERT_EQ(candidates.bounding_boxes.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(candidates.bounding_boxes[k], BoundingBox(300, 300, 316, 318))
        << "stride index " << k << ": " << text(candidates.bounding_boxes[k]);
  }

  // Outputs laid out for 640x640 do not fit the 320x320 anchor grids.
  SyntheticDetection wrong({640, 640});
  wrong.place(0, 0, 0.9f, {0, 0, 8, 8}, landmarks_in({0, 0, 8, 8}));
  EXPECT_THROW(FaceDetector(config_)._decode_detection(wrong.outputs, {320, 320}, 1.0, 1.0), std::runtime_error);
}

TEST_F(DetectorTest, MalformedOutputsFailDecoding) {
  struct Case {
    const char* name;
    int output;
    cv::Mat replacement;
  };
  const Case cases[] = {
      {"score rows short of the anchors", 0, cv::Mat::zeros(12799, 1, CV_32F)},
      {"two score columns", 0, cv::Mat::zeros(12800, 2, CV_32F)},
      {"box distances with 3 columns", 3, cv::Mat::zeros(12800, 3, CV_32F)},
      {"landmark rows short of the anchors", 6, cv::Mat::zeros(12000, 10, CV_32F)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticDetection detection({640, 640});
    detection.place(0, 5, 0.9f, {0, 0, 8, 8}, landmarks_in({0, 0, 8, 8}));
    cv::Mat replacement = c.replacement.clone();
    if (c.output == 0) replacement.at<float>(5, 0) = 0.9f;
    detection.outputs[c.output] = replacement;
    EXPECT_THROW(FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 1.0, 1.0), std::runtime_error)
        << c.name;
  }
  SyntheticDetection detection({640, 640});
  detection.outputs.pop_back();
  EXPECT_THROW(FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 1.0, 1.0), std::runtime_error)
      << "eight outputs";
}

TEST_F(DetectorTest, ScoreThresholdKeepsCandidatesAtItButReportsOnlyThoseAbove) {
  struct Case {
    const char* name;
    double threshold;
    float score;
    bool candidate;
    bool reported;
  };
  const Case cases[] = {
      {"below", 0.5, 0.4999f, false, false},
      {"exactly at the threshold", 0.5, 0.5f, true, false},
      {"just above", 0.5, 0.5001f, true, true},
      {"at a threshold that float cannot hold", 0.7, 0.7f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.face_detector_score = c.threshold;
    SyntheticDetection detection({640, 640});
    const BoundingBox box{100, 100, 180, 200};
    detection.place(1, 2 * (6 * 40 + 7), c.score, box, landmarks_in(box));
    const FaceDetections candidates = FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 1.0, 1.0);
    EXPECT_EQ(candidates.bounding_boxes.size(), c.candidate ? 1u : 0u) << c.name;
    const FaceDetections faces = FaceDetector(config_)._select_faces(candidates);
    ASSERT_EQ(faces.bounding_boxes.size(), c.reported ? 1u : 0u) << c.name;
    if (c.reported) {
      EXPECT_EQ(faces.face_scores[0], c.score) << c.name;
    }
  }
}

TEST_F(DetectorTest, ScoreSettingIsReadAtEveryDetection) {
  SyntheticDetection detection({640, 640});
  const BoundingBox box{100, 100, 180, 200};
  detection.place(0, 100, 0.6f, box, landmarks_in(box));
  config_.face_detector_score = 0.5;
  const FaceDetections first = FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 1.0, 1.0);
  EXPECT_EQ(FaceDetector(config_)._select_faces(first).bounding_boxes.size(), 1u) << "0.6 at threshold 0.5";
  config_.face_detector_score = 0.65;
  const FaceDetections second = FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 1.0, 1.0);
  EXPECT_TRUE(second.bounding_boxes.empty()) << "0.6 at threshold 0.65";
  EXPECT_TRUE(FaceDetector(config_)._select_faces(first).bounding_boxes.empty())
      << "suppression reads the new threshold";
}

TEST_F(DetectorTest, SuppressionKeepsTheStrongestOfOverlappingFacesAndOrdersByScore) {
  struct Candidate {
    int stride_index;
    int row;
    float score;
    BoundingBox box;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::vector<std::size_t> reported;  // indices into candidates, in the order reported
  };
  // Stride 16, grid position (7, 6): point (112, 96), anchors `row` and `row + 1`.
  const int row = 2 * (6 * 40 + 7);
  const Candidate left_weak{1, row, 0.6f, {100, 90, 180, 190}};
  const Candidate right_strong{2, 2 * (3 * 20 + 15), 0.9f, {470, 90, 550, 190}};
  const Case cases[] = {
      {"same box, two anchors", {{1, row, 0.8f, {100, 90, 180, 190}}, {1, row + 1, 0.9f, {100, 90, 180, 190}}}, {1}},
      {"overlap across strides", {{0, 2 * (12 * 80 + 14), 0.95f, {104, 90, 184, 190}}, left_weak}, {0}},
      {"slight overlap below the threshold", {left_weak, {1, row + 1, 0.9f, {172, 90, 252, 190}}}, {1, 0}},
      {"side by side, weaker decoded first", {left_weak, right_strong}, {1, 0}},
      {"equal scores keep the decoding order",
       {{2, 2 * (3 * 20 + 15), 0.75f, {470, 90, 550, 190}}, {1, row, 0.75f, {100, 90, 180, 190}}},
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticDetection detection({640, 640});
    for (const Candidate& candidate : c.candidates) {
      detection.place(candidate.stride_index, candidate.row, candidate.score, candidate.box,
                      landmarks_in(candidate.box));
    }
    const FaceDetections faces = FaceDetector(config_)._select_faces(
        FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 1.0, 1.0));
    ASSERT_EQ(faces.bounding_boxes.size(), c.reported.size()) << c.name;
    ASSERT_EQ(faces.face_scores.size(), c.reported.size()) << c.name;
    ASSERT_EQ(faces.face_landmarks_5.size(), c.reported.size()) << c.name;
    for (std::size_t k = 0; k < c.reported.size(); ++k) {
      const Candidate& expected = c.candidates[c.reported[k]];
      EXPECT_EQ(faces.bounding_boxes[k], expected.box) << "face " << k << ": " << text(faces.bounding_boxes[k]);
      EXPECT_EQ(faces.face_scores[k], expected.score) << "face " << k;
      EXPECT_EQ(faces.face_landmarks_5[k], landmarks_in(expected.box)) << "face " << k;
    }
  }
}

TEST_F(DetectorTest, SelectedBoxesAreNormalised) {
  FaceDetections candidates;
  candidates.bounding_boxes = {{180, 190, 100, 90}, {400, 90, 480, 10}};
  candidates.face_scores = {0.9f, 0.8f};
  candidates.face_landmarks_5 = {landmarks_in({100, 90, 180, 190}), landmarks_in({400, 10, 480, 90})};
  const FaceDetections faces = FaceDetector(config_)._select_faces(candidates);
  ASSERT_EQ(faces.bounding_boxes.size(), 2u);
  EXPECT_EQ(faces.bounding_boxes[0], BoundingBox(100, 90, 180, 190)) << text(faces.bounding_boxes[0]);
  EXPECT_EQ(faces.bounding_boxes[1], BoundingBox(400, 10, 480, 90)) << text(faces.bounding_boxes[1]);
}

TEST_F(DetectorTest, NoCandidatesGiveEmptyLists) {
  const SyntheticDetection detection({640, 640});
  const FaceDetections candidates = FaceDetector(config_)._decode_detection(detection.outputs, {640, 640}, 3.0, 3.0);
  EXPECT_TRUE(candidates.bounding_boxes.empty());
  EXPECT_TRUE(candidates.face_scores.empty());
  EXPECT_TRUE(candidates.face_landmarks_5.empty());
  const FaceDetections faces = FaceDetector(config_)._select_faces(candidates);
  EXPECT_TRUE(faces.bounding_boxes.empty() && faces.face_scores.empty() && faces.face_landmarks_5.empty());
}

// ---------------------------------------------------------------- with the generated test model

std::string test_model(const char* file) { return (std::filesystem::path(LUMARIS_TEST_MODELS_DIR) / file).string(); }

// A white (or grey) square mark, which the test detector reports as a face.
struct Mark {
  int cx;
  int cy;
  int side;
  int value = 255;
};

cv::Mat frame_with(cv::Size size, const std::vector<Mark>& marks) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
  for (const Mark& mark : marks) {
    cv::rectangle(frame, cv::Rect(mark.cx - mark.side / 2, mark.cy - mark.side / 2, mark.side, mark.side),
                  cv::Scalar::all(mark.value), cv::FILLED);
  }
  return frame;
}

class DetectorModelTest : public DetectorTest {
 protected:
  void SetUp() override { config_.face_detector_model = test_model(test_models::kDetectorFile); }
};

TEST_F(DetectorModelTest, FacesMapBackToFramesShrunkNotShrunkAndShrunkUnevenly) {
  struct Case {
    const char* name;
    cv::Size frame_size;
    Mark mark;
    cv::Size shrunk_size;
    double tolerance;  // of the face against the mark, in frame pixels (the model computes in float)
  };
  // Each mark becomes a 24-pixel square in the detector input, which stride 8 finds.
  const Case cases[] = {
      {"1920x1080, shrunk by 3", {1920, 1080}, {600, 450, 72}, {640, 360}, 1e-3},
      {"320x240, not shrunk", {320, 240}, {96, 120, 24}, {320, 240}, 1e-3},
      {"641x480, shrunk unevenly", {641, 480}, {320, 240, 24}, {640, 479}, 0.05},
  };
  FaceDetector detector{config_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat frame = frame_with(c.frame_size, {c.mark});
    const cv::Mat original = frame.clone();
    const FaceDetections faces = detector.detect_faces(frame);
    ASSERT_EQ(faces.bounding_boxes.size(), 1u) << c.name;
    EXPECT_EQ(cv::norm(frame, original, cv::NORM_INF), 0.0) << "the frame was modified";

    const double half = c.mark.side / 2.0;
    const BoundingBox expected{c.mark.cx - half, c.mark.cy - half, c.mark.cx + half, c.mark.cy + half};
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(faces.bounding_boxes[0][k], expected[k], c.tolerance)
          << "coordinate " << k << " of " << text(faces.bounding_boxes[0]);
    }
    for (int k = 0; k < 5; ++k) {
      const auto [u, v] = test_models::kMarkLandmarks[k];
      EXPECT_NEAR(faces.face_landmarks_5[0](k, 0), c.mark.cx + (u - 0.5) * c.mark.side, c.tolerance) << "point " << k;
      EXPECT_NEAR(faces.face_landmarks_5[0](k, 1), c.mark.cy + (v - 0.5) * c.mark.side, c.tolerance) << "point " << k;
    }

    // The same tensor from the shrunk frame itself gives the face in shrunk pixels,
    // which the two ratios carry exactly into the frame.
    const cv::Mat shrunk = pelora::utils::resize_frame_resolution(frame, {640, 640});
    ASSERT_EQ(shrunk.size(), c.shrunk_size);
    const double ratio_width = static_cast<double>(c.frame_size.width) / c.shrunk_size.width;
    const double ratio_height = static_cast<double>(c.frame_size.height) / c.shrunk_size.height;
    const FaceDetections in_shrunk = detector.detect_faces(shrunk);
    ASSERT_EQ(in_shrunk.bounding_boxes.size(), 1u);
    const BoundingBox& box = in_shrunk.bounding_boxes[0];
    EXPECT_EQ(faces.bounding_boxes[0],
              BoundingBox(box[0] * ratio_width, box[1] * ratio_height, box[2] * ratio_width, box[3] * ratio_height))
        << text(faces.bounding_boxes[0]) << " against " << text(box);
    EXPECT_EQ(faces.face_scores[0], in_shrunk.face_scores[0]);
    for (int k = 0; k < 5; ++k) {
      EXPECT_EQ(faces.face_landmarks_5[0](k, 0), in_shrunk.face_landmarks_5[0](k, 0) * ratio_width) << "point " << k;
      EXPECT_EQ(faces.face_landmarks_5[0](k, 1), in_shrunk.face_landmarks_5[0](k, 1) * ratio_height) << "point " << k;
    }
  }
}

TEST_F(DetectorModelTest, FindsEveryMarkStrongestFirstAndNothingInTheDark) {
  FaceDetector detector{config_};
  EXPECT_TRUE(detector.detect_faces(frame_with({640, 480}, {})).bounding_boxes.empty()) << "a dark frame";

  // One mark per stride; the offsets from their anchor points lower the scores in turn.
  const std::vector<Mark> marks = {{100, 98, 24}, {300, 100, 48}, {480, 300, 96}};
  const FaceDetections faces = detector.detect_faces(frame_with({640, 480}, marks));
  ASSERT_EQ(faces.bounding_boxes.size(), marks.size());
  for (std::size_t k = 1; k < faces.face_scores.size(); ++k) {
    EXPECT_GT(faces.face_scores[k - 1], faces.face_scores[k]) << "face " << k;
  }
  for (const Mark& mark : marks) {
    const double half = mark.side / 2.0;
    const BoundingBox expected{mark.cx - half, mark.cy - half, mark.cx + half, mark.cy + half};
    const auto found = std::find_if(faces.bounding_boxes.begin(), faces.bounding_boxes.end(),
                                    [&](const auto& box) { return cv::norm(box - expected, cv::NORM_INF) < 1e-3; });
    EXPECT_NE(found, faces.bounding_boxes.end()) << "no face at " << text(expected);
  }
}

TEST_F(DetectorModelTest, DetectorSize320GivesGridsOf40And20And10) {
  config_.face_detector_size = "320x320";
  FaceDetector detector{config_};
  const cv::Mat frame = frame_with({640, 640}, {{192, 192, 48}});
  const std::vector<cv::Mat> detection = FaceDetector::_read_detection(
      detector._forward(FaceDetector(config_)._prepare_detect_frame(frame(cv::Rect(0, 0, 320, 320)))));
  ASSERT_EQ(detection.size(), 9u);
  const int rows[] = {3200, 800, 200};
  const int columns[] = {1, 4, 10};
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_EQ(detection[k].rows, rows[k % 3]) << "output " << k;
    EXPECT_EQ(detection[k].cols, columns[k / 3]) << "output " << k;
  }
  // The 640x640 frame is halved to fit; the mark comes back in its own pixels.
  const FaceDetections faces = detector.detect_faces(frame);
  ASSERT_EQ(faces.bounding_boxes.size(), 1u);
  EXPECT_EQ(faces.bounding_boxes[0], BoundingBox(168, 168, 216, 216)) << text(faces.bounding_boxes[0]);
}

TEST_F(DetectorModelTest, PrepareOpensTheSessionOnceAndKeepsIt) {
  FaceDetector detector{config_};
  EXPECT_FALSE(detector.session()) << "construction opens nothing";
  detector.prepare();
  const auto session = detector.session();
  ASSERT_TRUE(session);
  EXPECT_EQ(detector.model_path(), test_model(test_models::kDetectorFile));

  // The path is resolved when the session opens: a changed setting changes neither.
  config_.face_detector_model = test_model(test_models::kEmbedderFile);
  detector.prepare();
  EXPECT_EQ(detector.model_path(), test_model(test_models::kDetectorFile)) << "the path the session was opened from";
  EXPECT_EQ(detector.session(), session);
  EXPECT_EQ(detector.detect_faces(frame_with({320, 240}, {{96, 120, 24}})).bounding_boxes.size(), 1u);
  EXPECT_EQ(detector.session(), session);
}

TEST_F(DetectorModelTest, AFailedPrepareStoresNoSessionAndTheNextOneTriesAgain) {
  test_graphs::ScratchFolder folder("lumaris_detector_prepare");
  FaceDetector detector{config_};
  const cv::Mat frame = frame_with({320, 240}, {{96, 120, 24}});
  config_.face_detector_model = (folder.path() / "missing.onnx").string();
  EXPECT_ANY_THROW(detector.prepare());
  EXPECT_FALSE(detector.session());
  EXPECT_ANY_THROW(detector.detect_faces(frame)) << "detection prepares again and fails again";
  config_.face_detector_model = test_model(test_models::kDetectorFile);
  EXPECT_EQ(detector.detect_faces(frame).bounding_boxes.size(), 1u);
  EXPECT_TRUE(detector.session());
}

TEST_F(DetectorTest, InputIsFedInTheElementTypeTheModelDeclares) {
  test_graphs::ScratchFolder folder("lumaris_detector_types");
  config_.face_detector_size = "64x32";
  cv::Mat frame(30, 60, CV_8UC3);
  cv::RNG(99).fill(frame, cv::RNG::UNIFORM, 0, 256);
  const cv::Mat blob = FaceDetector(config_)._prepare_detect_frame(frame);
  for (const test_graphs::CastCase& c : test_graphs::kCastCases) {
    SCOPED_TRACE(c.name);
    config_.face_detector_model = test_graphs::write_cast_model(folder.path(), "input", c);
    FaceDetector detector{config_};
    const std::vector<Ort::Value> outputs = detector._forward(blob);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(pelora::tensor_shape(outputs[0]), (std::vector<std::int64_t>{1, 3, 32, 64}));
    const std::vector<float> values = pelora::tensor_to_floats(outputs[0]);
    ASSERT_EQ(values.size(), blob.total());
    EXPECT_EQ(test_graphs::count_cast_mismatches({blob.ptr<float>(), blob.total()}, values, c), 0) << c.name;
  }

  config_.face_detector_model = test_graphs::write_cast_model(folder.path() / "other_name.onnx", "images",
                                                              onnx::TensorProto::FLOAT, onnx::TensorProto::FLOAT)
                                    .string();
  FaceDetector detector{config_};
  EXPECT_THROW(detector._forward(blob), std::runtime_error) << "a model without an input named \"input\"";
}

TEST_F(DetectorTest, OutputsAreReadAsRowsWhateverTheirElementTypeOrLeadingOne) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    ONNXTensorElementDataType element_type;
    bool readable;
  };
  const Case cases[] = {
      {"rows x columns", {6, 2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, true},
      {"leading one", {1, 6, 2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, true},
      {"float16 with a leading one", {1, 6, 2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, true},
      {"flat", {12}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, false},
      {"batch of two", {2, 3, 2}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, false},
  };
  const std::vector<float> values = {0.5f, -1.25f, 2.0f, 0.75f, 3.5f, -0.125f, 8.0f, 1.0f, 0.25f, -4.0f, 6.5f, 0.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Ort::Value> outputs;
    outputs.push_back(pelora::make_tensor(values, c.shape, c.element_type));
    if (!c.readable) {
      EXPECT_THROW(FaceDetector::_read_detection(std::move(outputs)), std::runtime_error) << c.name;
      continue;
    }
    const std::vector<cv::Mat> detection = FaceDetector::_read_detection(std::move(outputs));
    ASSERT_EQ(detection.size(), 1u);
    ASSERT_EQ(detection[0].type(), CV_32F);
    ASSERT_EQ(detection[0].size(), cv::Size(2, 6)) << c.name;
    for (int row = 0; row < 6; ++row) {
      for (int column = 0; column < 2; ++column) {
        EXPECT_EQ(detection[0].at<float>(row, column), values[row * 2 + column])
            << "row " << row << " column " << column;
      }
    }
  }
}

// With LUMARIS_REAL_MODELS_DIR naming a folder that holds scrfd_2.5g.onnx, the real
// model runs through the whole detection: its nine outputs fit the anchor grids of
// both detector sizes, and a dark frame shows no face.
TEST_F(DetectorTest, RunsTheRealModelWhenItIsAtHand) {
  const char* folder = std::getenv("LUMARIS_REAL_MODELS_DIR");
  if (folder == nullptr || *folder == '\0') GTEST_SKIP() << "LUMARIS_REAL_MODELS_DIR is not set";
  const std::filesystem::path path = std::filesystem::path(folder) / test_models::kDetectorFile;
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  config_.face_detector_model = path.string();
  FaceDetector detector{config_};
  for (const char* size : {"640x640", "320x320"}) {
    SCOPED_TRACE(size);
    config_.face_detector_size = size;
    const pelora::Resolution resolution = pelora::utils::unpack_resolution(size);
    const cv::Mat frame(resolution, CV_8UC3, cv::Scalar::all(0));
    const std::vector<cv::Mat> detection =
        FaceDetector::_read_detection(detector._forward(FaceDetector(config_)._prepare_detect_frame(frame)));
    ASSERT_EQ(detection.size(), 9u);
    for (std::size_t k = 0; k < 9; ++k) {
      const int stride = FaceDetector::kFeatureStrides[k % 3];
      EXPECT_EQ(detection[k].rows, (resolution.width / stride) * (resolution.height / stride) * 2) << "output " << k;
    }
    EXPECT_TRUE(detector.detect_faces(frame).bounding_boxes.empty());
  }
}

}  // namespace
