#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelora/utils.hpp"

namespace {

using pelora::Anchors;
using pelora::BoundingBox;
using pelora::Resolution;
using pelora::VisionFrame;
namespace utils = pelora::utils;

TEST(UnpackResolution, ParsesTwoIntegersJoinedByX) {
  struct Case {
    std::string text;
    Resolution expected;
  };
  const std::vector<Case> cases = {
      {"640x640", {640, 640}},      {"1280x720", {1280, 720}}, {"640x 480", {640, 480}},
      {" 320 x\t240 ", {320, 240}}, {"+640x480", {640, 480}},  {"-1x2", {-1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(utils::unpack_resolution(c.text), c.expected) << "case \"" << c.text << "\"";
  }
}

TEST(UnpackResolution, RejectsAnythingElse) {
  for (const std::string text : {"640", "640x480x3", "640X480", "", "x", "640x", "x480", "64 0x480", "6.4x480", "0x10x",
                                 "640x480px", "++640x480", "99999999999x480"}) {
    SCOPED_TRACE("text \"" + text + "\"");
    EXPECT_THROW(utils::unpack_resolution(text), std::invalid_argument) << "case \"" << text << "\"";
  }
}

TEST(ResizeFrameResolution, ShrinksToFitKeepingTheAspectTruncated) {
  struct Case {
    cv::Size frame;
    cv::Size expected;
  };
  const std::vector<Case> cases = {
      {{1920, 1080}, {640, 360}},
      {{641, 480}, {640, 479}},    // 479.25 truncated
      {{3000, 2000}, {640, 426}},  // 426.67 truncated
      {{480, 1000}, {307, 640}},   // height is the limit: 307.2 truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cv::format("frame %dx%d", c.frame.width, c.frame.height));
    const VisionFrame frame(c.frame, CV_8UC3, cv::Scalar(10, 20, 30));
    const VisionFrame resized = utils::resize_frame_resolution(frame, {640, 640});
    EXPECT_EQ(resized.size(), c.expected) << "case " << c.frame;
    EXPECT_EQ(resized.type(), CV_8UC3) << "case " << c.frame;
    EXPECT_NE(resized.data, frame.data) << "case " << c.frame;
    EXPECT_EQ(cv::norm(resized, cv::Mat(c.expected, CV_8UC3, cv::Scalar(10, 20, 30)), cv::NORM_INF), 0)
        << "a uniform frame stays uniform, case " << c.frame;
  }
}

// Every shrink gives cv::resize's own pixels: at whole-number ratios (each from 2
// to 8, both parities), at others, on a frame that is part of a larger one, and
// on a one-channel frame.
TEST(ResizeFrameResolution, GivesCvResizesPixelsAtWholeAndOtherRatios) {
  cv::RNG rng(20261221);
  const auto random_frame = [&](cv::Size size, int type) {
    VisionFrame frame(size, type);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
  };
  struct Case {
    std::string name;
    VisionFrame frame;
  };
  std::vector<Case> cases;
  for (int ratio = 2; ratio <= 8; ++ratio) {
    cases.push_back({cv::format("ratio %d", ratio), random_frame({64 * ratio, 36 * ratio}, CV_8UC3)});
    cases.push_back({cv::format("ratio %d, portrait", ratio), random_frame({48 * ratio, 64 * ratio}, CV_8UC3)});
  }
  cases.push_back({"ratio 6.3", random_frame({403, 302}, CV_8UC3)});
  cases.push_back({"ratio 1.5", random_frame({96, 54}, CV_8UC3)});
  const VisionFrame larger = random_frame({400, 300}, CV_8UC3);
  cases.push_back({"ratio 4, part of a larger frame", larger(cv::Rect(13, 7, 256, 144))});
  cases.push_back({"ratio 4, one channel", random_frame({256, 144}, CV_8UC1)});
  for (const Case& c : cases) {
    const VisionFrame before = c.frame.clone();
    const VisionFrame resized = utils::resize_frame_resolution(c.frame, {64, 64});
    VisionFrame expected;
    cv::resize(c.frame, expected, resized.size());
    ASSERT_EQ(resized.type(), c.frame.type()) << c.name;
    EXPECT_LE(std::max(resized.cols, resized.rows), 64) << c.name;
    EXPECT_EQ(cv::norm(resized, expected, cv::NORM_INF), 0) << c.name;
    EXPECT_EQ(cv::norm(c.frame, before, cv::NORM_INF), 0) << c.name << ": frame changed";
  }
}

TEST(ResizeFrameResolution, ReturnsTheSameFrameWhenItFits) {
  for (const cv::Size size : {cv::Size(640, 640), cv::Size(320, 240), cv::Size(640, 100)}) {
    SCOPED_TRACE(cv::format("frame %dx%d", size.width, size.height));
    const VisionFrame frame(size, CV_8UC3, cv::Scalar::all(7));
    const VisionFrame result = utils::resize_frame_resolution(frame, {640, 640});
    EXPECT_EQ(result.data, frame.data) << "same data, not a copy, case " << size;
    EXPECT_EQ(result.size(), frame.size()) << "case " << size;
  }
}

TEST(CreateStaticAnchors, LaysOutPointsRowByRowWithRepeats) {
  const auto anchors = utils::create_static_anchors(8, 2, 2, 3);
  const Anchors expected = {{0, 0}, {0, 0}, {8, 0}, {8, 0}, {16, 0}, {16, 0},
                            {0, 8}, {0, 8}, {8, 8}, {8, 8}, {16, 8}, {16, 8}};
  ASSERT_NE(anchors, nullptr);
  EXPECT_EQ(*anchors, expected) << "stride 8, 2 anchors, 2 x 3 grid";
  utils::StaticAnchors tables;
  const auto kept = tables.get(8, 2, 2, 3);
  EXPECT_EQ(*kept, expected) << "the tables kept are create_static_anchors' own";
  EXPECT_EQ(tables.get(8, 2, 2, 3), kept) << "a second call returns the same array";
  EXPECT_NE(tables.get(8, 2, 3, 2), kept) << "grid height and width are distinct keys";
  EXPECT_EQ(
      *utils::create_static_anchors(8, 2, 3, 2),
      (Anchors{{0, 0}, {0, 0}, {8, 0}, {8, 0}, {0, 8}, {0, 8}, {8, 8}, {8, 8}, {0, 16}, {0, 16}, {8, 16}, {8, 16}}))
      << "stride 8, 2 anchors, 3 x 2 grid";
}

TEST(CreateStaticAnchors, DetectorTablesHaveTheExpectedSizesAndLastPoints) {
  for (const int stride : {8, 16, 32}) {
    SCOPED_TRACE("stride " + std::to_string(stride));
    const int grid = 640 / stride;
    const auto anchors = utils::create_static_anchors(stride, 2, grid, grid);
    ASSERT_EQ(anchors->size(), static_cast<std::size_t>(grid * grid * 2)) << "stride " << stride;
    const std::array<std::int64_t, 2> last = {(grid - 1) * stride, (grid - 1) * stride};
    EXPECT_EQ(anchors->back(), last) << "stride " << stride;
  }
}

TEST(CreateStaticAnchors, ConcurrentCallersShareOneTable) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const Anchors>> results(4);
  utils::StaticAnchors tables;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&results, &tables, t] {
      for (int i = 0; i < 50; ++i) results[t] = tables.get(4, 3, 17, 19);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    EXPECT_EQ(results[t], results[0]) << "thread " << t;
    EXPECT_EQ(results[t]->size(), 17u * 19u * 3u) << "thread " << t;
  }
}

TEST(DistanceDecoding, DecodesBoxesAndLandmarksInSixtyFourBits) {
  const Anchors points = {{100, 50}, {0, 0}};
  const std::vector<float> box_distances = {10, 20, 30, 40, 0.1f, 0.2f, 0.3f, 0.4f};
  const auto boxes = utils::distance_to_bounding_box(points, box_distances);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], BoundingBox(90, 30, 130, 90)) << "point (100, 50), distances (10, 20, 30, 40)";
  // The float distance is widened, not rounded to float after the addition.
  EXPECT_EQ(boxes[1], BoundingBox(-static_cast<double>(0.1f), -static_cast<double>(0.2f), static_cast<double>(0.3f),
                                  static_cast<double>(0.4f)))
      << "point (0, 0)";

  const std::vector<float> landmark_distances = {1,    2,     3, 4, 5, 6, 7, 8, 9, 10,
                                                 0.5f, -0.5f, 0, 0, 0, 0, 0, 0, 0, 0.25f};
  const auto landmarks = utils::distance_to_face_landmark_5(points, landmark_distances);
  ASSERT_EQ(landmarks.size(), 2u);
  const pelora::FaceLandmark5 expected(101, 52, 103, 54, 105, 56, 107, 58, 109, 60);
  EXPECT_EQ(cv::norm(landmarks[0], expected, cv::NORM_INF), 0) << "got " << cv::Mat(landmarks[0]);
  EXPECT_EQ(landmarks[1](0, 0), 0.5) << "x of landmark 0 of point (0, 0)";
  EXPECT_EQ(landmarks[1](0, 1), -0.5) << "y of landmark 0 of point (0, 0)";
  EXPECT_EQ(landmarks[1](4, 1), 0.25) << "y of landmark 4 of point (0, 0)";
}

