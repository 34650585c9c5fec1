#pragma once

// Images and encoded files for the codec tests: textured frames that compress
// like photos, JPEGs in the layouts TurboJPEG and OpenCV write, and headers
// patched to declare other sizes.

#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace codec_images {

using Bytes = std::vector<std::uint8_t>;

// Smooth shading with fine noise and a few flat shapes, of any 8- or 16-bit
// type with 1 to 4 channels.
inline cv::Mat textured(cv::Size size, int type, std::uint64_t seed) {
  cv::RNG rng(seed);
  const int channels = CV_MAT_CN(type);
  cv::Mat shading(6, 8, CV_32FC(channels));
  rng.fill(shading, cv::RNG::UNIFORM, cv::Scalar::all(20), cv::Scalar::all(230));
  cv::Mat frame;
  cv::resize(shading, frame, size, 0, 0, cv::INTER_CUBIC);
  cv::Mat noise(size, CV_32FC(channels));
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(6));
  frame += noise;
  cv::rectangle(frame, cv::Rect(size.width / 5, size.height / 4, size.width / 3, size.height / 3), cv::Scalar::all(250),
                cv::FILLED);
  cv::Mat out;
  frame.convertTo(out, type, CV_MAT_DEPTH(type) == CV_16U ? 257.0 : 1.0);
  return out;
}

// A JPEG written by TurboJPEG from packed pixels of the given format.
inline Bytes turbojpeg_file(const cv::Mat& pixels, int pixel_format, int subsampling, int flags) {
  tjhandle compressor = tjInitCompress();
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor, pixels.data, pixels.cols, static_cast<int>(pixels.step), pixels.rows,
                                 pixel_format, &output, &size, subsampling, 90, flags);
  Bytes bytes;
  if (failed == 0) bytes.assign(output, output + size);
  tjFree(output);
  tjDestroy(compressor);
  if (failed != 0) throw std::runtime_error("TurboJPEG could not write the test JPEG");
  return bytes;
}

// A JPEG written by libjpeg with the given stored colour space: JCS_RGB (an
// Adobe marker, no YCbCr transform) from RGB samples or JCS_CMYK from CMYK ones.
inline Bytes libjpeg_file(const cv::Mat& samples, J_COLOR_SPACE colour_space) {
  jpeg_compress_struct compressor{};
  jpeg_error_mgr errors{};
  compressor.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compressor);
  unsigned char* output = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compressor, &output, &size);
  compressor.image_width = static_cast<JDIMENSION>(samples.cols);
  compressor.image_height = static_cast<JDIMENSION>(samples.rows);
  compressor.input_components = samples.channels();
  compressor.in_color_space = colour_space;
  jpeg_set_defaults(&compressor);
  jpeg_set_colorspace(&compressor, colour_space);
  jpeg_set_quality(&compressor, 90, TRUE);
  jpeg_start_compress(&compressor, TRUE);
  for (int y = 0; y < samples.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.ptr<JSAMPLE>(y));
    jpeg_write_scanlines(&compressor, &row, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  Bytes bytes(output, output + size);
  std::free(output);
  return bytes;
}

// A YCbCr JPEG from RGB samples with each component's sampling factors
// (horizontal, vertical): also ones TurboJPEG has no name for, such as 3x1.
inline Bytes libjpeg_sampled(const cv::Mat& rgb, const std::array<std::pair<int, int>, 3>& factors) {
  jpeg_compress_struct compressor{};
  jpeg_error_mgr errors{};
  compressor.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compressor);
  unsigned char* output = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compressor, &output, &size);
  compressor.image_width = static_cast<JDIMENSION>(rgb.cols);
  compressor.image_height = static_cast<JDIMENSION>(rgb.rows);
  compressor.input_components = 3;
  compressor.in_color_space = JCS_RGB;
  jpeg_set_defaults(&compressor);
  for (int c = 0; c < 3; ++c) {
    compressor.comp_info[c].h_samp_factor = factors[static_cast<std::size_t>(c)].first;
    compressor.comp_info[c].v_samp_factor = factors[static_cast<std::size_t>(c)].second;
  }
  jpeg_start_compress(&compressor, TRUE);
  for (int y = 0; y < rgb.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb.ptr<JSAMPLE>(y));
    jpeg_write_scanlines(&compressor, &row, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  Bytes bytes(output, output + size);
  std::free(output);
  return bytes;
}

