#pragma once

// Small files of the formats OpenCV decodes without a codec of ours (PAM, PFM,
// Radiance HDR, JPEG 2000, OpenEXR, DICOM) whose headers declare another size
// than their data holds.

#include <algorithm>
#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace declared_images {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text_file(const std::string& header) {
  std::string bytes = header + std::string(64, '\0');
  return {bytes.begin(), bytes.end()};
}

inline Bytes pam_declaring(int width, int height) {
  return text_file("P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                   "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n");
}

inline Bytes pfm_declaring(int width, int height) {
  return text_file("PF\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n");
}

inline Bytes hdr_declaring(int width, int height) {
  return text_file("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                   std::to_string(width) + "\n");
}

inline Bytes encoded(const std::string& extension, int type) {
  Bytes bytes;
  if (!cv::imencode(extension, cv::Mat(32, 48, type, cv::Scalar::all(0.5)), bytes)) {
    throw std::runtime_error("OpenCV can't write " + extension);
  }
  return bytes;
}

inline void put_big_endian(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline void put_little_endian(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::size_t find(const Bytes& bytes, const std::string& text) {
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end(),
                              [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
  if (at == bytes.end()) throw std::runtime_error("no '" + text + "' in the file");
  return static_cast<std::size_t>(at - bytes.begin());
}

// OpenCV's JP2 file of 48x32 with its codestream's SIZ segment (and its
// header box) saying width x height.
inline Bytes jp2_declaring(int width, int height) {
  Bytes bytes = encoded(".jp2", CV_8UC3);
  const std::size_t siz = find(bytes, "\xFF\x4F\xFF\x51");
  put_big_endian(bytes, siz + 8, static_cast<std::uint32_t>(width));
  put_big_endian(bytes, siz + 12, static_cast<std::uint32_t>(height));
  const std::size_t ihdr = find(bytes, "ihdr") + 4;
  put_big_endian(bytes, ihdr, static_cast<std::uint32_t>(height));
  put_big_endian(bytes, ihdr + 4, static_cast<std::uint32_t>(width));
  return bytes;
}

// The bare codestream of that file.
inline Bytes j2k_declaring(int width, int height) {
  const Bytes jp2 = jp2_declaring(width, height);
  return Bytes(jp2.begin() + static_cast<std::ptrdiff_t>(find(jp2, "\xFF\x4F\xFF\x51")), jp2.end());
}

// OpenCV's OpenEXR file of 48x32 with its data window (and display window)
// from (0, 0) to (width - 1, height - 1).
inline Bytes exr_declaring(int width, int height) {
  Bytes bytes = encoded(".exr", CV_32FC3);
  for (const std::string name : {"dataWindow", "displayWindow"}) {
    const std::size_t value = find(bytes, name + std::string("\0box2i\0", 7)) + name.size() + 7 + 4;
    put_little_endian(bytes, value + 8, static_cast<std::uint32_t>(width - 1));
    put_little_endian(bytes, value + 12, static_cast<std::uint32_t>(height - 1));
  }
  return bytes;
}

// One DICOM element in explicit little-endian form; values of odd length padded.
inline void append_element(Bytes& bytes, std::uint16_t group, std::uint16_t element, const char* vr,
                           std::string value) {
  const auto put16 = [&](std::uint32_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(group);
  put16(element);
  bytes.insert(bytes.end(), vr, vr + 2);
  if (value.size() % 2 != 0) value.push_back(std::string(vr) == "UI" ? '\0' : ' ');
  if (std::string(vr) == "OB" || std::string(vr) == "OW") {
    put16(0);
    put16(static_cast<std::uint32_t>(value.size()));
    put16(static_cast<std::uint32_t>(value.size() >> 16));
  } else {
    put16(static_cast<std::uint32_t>(value.size()));
  }
  bytes.insert(bytes.end(), value.begin(), value.end());
}

inline std::string us_value(int value) { return {static_cast<char>(value), static_cast<char>(value >> 8)}; }

// A grey 8-bit DICOM file (explicit VR little endian) of width x height with
// `samples` bytes of pixel data.
inline Bytes dicom_declaring(int width, int height, std::size_t samples = 64) {
  Bytes bytes(132, 0);  // a preamble of 128 bytes, then the magic
  bytes[128] = 'D';
  bytes[129] = 'I';
  bytes[130] = 'C';
  bytes[131] = 'M';
  Bytes meta;
  append_element(meta, 0x0002, 0x0001, "OB", std::string("\0\1", 2));
  append_element(meta, 0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.7");
  append_element(meta, 0x0002, 0x0003, "UI", "1.2.3.4");
  append_element(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  const auto meta_length = static_cast<std::uint32_t>(meta.size());
  append_element(bytes, 0x0002, 0x0000, "UL",
                 {static_cast<char>(meta_length), static_cast<char>(meta_length >> 8),
                  static_cast<char>(meta_length >> 16), static_cast<char>(meta_length >> 24)});
  bytes.insert(bytes.end(), meta.begin(), meta.end());
  append_element(bytes, 0x0028, 0x0002, "US", us_value(1));
  append_element(bytes, 0x0028, 0x0004, "CS", "MONOCHROME2");
  append_element(bytes, 0x0028, 0x0010, "US", us_value(height));
  append_element(bytes, 0x0028, 0x0011, "US", us_value(width));
  append_element(bytes, 0x0028, 0x0100, "US", us_value(8));
  append_element(bytes, 0x0028, 0x0101, "US", us_value(8));
  append_element(bytes, 0x0028, 0x0102, "US", us_value(7));
  append_element(bytes, 0x0028, 0x0103, "US", us_value(0));
  append_element(bytes, 0x7FE0, 0x0010, "OW", std::string(samples, '\x40'));
  return bytes;
}

}  // namespace declared_images
