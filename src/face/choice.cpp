/*
 * Parses the description of a swap, from JSON or from plain text, into Replace and FaceSwap
 * values, and throws std::invalid_argument at the first malformed part. pairs_from_json walks a
 * job's list and passes each entry's members on to face_index_from_json and replace_from_json,
 * which gives strings to replace_from_word. The name grows on the way down, so an error can point
 * at a spot such as pairs[1].replace[0]. Index lists from JSON and from text both end in
 * indices_replace, so they come out in the same form.
 */
#include "face/choice.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace face {
namespace {

// Refuses the members of an object that are not among `known`: a misspelt one would silently take its default.
void only_members(const nlohmann::json& object, std::initializer_list<std::string_view> known,
                  const std::string& name) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      throw std::invalid_argument("\"" + name + "\" has the unknown member \"" + base::excerpt(key) + "\"");
  }
}

// Each face is replaced once, strongest first, however the list is written.
Replace indices_replace(std::vector<std::size_t> indices) {
  // The sort has to come first, since std::unique drops only neighbouring repeats: 2,0,2 becomes
  // 0,2,2 and then 0,2. Lists that name the same faces thus compare equal as Replace values.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return {.kind = Replace::Kind::kIndices, .indices = std::move(indices)};
}

std::string replace_forms(const std::string& name) {
  return "\"" + name +
         "\" must be \"matching\", \"all\", \"strongest\", a list of face indices or "
         "{\"reference\": <image path>, \"face\": <index>}";
}

}  // namespace

bool is_absent(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
    case nlohmann::json::value_t::boolean:
      return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Reading every number as a double lets one comparison serve all three types; a whole number
      // other than 0 never converts to 0.0.
      return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return value.empty();
  }
  return true;
}

std::size_t face_index_from_json(const nlohmann::json& value, const std::string& name) {
  // is_number_integer holds for signed and unsigned storage alike, so the sign is read only from a
  // signed value; a huge unsigned one could look negative as an int64_t. A float is refused even
  // when whole, such as 1.0.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    throw std::invalid_argument("\"" + name + "\" must be a face index, a whole number from 0, not " +
                                base::excerpt(value.dump()));
  }
  return value.get<std::size_t>();
}

Replace replace_from_json(const nlohmann::json& value, const std::string& name) {
  if (value.is_string()) {
    // Only the three words pass here: the string "0,2" is refused, although replace_from_text
    // takes it.
    const Replace replace = replace_from_word(value.get_ref<const std::string&>(), name);
    if (replace.kind != Replace::Kind::kIndices) return replace;
  } else if (value.is_array()) {
    // An empty list gives kIndices with no indices, which picks no face. Through pairs_from_json
    // it never gets here, as is_absent drops it first and the default kMatching stays.
    std::vector<std::size_t> indices;
    for (std::size_t at = 0; at < value.size(); ++at)
      indices.push_back(face_index_from_json(value[at], name + "[" + std::to_string(at) + "]"));
    return indices_replace(std::move(indices));
  } else if (value.is_object()) {
    only_members(value, {"reference", "face"}, name);
    const auto reference = value.find("reference");
    if (reference == value.end() || !reference->is_string() || reference->get_ref<const std::string&>().empty())
      throw std::invalid_argument("\"" + name + "\" names no \"reference\" image path");
    Replace replace{.kind = Replace::Kind::kReference, .reference_path = reference->get<std::string>()};
    // Only a missing or null face keeps index 0; false or "" is refused here, unlike for faceIndex
    // in pairs_from_json.
    if (const auto face = value.find("face"); face != value.end() && !face->is_null())
      replace.reference_face = face_index_from_json(*face, name + ".face");
    return replace;
  }
  throw std::invalid_argument(replace_forms(name) + ", not " + base::excerpt(value.dump()));
}

Replace replace_from_word(std::string_view text, const std::string& name) {
  if (text == "matching") return {};
  if (text == "all") return {.kind = Replace::Kind::kAll};
  if (text == "strongest") return {.kind = Replace::Kind::kStrongest};
  throw std::invalid_argument(replace_forms(name) + ", not \"" + base::excerpt(text) + "\"");
}

Replace replace_from_text(std::string_view text, const std::string& name) {
  // Digits, commas and spaces alone make a list; anything else, "-1" and the empty text included,
  // has to be one of the words.
  if (text.empty() || text.find_first_not_of("0123456789, ") != std::string_view::npos)
    return replace_from_word(text, name);
  std::vector<std::size_t> indices;
  for (std::string_view rest = text;;) {
    const std::size_t comma = rest.find(',');
    std::string_view digits = rest.substr(0, comma);
    while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
    while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
    // Nine digits at most keep the value within 999999999, which fits a 32-bit unsigned long, so
    // std::stoul can't overflow. The empty check refuses "0,,2" and "0,", the space check "1 2".
    if (digits.empty() || digits.size() > 9 || digits.find(' ') != std::string_view::npos)
      throw std::invalid_argument("\"" + name + "\" must list face indices as 0,2, not \"" + base::excerpt(text) +
                                  "\"");
    indices.push_back(std::stoul(std::string(digits)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return indices_replace(std::move(indices));
}

std::vector<FaceSwap> pairs_from_json(const nlohmann::json& pairs, const std::string& name) {
  if (!pairs.is_array())
    throw std::invalid_argument("\"" + name + "\" must be a list of swaps, not " + base::excerpt(pairs.dump()));
  if (pairs.size() > kMostPairs) {
    throw std::invalid_argument("\"" + name + "\" lists " + std::to_string(pairs.size()) + " swaps; at most " +
                                std::to_string(kMostPairs) + " are taken");
  }
  std::vector<FaceSwap> swaps;
  for (std::size_t at = 0; at < pairs.size(); ++at) {
    const nlohmann::json& pair = pairs[at];
    const std::string pair_name = name + "[" + std::to_string(at) + "]";
    if (!pair.is_object())
      throw std::invalid_argument("\"" + pair_name + "\" must be an object, not " + base::excerpt(pair.dump()));
    only_members(pair, {"faceImage", "faceIndex", "replace"}, pair_name);
    const auto source_image = pair.find("faceImage");
    if (source_image == pair.end() || !source_image->is_string() || source_image->get_ref<const std::string&>().empty())
      throw std::invalid_argument("\"" + pair_name + "\" names no \"faceImage\" path");
    FaceSwap swap{source_image->get<std::string>()};
    // An absent value, such as null or "", leaves the FaceSwap default: the strongest face here,
    // kMatching for replace below.
    if (const auto index = pair.find("faceIndex"); index != pair.end() && !is_absent(*index))
      swap.source_index = face_index_from_json(*index, pair_name + ".faceIndex");
    if (const auto replace = pair.find("replace"); replace != pair.end() && !is_absent(*replace))
      swap.replace = replace_from_json(*replace, pair_name + ".replace");
    swaps.push_back(std::move(swap));
  }
  return swaps;
}

}  // namespace face
