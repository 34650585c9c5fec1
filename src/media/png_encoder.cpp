#include "media/png_encoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace media {

namespace {

// Raw bytes per strip: small enough that a 1080p frame makes 24 strips and a
// 4K one 96, to share among the cores, large enough that each strip's block
// headers and flush marker cost a negligible share of the output.
constexpr std::size_t kStripBytes = 256 * 1024;

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// CMF 0x78 (deflate, 32 KiB window) and FLG 0x01 (the fastest level, check bits).
constexpr std::array<std::uint8_t, 2> kZlibHeader = {0x78, 0x01};
// The stream's Adler-32, after the last strip's blocks.
constexpr std::size_t kTrailerSize = 4;
constexpr std::uint8_t kSubFilter = 1;
constexpr std::array<Bytef, 4> kIdat = {'I', 'D', 'A', 'T'};
// A chunk holds at most 2^31 - 1 bytes.
constexpr std::size_t kMaxChunk = 0x7fffffff;

int colour_type_of(int channels) {
  switch (channels) {
    case 1:
      return 0;  // grey
    case 3:
      return 2;  // RGB
    default:
      return 6;  // RGBA
  }
}

std::array<std::uint8_t, 4> big_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  const auto bytes = big_endian(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const auto* type_bytes = reinterpret_cast<const std::uint8_t*>(type);
  out.insert(out.end(), type_bytes, type_bytes + 4);
  out.insert(out.end(), data, data + size);
  uLong crc = crc32(0L, type_bytes, 4);
  // zlib gives the initial value for a null buffer, so an empty chunk adds nothing.
  if (size > 0) crc = crc32_z(crc, data, size);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// One strip's part of the zlib stream and the IDAT chunk that carries it: its
// deflate blocks (ending on a byte boundary unless it is the last; the first
// strip's behind the zlib header), the Adler-32 of its filtered bytes and the
// chunk's CRC so far.
struct DeflatedStrip {
  // Written before read, so left uninitialised: of deflateBound's room only the
  // part zlib wrote is touched.
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t size = 0;
  uLong adler = 1;
  std::size_t filtered_size = 0;
  uLong crc = 0;
};

// Sub on one row: every byte minus the byte one pixel to its left. 16-bit
// samples are stored big-endian, so each byte is taken from its pair's other
// half (index ^ 1) of the little-endian row.
template <bool kSwapSampleBytes>
void filter_row(const std::uint8_t* row, std::size_t row_bytes, std::size_t pixel_bytes, std::uint8_t* out) {
  constexpr std::size_t kSwap = kSwapSampleBytes ? 1 : 0;
  for (std::size_t i = 0; i < pixel_bytes; ++i) out[i] = row[i ^ kSwap];
  for (std::size_t i = pixel_bytes; i < row_bytes; ++i) {
    out[i] = static_cast<std::uint8_t>(row[i ^ kSwap] - row[(i ^ kSwap) - pixel_bytes]);
  }
}

// Every byte is written, so the buffer is left uninitialised.
struct FilteredRows {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
};

// The rows in PNG's sample order, each behind its filter-type byte and
// filtered with Sub.
FilteredRows filter_rows(const cv::Mat& rows) {
  cv::Mat ordered;
  switch (rows.channels()) {
    case 3:
      cv::cvtColor(rows, ordered, cv::COLOR_BGR2RGB);
      break;
    case 4:
      cv::cvtColor(rows, ordered, cv::COLOR_BGRA2RGBA);
      break;
    default:
      ordered = rows;
      break;
  }
  const std::size_t pixel_bytes = ordered.elemSize();
  const std::size_t row_bytes = static_cast<std::size_t>(ordered.cols) * pixel_bytes;
  const bool sixteen_bit = ordered.depth() == CV_16U;
  FilteredRows filtered{std::make_unique_for_overwrite<std::uint8_t[]>(ordered.rows * (row_bytes + 1)),
                        ordered.rows * (row_bytes + 1)};
  std::uint8_t* out = filtered.bytes.get();
  for (int y = 0; y < ordered.rows; ++y) {
    *out++ = kSubFilter;
    const std::uint8_t* row = ordered.ptr<std::uint8_t>(y);
    if (sixteen_bit) {
      filter_row<true>(row, row_bytes, pixel_bytes, out);
    } else {
      filter_row<false>(row, row_bytes, pixel_bytes, out);
    }
    out += row_bytes;
  }
  return filtered;
}

DeflatedStrip deflate_strip(const cv::Mat& rows, bool first, bool last) {
  const FilteredRows filtered = filter_rows(rows);
  z_stream stream{};
  // Raw deflate (negative window bits): the zlib header and trailer are written
  // once for the whole stream.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) {
    throw std::runtime_error("zlib could not start a deflate stream for the PNG");
  }
  DeflatedStrip strip;
  strip.filtered_size = filtered.size;
  // A sync flush adds an empty stored block (5 bytes) to what deflateBound
  // allows for; the last strip also takes the stream's 4-byte trailer.
  const std::size_t header_size = first ? kZlibHeader.size() : 0;
  const std::size_t room = deflateBound(&stream, static_cast<uLong>(filtered.size)) + 16;
  strip.data = std::make_unique_for_overwrite<std::uint8_t[]>(header_size + room + kTrailerSize);
  std::copy(kZlibHeader.begin(), kZlibHeader.begin() + header_size, strip.data.get());
  stream.next_in = const_cast<Bytef*>(filtered.bytes.get());
  stream.avail_in = static_cast<uInt>(filtered.size);
  stream.next_out = strip.data.get() + header_size;
  stream.avail_out = static_cast<uInt>(room);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  const int status = deflate(&stream, flush);
  const bool complete = last ? status == Z_STREAM_END : status == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
  strip.size = header_size + room - stream.avail_out;
  deflateEnd(&stream);
  if (!complete) throw std::runtime_error("zlib failed to deflate a PNG strip (status " + std::to_string(status) + ")");
  strip.adler = adler32_z(1L, filtered.bytes.get(), filtered.size);
  strip.crc = crc32_z(crc32(0L, kIdat.data(), 4), strip.data.get(), strip.size);
  return strip;
}

}  // namespace