TEST(DistanceDecoding, LargePointsStayExact) {
  // 2^25 + 1 is not representable as a float: a decoder that adds in 32 bits loses the 1.
  const Anchors points = {{(1 << 25) + 1, 3}};
  const auto boxes = utils::distance_to_bounding_box(points, std::vector<float>{0, 0, 0, 0});
  EXPECT_EQ(boxes[0][0], static_cast<double>((1 << 25) + 1));
  const auto landmarks = utils::distance_to_face_landmark_5(points, std::vector<float>(10, 0.0f));
  EXPECT_EQ(landmarks[0](2, 0), static_cast<double>((1 << 25) + 1));
}

TEST(DistanceDecoding, RejectsMismatchedLengths) {
  const Anchors points = {{0, 0}, {8, 0}};
  EXPECT_THROW(utils::distance_to_bounding_box(points, std::vector<float>(4)), std::invalid_argument);
  EXPECT_THROW(utils::distance_to_face_landmark_5(points, std::vector<float>(10)), std::invalid_argument);
  EXPECT_TRUE(utils::distance_to_bounding_box({}, {}).empty());
}

TEST(NormalizeBoundingBox, OrdersEachPair) {
  struct Case {
    BoundingBox box;
    BoundingBox expected;
  };
  const std::vector<Case> cases = {
      {{30, 40, 10, 20}, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, {10, 20, 30, 40}},
      {{10, 40, 30, 20}, {10, 20, 30, 40}},
      {{-1.5, 2.25, -3.5, 2.0}, {-3.5, 2.0, -1.5, 2.25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.box));
    EXPECT_EQ(utils::normalize_bounding_box(c.box), c.expected) << "case " << c.box;
  }
}

