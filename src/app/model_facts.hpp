#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelora/inference.hpp"
#include "pelora/models.hpp"
#include "pelora/pelora.hpp"

// What the service tells of its four models, --check and GET /info alike.
namespace app {

// One of the engine's models: its file, and how it is prepared and reached.
struct EngineModel {
  const pelora::ModelFile& file;
  std::function<void()> prepare;
  // Empty until the model is open.
  std::function<std::shared_ptr<pelora::InferenceSession>()> session;
  std::function<std::string()> model_path;
};

// The engine's four models in the order it prepares them (pelora::kModelFiles).
std::vector<EngineModel> engine_models(pelora::Pelora& engine);

// A model file's size and SHA-256, and whether that is the release's digest.
struct ModelFileDigest {
  std::uint64_t size = 0;
  std::string sha256;
  bool release = false;
};

// The digest of the file at `path`, read whole; absent when it can't be read.
std::optional<ModelFileDigest> model_file_digest(const pelora::ModelFile& file, const std::string& path);

// "<provider> was not used: <why>" for each provider asked for before the CPU
// one that holds none of the model's nodes.
std::vector<std::string> providers_not_used(const pelora::Placement& placement);

}  // namespace app
