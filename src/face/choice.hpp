#pragma once

#include <compare>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

// Which face of a face image a job puts in, and which faces of the input it replaces.
namespace face {

// The faces of the input that one swap replaces. Indices count the input's faces
// strongest first, as find_faces lists them.
struct Replace {
  enum class Kind {
    kMatching,   // the faces that match the input's strongest face
    kAll,        // every face
    kStrongest,  // the strongest face alone
    kIndices,    // the faces at `indices`
    kReference,  // the faces that match face `reference_face` of the image at `reference_path`
  };
  Kind kind = Kind::kMatching;
  std::vector<std::size_t> indices;  // ascending, each once
  std::string reference_path;
  std::size_t reference_face = 0;

  auto operator<=>(const Replace&) const = default;
};

// One swap of a job: face `source_index` (strongest first) of the image at
// source_path replaces the faces that `replace` picks.
struct FaceSwap {
  std::string source_path;
  std::size_t source_index = 0;
  Replace replace{};

  auto operator<=>(const FaceSwap&) const = default;
};

// The choice as POST /task's members and lumaris-swap's options write it. Each
// throws std::invalid_argument naming the member (`name`) for a malformed one.

// The most swaps one job makes: each may read two more images.
constexpr std::size_t kMostPairs = 16;

// Whether a member's value counts as missing: null, false, 0, "", [] or {}.
bool is_absent(const nlohmann::json& value);
// A face index: a whole number from 0.
std::size_t face_index_from_json(const nlohmann::json& value, const std::string& name);
// "matching", "all", "strongest", a list of indices or {"reference": path, "face": index}.
Replace replace_from_json(const nlohmann::json& value, const std::string& name);
// "matching", "all" or "strongest".
Replace replace_from_word(std::string_view text, const std::string& name);
// A word as above, or indices written "0,2".
Replace replace_from_text(std::string_view text, const std::string& name);
// A list of at most kMostPairs {"faceImage": path, "faceIndex": index, "replace": ...}
// ("faceIndex" and "replace" optional); a member they do not know is refused,
// so that a misspelt one does not silently take its default.
std::vector<FaceSwap> pairs_from_json(const nlohmann::json& pairs, const std::string& name);

}  // namespace face
