#include "pelora/config.hpp"

#include <stdexcept>

#include "pelora/utils.hpp"

namespace pelora {

ResolutionSetting::ResolutionSetting(std::string text) : _text(std::move(text)) {
  try {
    _resolution = utils::unpack_resolution(_text);
  } catch (const std::invalid_argument& error) {
    _error = error.what();
  }
}

Resolution ResolutionSetting::resolution() const {
  if (!_resolution) throw std::invalid_argument(_error);
  return *_resolution;
}

}  // namespace pelora