bool png_encoder_takes(const cv::Mat& image) {
  const int channels = image.channels();
  return !image.empty() && image.dims == 2 && (image.depth() == CV_8U || image.depth() == CV_16U) &&
         (channels == 1 || channels == 3 || channels == 4);
}

std::vector<std::uint8_t> encode_png(const cv::Mat& image) {
  if (!png_encoder_takes(image)) {
    throw std::invalid_argument("the PNG encoder takes 8- or 16-bit images of 1, 3 or 4 channels, not type " +
                                cv::typeToString(image.type()));
  }
  const std::size_t row_bytes = image.cols * image.elemSize() + 1;
  // zlib counts its input in 32-bit lengths; a strip holds at least one row.
  if (row_bytes > kMaxChunk) {
    throw std::invalid_argument("a row of " + std::to_string(row_bytes) + " bytes is too long for the PNG encoder");
  }
  const int rows_per_strip = static_cast<int>(std::clamp<std::size_t>(kStripBytes / row_bytes, 1, image.rows));
  const int strip_count = (image.rows + rows_per_strip - 1) / rows_per_strip;

  std::vector<DeflatedStrip> strips(strip_count);
  cv::parallel_for_(
      cv::Range(0, strip_count),
      [&](const cv::Range& range) {
        for (int s = range.start; s < range.end; ++s) {
          const int first_row = s * rows_per_strip;
          const int end_row = std::min(image.rows, first_row + rows_per_strip);
          strips[s] = deflate_strip(image.rowRange(first_row, end_row), s == 0, s == strip_count - 1);
        }
      },
      strip_count);

  // The stream's Adler-32 from the strips' own, closing the last strip's chunk.
  uLong adler = strips.front().adler;
  for (std::size_t s = 1; s < strips.size(); ++s) {
    adler = adler32_combine(adler, strips[s].adler, static_cast<z_off_t>(strips[s].filtered_size));
  }
  const auto trailer = big_endian(static_cast<std::uint32_t>(adler));
  DeflatedStrip& last = strips.back();
  std::copy(trailer.begin(), trailer.end(), last.data.get() + last.size);
  last.size += kTrailerSize;
  last.crc = crc32(last.crc, trailer.data(), static_cast<uInt>(kTrailerSize));

  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, static_cast<std::uint32_t>(image.cols));
  put_u32(ihdr, static_cast<std::uint32_t>(image.rows));
  const auto bit_depth = static_cast<std::uint8_t>(image.depth() == CV_16U ? 16 : 8);
  const std::array<std::uint8_t, 5> format = {bit_depth, static_cast<std::uint8_t>(colour_type_of(image.channels())), 0,
                                              0, 0};
  ihdr.insert(ihdr.end(), format.begin(), format.end());

  std::vector<std::uint8_t> png(kSignature.begin(), kSignature.end());
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  // One IDAT chunk per strip, copied into place in parallel.
  std::vector<std::size_t> offsets(strips.size());
  std::size_t size = png.size();
  for (std::size_t s = 0; s < strips.size(); ++s) {
    if (strips[s].size > kMaxChunk) {
      throw std::runtime_error("a PNG strip deflated to " + std::to_string(strips[s].size) +
                               " bytes, more than a chunk holds");
    }
    offsets[s] = size;
    size += strips[s].size + 12;
  }
  png.resize(size);
  cv::parallel_for_(
      cv::Range(0, strip_count),
      [&](const cv::Range& range) {
        for (int s = range.start; s < range.end; ++s) {
          const DeflatedStrip& strip = strips[s];
          std::uint8_t* out = png.data() + offsets[s];
          out = std::copy_n(big_endian(static_cast<std::uint32_t>(strip.size)).begin(), 4, out);
          out = std::copy(kIdat.begin(), kIdat.end(), out);
          out = std::copy_n(strip.data.get(), strip.size, out);
          std::copy_n(big_endian(static_cast<std::uint32_t>(strip.crc)).begin(), 4, out);
        }
      },
      strip_count);
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace media
