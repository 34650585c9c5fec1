#pragma once

#include <cstdint>
#include <opencv2/core/types.hpp>
#include <optional>
#include <span>

// The size an image file's header declares, read without decoding its pixels.
namespace media {

// The width and height a PNG, WebP, TIFF (its first image) or BMP header
// declares, read by libpng, libwebp and libtiff (BMP's two fields directly);
// absent for other bytes and for headers those libraries refuse. JPEG's header
// is read by jpeg_codec.
std::optional<cv::Size> declared_image_size(std::span<const std::uint8_t> bytes);

}  // namespace media
