#include "media/jpeg_codec.hpp"

// jpeglib.h needs FILE declared before it.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <turbojpeg.h>

#include <csetjmp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace media {

namespace {

struct TurboJpegDestroyer {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegDestroyer>;

TurboJpegHandle make_decompressor() { return TurboJpegHandle(tjInitDecompress()); }

struct TurboJpegBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// OpenCV's default JPEG quality.
constexpr int kQuality = 95;

// One libjpeg decode. libjpeg reports errors, warnings and progress through C
// callbacks, and no C++ exception may pass its frames: they leave by longjmp to
// the decode's setjmp, and what a check threw is kept to be thrown from there.
// Kept on the heap, so that what the callbacks change survives the longjmp.
struct LibjpegDecode {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf escape{};
  const DecodeCheck* check = nullptr;
  std::exception_ptr stopped;
};

LibjpegDecode& decode_of(j_common_ptr info) { return *static_cast<LibjpegDecode*>(info->client_data); }

[[noreturn]] void leave_on_error(j_common_ptr info) { std::longjmp(decode_of(info).escape, 1); }

// A warning (damaged data) leaves the image to OpenCV, so the decode goes no
// further; trace messages (levels 0 and up) are dropped.
void leave_on_warning(j_common_ptr info, int level) {
  if (level < 0) std::longjmp(decode_of(info).escape, 1);
}

void run_check(j_common_ptr info) {
  LibjpegDecode& decode = decode_of(info);
  try {
    (*decode.check)();
  } catch (...) {
    decode.stopped = std::current_exception();
  }
  if (decode.stopped) std::longjmp(decode.escape, 1);
}

}  // namespace

std::optional<JpegHeader> read_jpeg_header(std::span<const std::uint8_t> bytes) {
  // A JPEG starts with its start-of-image marker; other bytes need no decompressor.
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  const TurboJpegHandle decompressor = make_decompressor();
  if (!decompressor) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decompressor.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                          &subsampling, &colorspace) != 0) {
    return std::nullopt;
  }
  return JpegHeader{{width, height}, colorspace};
}

std::optional<cv::Mat> decode_colour_jpeg(std::span<const std::uint8_t> bytes, const JpegHeader& header,
                                          const DecodeCheck& check) {
  if (header.colorspace != TJCS_YCbCr && header.colorspace != TJCS_RGB) return std::nullopt;
  cv::Mat image(header.size, CV_8UC3);
  std::vector<JSAMPROW> rows(static_cast<std::size_t>(image.rows));
  for (int y = 0; y < image.rows; ++y) rows[static_cast<std::size_t>(y)] = image.ptr<JSAMPLE>(y);
  const auto decode = std::make_unique<LibjpegDecode>();
  jpeg_decompress_struct& info = decode->info;
  info.err = jpeg_std_error(&decode->errors);
  decode->errors.error_exit = leave_on_error;
  decode->errors.emit_message = leave_on_warning;
  info.client_data = decode.get();
  if (check) {
    decode->check = &check;
    decode->progress.progress_monitor = run_check;
  }
  if (setjmp(decode->escape) != 0) {
    jpeg_destroy_decompress(&info);
    if (decode->stopped) std::rethrow_exception(decode->stopped);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  if (check) info.progress = &decode->progress;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (static_cast<int>(info.image_width) != image.cols || static_cast<int>(info.image_height) != image.rows) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  // libjpeg's defaults, accurate DCT and fancy upsampling, as OpenCV decodes.
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  while (info.output_scanline < info.output_height) {
    jpeg_read_scanlines(&info, rows.data() + info.output_scanline, info.output_height - info.output_scanline);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

bool jpeg_encoder_takes(const cv::Mat& image) {
  return !image.empty() && image.dims == 2 && (image.type() == CV_8UC3 || image.type() == CV_8UC1);
}

std::vector<std::uint8_t> encode_jpeg(const cv::Mat& image) {
  if (!jpeg_encoder_takes(image)) {
    throw std::invalid_argument("the JPEG encoder takes 8-bit BGR or grey images, not type " +
                                cv::typeToString(image.type()));
  }
  const TurboJpegHandle compressor(tjInitCompress());
  if (!compressor) throw std::runtime_error(std::string("TurboJPEG could not start: ") + tjGetErrorStr2(nullptr));
  const bool grey = image.channels() == 1;
  unsigned char* output = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(compressor.get(), image.data, image.cols, static_cast<int>(image.step), image.rows,
                                 grey ? TJPF_GRAY : TJPF_BGR, &output, &size, grey ? TJSAMP_GRAY : TJSAMP_420, kQuality,
                                 TJFLAG_ACCURATEDCT);
  const std::unique_ptr<unsigned char, TurboJpegBufferFree> owned(output);
  if (failed != 0) {
    throw std::runtime_error(std::string("TurboJPEG failed to encode the image: ") + tjGetErrorStr2(compressor.get()));
  }
  return std::vector<std::uint8_t>(output, output + size);
}

}  // namespace media
