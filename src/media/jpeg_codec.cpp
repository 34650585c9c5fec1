#include "media/jpeg_codec.hpp"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>
#include <string>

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

std::optional<cv::Mat> decode_colour_jpeg(std::span<const std::uint8_t> bytes, const JpegHeader& header) {
  if (header.colorspace != TJCS_YCbCr && header.colorspace != TJCS_RGB) return std::nullopt;
  const TurboJpegHandle decompressor = make_decompressor();
  if (!decompressor) return std::nullopt;
  cv::Mat image(header.size, CV_8UC3);
  // No flags: accurate DCT and fancy upsampling, libjpeg's defaults as OpenCV uses them.
  const int failed = tjDecompress2(decompressor.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                                   image.data, image.cols, static_cast<int>(image.step), image.rows, TJPF_BGR, 0);
  if (failed != 0) return std::nullopt;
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
