#pragma once

#include <functional>
#include <vector>

#include "pelora/typing.hpp"

// Steadies a face's landmarks across the frames of a video: a detector places
// each frame's five points on its own, a pixel or two apart, and a swap pasted
// by them shakes. Each point of each face is followed by a one-euro filter,
// which smooths hard while the face is still and follows at once when it moves.
namespace face {

// A low-pass filter whose cutoff rises with the speed of what it follows
// (Casiez, Roussel, Vogel: "1 Euro Filter", CHI 2012).
class OneEuroFilter {
 public:
  // min_cutoff in Hz for a still value; beta adds Hz per unit of speed (units per second).
  OneEuroFilter(double min_cutoff, double beta) : _min_cutoff(min_cutoff), _beta(beta) {}

  // The filtered value of the sample taken seconds_since_last after the one before.
  double filter(double value, double seconds_since_last);

 private:
  double _min_cutoff;
  double _beta;
  bool _started = false;
  double _value = 0;
  double _speed = 0;
};

class LandmarkSmoother {
 public:
  // strength 1 is the default smoothing, larger steadier, 0 leaves the landmarks as detected.
  explicit LandmarkSmoother(double strength);

  // The faces of the frame shown at `seconds`, their landmarks smoothed against
  // the same faces in the frames before. A face continues the track of the
  // previous frame's face nearest to it that same_person accepts, when it has
  // moved less than half its width; anything else (a new face, a cut, a jump, a
  // gap in time) starts afresh. Call it once per frame, in the frames' order.
  std::vector<pelora::Face> smooth(double seconds, std::vector<pelora::Face> faces,
                                   const std::function<bool(const pelora::Face&, const pelora::Face&)>& same_person);

 private:
  struct Track {
    pelora::Face last;
    double scale;                        // the face's width when the track began
    std::vector<OneEuroFilter> filters;  // x and y of each point, in units of scale
  };

  Track _new_track(const pelora::Face& face) const;

  double _strength;
  double _last_seconds = 0;
  std::vector<Track> _tracks;
};

}  // namespace face
