#pragma once

#include <cstdint>
#include <opencv2/core/mat.hpp>
#include <vector>

// PNG encoding on the worker threads: the rows are filtered and deflated in
// strips in parallel and joined into one zlib stream, with the settings OpenCV
// uses by default (the Sub filter on every row, zlib level 1 with run-length
// matching), so the file is about the size imencode writes.
namespace media {

// True for the images encode_png takes: 8- or 16-bit, one (grey), three (BGR)
// or four (BGRA) channels, not empty.
bool png_encoder_takes(const cv::Mat& image);

// A PNG of the image (grey, RGB or RGBA on disk, 8 or 16 bits a sample as in
// the image, not interlaced). Throws std::invalid_argument for an image png_encoder_takes
// refuses and std::runtime_error when zlib fails.
std::vector<std::uint8_t> encode_png(const cv::Mat& image);

}  // namespace media
