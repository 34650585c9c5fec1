#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core/types.hpp>
#include <optional>
#include <span>

// The size an image file's header declares, read without decoding its pixels.
namespace media {

// Whether the bytes start as a format whose size declared_image_size reads:
// JPEG, PNG, WebP, TIFF, BMP, PNM (P1 to P6), PAM, PFM, Sun raster, Radiance
// HDR, JPEG 2000 (file or codestream) or OpenEXR: every format OpenCV decodes
// here but DICOM.
bool has_size_reader(std::span<const std::uint8_t> bytes);

// The width and height the header of such a format declares: a JPEG's first
// frame header (SOFn, whatever its sampling factors), found the way libjpeg
// finds it; PNG, WebP and TIFF (its first image) read by libpng, libwebp and
// libtiff; BMP for every information header OpenCV reads (12 bytes: 16-bit
// fields, 36 and more: 32-bit ones); the fields of PNM, PFM, PAM and Sun raster;
// an HDR's size line read as OpenCV reads it; a JPEG 2000 codestream's SIZ
// segment; an OpenEXR data window. Where a decoder could take either of two
// declared values, the larger counts. Absent for other bytes and for a header
// that can't be read, which a decoder should then not be given.
std::optional<cv::Size> declared_image_size(std::span<const std::uint8_t> bytes);

// Whether the bytes are DICOM ("DICM" after a preamble of 128 bytes), which
// OpenCV gives to GDCM.
bool is_dicom(std::span<const std::uint8_t> bytes);

// Whether the bytes are a TIFF whose first image has no extra sample (alpha),
// which OpenCV still decodes with a fourth channel when its samples are CMYK.
bool is_tiff_without_alpha(std::span<const std::uint8_t> bytes);

// The scans (start-of-scan markers) of JPEG bytes, found as libjpeg finds them:
// segment after segment, the entropy-coded data after each scan's header
// skipped to the next marker, up to the end-of-image marker. 0 for other bytes.
std::size_t jpeg_scan_count(std::span<const std::uint8_t> bytes);

}  // namespace media