inline Bytes opencv_file(const std::string& extension, const cv::Mat& image, const std::vector<int>& parameters = {}) {
  Bytes bytes;
  if (!cv::imencode(extension, image, bytes, parameters)) throw std::runtime_error("OpenCV can't write " + extension);
  return bytes;
}

inline void put_big_endian(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The JPEG with its frame header (the first SOFn marker) declaring another size.
inline Bytes jpeg_declaring(Bytes jpeg, int width, int height) {
  for (std::size_t at = 2; at + 9 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xC0 && jpeg[at + 1] <= 0xC2) {
      put_big_endian(jpeg, at + 5, static_cast<std::uint32_t>(height), 2);
      put_big_endian(jpeg, at + 7, static_cast<std::uint32_t>(width), 2);
      return jpeg;
    }
  }
  throw std::runtime_error("no frame header in the JPEG");
}

// The PNG with its IHDR declaring another size, its CRC made right again.
inline Bytes png_declaring(Bytes png, int width, int height) {
  put_big_endian(png, 16, static_cast<std::uint32_t>(width), 4);
  put_big_endian(png, 20, static_cast<std::uint32_t>(height), 4);
  put_big_endian(png, 29, static_cast<std::uint32_t>(crc32(0L, png.data() + 12, 17)), 4);
  return png;
}

// The lossy (VP8) WebP with its frame header declaring another size (14 bits each).
inline Bytes webp_declaring(Bytes webp, int width, int height) {
  const Bytes start_code = {0x9d, 0x01, 0x2a};
  const auto at = std::search(webp.begin(), webp.end(), start_code.begin(), start_code.end());
  if (at == webp.end()) throw std::runtime_error("no VP8 frame header in the WebP");
  const auto offset = static_cast<std::size_t>(at - webp.begin()) + 3;
  webp.at(offset) = static_cast<std::uint8_t>(width & 0xff);
  webp.at(offset + 1) = static_cast<std::uint8_t>((width >> 8) & 0x3f);
  webp.at(offset + 2) = static_cast<std::uint8_t>(height & 0xff);
  webp.at(offset + 3) = static_cast<std::uint8_t>((height >> 8) & 0x3f);
  return webp;
}

inline void put_little_endian(Bytes& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// The little-endian TIFF with its first image's ImageWidth and ImageLength
// entries declaring another size, as 32-bit values.
inline Bytes tiff_declaring(Bytes tiff, int width, int height) {
  if (tiff.size() < 8 || tiff[0] != 'I') throw std::runtime_error("not a little-endian TIFF");
  const std::size_t directory = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | static_cast<std::size_t>(tiff[7]) << 24;
  const std::size_t entries = tiff.at(directory) | tiff.at(directory + 1) << 8;
  for (std::size_t entry = directory + 2; entry < directory + 2 + 12 * entries; entry += 12) {
    const int tag = tiff.at(entry) | tiff.at(entry + 1) << 8;
    if (tag != 256 && tag != 257) continue;
    put_little_endian(tiff, entry + 2, 4, 2);  // LONG
    put_little_endian(tiff, entry + 4, 1, 4);  // one value
    put_little_endian(tiff, entry + 8, static_cast<std::uint32_t>(tag == 256 ? width : height), 4);
  }
  return tiff;
}

// The BMP with its BITMAPINFOHEADER declaring another size.
inline Bytes bmp_declaring(Bytes bmp, int width, int height) {
  put_little_endian(bmp, 18, static_cast<std::uint32_t>(width), 4);
  put_little_endian(bmp, 22, static_cast<std::uint32_t>(height), 4);
  return bmp;
}

// The same with the information header's size field saying header_size.
inline Bytes bmp_declaring(Bytes bmp, int width, int height, std::uint32_t header_size) {
  put_little_endian(bmp, 14, header_size, 4);
  return bmp_declaring(std::move(bmp), width, height);
}

// Two images agree when they have the same size and type and no sample differs.
inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

}  // namespace codec_images
