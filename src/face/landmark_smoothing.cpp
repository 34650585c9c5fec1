#include "face/landmark_smoothing.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace face {
namespace {

// A still face's points are smoothed below this many Hz (at strength 1).
constexpr double kStillCutoffHz = 1.5;
// Hz added per face width per second of movement: a face crossing its own width
// in a second is followed within a frame or two.
constexpr double kSpeedGain = 6.0;
// The cutoff of the speed estimate itself.
constexpr double kSpeedCutoffHz = 1.0;
// A longer gap between frames (a cut in a variable-rate file, a damaged stretch) starts afresh.
constexpr double kLongestGapSeconds = 0.5;

// The smoothing factor of a first-order low-pass at cutoff_hz for a step of dt seconds.
double smoothing_factor(double cutoff_hz, double dt) {
  const double tau = 1.0 / (2.0 * std::numbers::pi * cutoff_hz);
  return 1.0 / (1.0 + tau / dt);
}

double width_of(const pelora::Face& face) { return std::max(1.0, face.bounding_box[2] - face.bounding_box[0]); }

cv::Point2d centre_of(const pelora::Face& face) {
  return {(face.bounding_box[0] + face.bounding_box[2]) / 2, (face.bounding_box[1] + face.bounding_box[3]) / 2};
}

}  // namespace

double OneEuroFilter::filter(double value, double seconds_since_last) {
  if (!_started || seconds_since_last <= 0) {
    _started = true;
    _value = value;
    _speed = 0;
    return value;
  }
  const double raw_speed = (value - _value) / seconds_since_last;
  _speed += smoothing_factor(kSpeedCutoffHz, seconds_since_last) * (raw_speed - _speed);
  const double cutoff = _min_cutoff + _beta * std::abs(_speed);
  _value += smoothing_factor(cutoff, seconds_since_last) * (value - _value);
  return _value;
}

LandmarkSmoother::LandmarkSmoother(double strength) : _strength(strength) {}

LandmarkSmoother::Track LandmarkSmoother::_new_track(const pelora::Face& face) const {
  Track track{face, width_of(face), {}};
  track.filters.assign(10, OneEuroFilter(kStillCutoffHz / _strength, kSpeedGain));
  for (int point = 0; point < 5; ++point) {
    track.filters[2 * point].filter(face.landmark_5(point, 0) / track.scale, 0);
    track.filters[2 * point + 1].filter(face.landmark_5(point, 1) / track.scale, 0);
  }
  return track;
}

std::vector<pelora::Face> LandmarkSmoother::smooth(
    double seconds, std::vector<pelora::Face> faces,
    const std::function<bool(const pelora::Face&, const pelora::Face&)>& same_person) {
  if (!(_strength > 0)) return faces;
  const double dt = seconds - _last_seconds;
  _last_seconds = seconds;
  std::vector<Track> previous;
  if (dt > 0 && dt <= kLongestGapSeconds) previous = std::move(_tracks);
  _tracks.clear();
  std::vector<bool> taken(previous.size(), false);
  for (pelora::Face& face : faces) {
    // The nearest unclaimed track of the same person within half a face width.
    std::size_t best = previous.size();
    double best_distance = std::numeric_limits<double>::infinity();
    for (std::size_t index = 0; index < previous.size(); ++index) {
      if (taken[index]) continue;
      const double distance = cv::norm(centre_of(face) - centre_of(previous[index].last));
      if (distance < 0.5 * width_of(previous[index].last) && distance < best_distance &&
          same_person(face, previous[index].last)) {
        best = index;
        best_distance = distance;
      }
    }
    if (best == previous.size()) {
      _tracks.push_back(_new_track(face));
      continue;
    }
    taken[best] = true;
    Track track = std::move(previous[best]);
    // Points are filtered in widths of the face, so that the filter behaves alike at every size.
    const double scale = track.scale;
    for (int point = 0; point < 5; ++point) {
      face.landmark_5(point, 0) = scale * track.filters[2 * point].filter(face.landmark_5(point, 0) / scale, dt);
      face.landmark_5(point, 1) = scale * track.filters[2 * point + 1].filter(face.landmark_5(point, 1) / scale, dt);
    }
    track.last = face;
    _tracks.push_back(std::move(track));
  }
  return faces;
}

}  // namespace face
