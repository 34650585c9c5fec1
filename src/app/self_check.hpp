#pragma once

#include <ostream>

#include "face/face.hpp"
#include "pelora/config.hpp"

// lumaris-server --check: proves, without the HTTP server, what a POST /prepare
// and a swap would do on this machine.
namespace app {

// Loads the four models of the models folder one by one as POST /prepare does and
// reports for each its path, size, SHA-256 against the release's digest (another
// digest is a warning), the execution providers ONNX Runtime placed its nodes on
// (with the cause when a requested provider fell back to the CPU), its load time
// and its first run on a generated frame; then one whole swap of a generated image.
// Returns 0 when every model ran and the swap ended, 1 otherwise, the reason written last.
// Works on a copy of the engine settings, with jobs of its own.
int run_self_check(std::ostream& out, const pelora::GlobalConfig& engine_settings,
                   const face::JobSettings& job_settings);

}  // namespace app