TEST(ApplyNms, KeepsTheStrongestOfOverlappingBoxes) {
  struct Case {
    std::string name;
    std::vector<BoundingBox> boxes;
    std::vector<float> scores;
    double score_threshold;
    double nms_threshold;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"identical boxes", {{0, 0, 10, 10}, {0, 0, 10, 10}}, {0.8f, 0.9f}, 0.5, 0.1, {1}},
      {"score equal to the threshold", {{0, 0, 10, 10}, {20, 20, 30, 30}}, {0.5f, 0.7f}, 0.5, 0.1, {1}},
      {"disjoint boxes, higher score first", {{0, 0, 10, 10}, {20, 20, 30, 30}}, {0.6f, 0.9f}, 0.5, 0.1, {1, 0}},
      {"empty", {}, {}, 0.5, 0.1, {}},
      // Overlap 50 / 150 = 1/3: suppressed at 0.1, kept at 0.4.
      {"overlap above the threshold", {{0, 0, 10, 10}, {5, 0, 15, 10}}, {0.9f, 0.8f}, 0.5, 0.1, {0}},
      {"overlap below the threshold", {{0, 0, 10, 10}, {5, 0, 15, 10}}, {0.9f, 0.8f}, 0.5, 0.4, {0, 1}},
      {"a suppressed box suppresses nothing",
       {{0, 0, 10, 10}, {5, 0, 15, 10}, {10, 0, 20, 10}},
       {0.9f, 0.8f, 0.7f},
       0.5,
       0.1,
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::apply_nms(c.boxes, c.scores, c.score_threshold, c.nms_threshold), c.expected) << "case " << c.name;
  }
}

TEST(ApplyNms, RejectsMismatchedInputs) {
  EXPECT_ANY_THROW(utils::apply_nms({{0, 0, 1, 1}}, {0.9f, 0.8f}, 0.5, 0.1)) << "lengths differ";
  EXPECT_ANY_THROW(utils::apply_nms({{0, 0, 1, 1}}, {0.9f}, 0.5, -0.1)) << "negative nms threshold";
}

}  // namespace
