#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace face {

// How far a job has come, told by the job on its own thread after each frame it
// has finished: the frames done and, when the job knows it, the frames in all.
// It must be cheap and must not throw; an empty one is not called.
using ProgressReport = std::function<void(std::uint64_t frames_done, std::optional<std::uint64_t> frames_total)>;

}  // namespace face
