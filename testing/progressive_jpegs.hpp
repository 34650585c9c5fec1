#pragma once

// Progressive JPEGs of many scans, small files that cost a pass over the whole
// image for each scan, written with libjpeg's own scan scripts.

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core/types.hpp>
#include <stdexcept>
#include <vector>

namespace progressive_jpegs {

using Bytes = std::vector<std::uint8_t>;

// The most scans banded() writes: the DC scan, one AC scan per chroma
// component and each of luma's 63 AC coefficients in a scan of its own.
inline constexpr int kMostBandedScans = 66;

// A valid progressive colour JPEG of `size`, a plain grey gradient (a small
// file), in `scans` scans (4 to kMostBandedScans): luma's AC coefficients are
// split into `scans` - 3 bands.
inline Bytes banded(cv::Size size, int scans) {
  if (scans < 4 || scans > kMostBandedScans) throw std::invalid_argument("banded() writes 4 to 66 scans");
  jpeg_compress_struct compressor{};
  jpeg_error_mgr errors{};
  compressor.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compressor);
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
  jpeg_mem_dest(&compressor, &output, &output_size);
  compressor.image_width = static_cast<JDIMENSION>(size.width);
  compressor.image_height = static_cast<JDIMENSION>(size.height);
  compressor.input_components = 3;
  compressor.in_color_space = JCS_RGB;
  jpeg_set_defaults(&compressor);
  std::vector<jpeg_scan_info> script{{3, {0, 1, 2, 0}, 0, 0, 0, 0}, {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 0}};
  const int bands = scans - 3;
  for (int band = 0; band < bands; ++band)
    script.push_back({1, {0}, 1 + band * 63 / bands, (band + 1) * 63 / bands, 0, 0});
  compressor.scan_info = script.data();
  compressor.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&compressor, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(size.width) * 3);
  for (std::size_t at = 0; at < row.size(); ++at) row[at] = static_cast<JSAMPLE>(64 + at / 3 % 128);
  while (compressor.next_scanline < compressor.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&compressor, rows, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  Bytes bytes(output, output + output_size);
  std::free(output);
  return bytes;
}

// `jpeg` with its last scan (header and data) sent `repeats` more times before
// the end-of-image marker: a file of many scans that libjpeg decodes with a
// warning for each repeat, as it was written to hold a hostile decoder.
inline Bytes with_repeated_scan(const Bytes& jpeg, int repeats) {
  const std::uint8_t start_of_scan[] = {0xFF, 0xDA};
  const auto last_scan = std::find_end(jpeg.begin(), jpeg.end(), std::begin(start_of_scan), std::end(start_of_scan));
  const auto end_of_image = jpeg.end() - 2;
  if (last_scan == jpeg.end() || end_of_image < last_scan) throw std::invalid_argument("no scan to repeat");
  Bytes bytes(jpeg.begin(), end_of_image);
  for (int repeat = 0; repeat < repeats; ++repeat) bytes.insert(bytes.end(), last_scan, end_of_image);
  bytes.insert(bytes.end(), end_of_image, jpeg.end());
  return bytes;
}

}  // namespace progressive_jpegs
