// The landmark smoothing across frames: a still face with a detector's jitter
// is steadied, a moving face is followed, a jump or a cut starts afresh.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "face/landmark_smoothing.hpp"

namespace {

constexpr double kFps = 30;

// A face of width 100 whose first landmark is at (x, y).
pelora::Face face_at(double x, double y) {
  pelora::Face face;
  face.bounding_box = {x - 30, y - 40, x + 70, y + 60};
  for (int point = 0; point < 5; ++point) {
    face.landmark_5(point, 0) = x + 10 * point;
    face.landmark_5(point, 1) = y + 5 * point;
  }
  return face;
}

bool anyone(const pelora::Face&, const pelora::Face&) { return true; }

// The first landmark's x in each of the frames, smoothed at the strength.
std::vector<double> smoothed_x(double strength, const std::vector<double>& xs) {
  face::LandmarkSmoother smoother(strength);
  std::vector<double> out;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const auto faces = smoother.smooth(static_cast<double>(i) / kFps, {face_at(xs[i], 200)}, anyone);
    out.push_back(faces.at(0).landmark_5(0, 0));
  }
  return out;
}

double spread(const std::vector<double>& values, std::size_t from) {
  double sum = 0;
  for (std::size_t i = from + 1; i < values.size(); ++i) sum += std::abs(values[i] - values[i - 1]);
  return sum / static_cast<double>(values.size() - from - 1);
}

TEST(LandmarkSmoothing, SteadiesAStillFaceAndFollowsAMovingOne) {
  std::mt19937 random(5);
  std::normal_distribution<double> jitter(0, 1.5);
  std::vector<double> still;
  for (int i = 0; i < 90; ++i) still.push_back(300 + jitter(random));
  const double raw = spread(still, 10);
  const double steadied = spread(smoothed_x(1.0, still), 10);
  EXPECT_LT(steadied, raw / 3) << "raw frame-to-frame spread " << raw << " px";
  EXPECT_LT(spread(smoothed_x(3.0, still), 10), steadied) << "a higher strength steadies more";
  EXPECT_EQ(smoothed_x(0.0, still), still) << "strength 0 leaves the landmarks";

  // 10 px a frame (three face widths a second): at most a few pixels behind once under way.
  std::vector<double> moving;
  for (int i = 0; i < 60; ++i) moving.push_back(100 + 10.0 * i);
  const std::vector<double> followed = smoothed_x(1.0, moving);
  for (std::size_t i = 20; i < moving.size(); ++i) EXPECT_NEAR(followed[i], moving[i], 4) << "frame " << i;
}

TEST(LandmarkSmoothing, AJumpAGapOrAnotherPersonStartsAfresh) {
  const struct {
    const char* name;
    double second_x;
    double second_time;
    bool same_person;
  } cases[] = {
      {"a jump of a face width", 400, 1 / kFps, true},
      {"a gap of a second", 301, 1.0, true},
      {"another person in the same place", 301, 1 / kFps, false},
  };
  for (const auto& c : cases) {
    face::LandmarkSmoother smoother(1.0);
    const auto same = [&](const pelora::Face&, const pelora::Face&) { return c.same_person; };
    smoother.smooth(0, {face_at(300, 200)}, same);
    const auto faces = smoother.smooth(c.second_time, {face_at(c.second_x, 200)}, same);
    EXPECT_EQ(faces.at(0).landmark_5(0, 0), c.second_x) << c.name << ": taken as detected";
  }
  // Two faces keep their own tracks, whatever their order in the list.
  face::LandmarkSmoother smoother(1.0);
  smoother.smooth(0, {face_at(100, 200), face_at(500, 200)}, anyone);
  const auto swapped_order = smoother.smooth(1 / kFps, {face_at(502, 200), face_at(102, 200)}, anyone);
  EXPECT_GT(swapped_order[0].landmark_5(0, 0), 500);
  EXPECT_LT(swapped_order[0].landmark_5(0, 0), 502);
  EXPECT_GT(swapped_order[1].landmark_5(0, 0), 100);
  EXPECT_LT(swapped_order[1].landmark_5(0, 0), 102);
}

}  // namespace
