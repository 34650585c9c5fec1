// The image codecs: the pixel limit read from headers, JPEG decoded and
// encoded through TurboJPEG as OpenCV does it, and PNGs deflated in strips.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec_images.hpp"
#include "face/face.hpp"
#include "media/image_codec.hpp"
#include "media/image_header.hpp"
#include "media/jpeg_codec.hpp"
#include "media/png_encoder.hpp"
#include "testing/declared_images.hpp"
#include "testing/face_images.hpp"
#include "testing/progressive_jpegs.hpp"
#include "testing/test_jobs.hpp"

using codec_images::Bytes;
using codec_images::same_pixels;
using codec_images::textured;

namespace {

// The peak resident memory (VmHWM) in MiB; clear_refs 5 starts a new peak.
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string refusal_of(const Bytes& bytes) {
  try {
    media::decode_image(bytes);
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "no refusal";
}

TEST(PixelLimit, HeadersDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
  const cv::Mat small = textured({48, 32}, CV_8UC3, 1);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"baseline JPEG", codec_images::jpeg_declaring(codec_images::opencv_file(".jpg", small), 30000, 30000),
       "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
      {"progressive JPEG",
       codec_images::jpeg_declaring(codec_images::opencv_file(".jpg", small, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), 11586,
                                    11586),
       "the image is 11586x11586 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
      {"PNG", codec_images::png_declaring(codec_images::opencv_file(".png", small), 30000, 30000),
       "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
      {"WebP",
       codec_images::webp_declaring(codec_images::opencv_file(".webp", small, {cv::IMWRITE_WEBP_QUALITY, 90}), 16383,
                                    16383),
       "the image is 16383x16383 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
      {"TIFF", codec_images::tiff_declaring(codec_images::opencv_file(".tiff", small), 30000, 30000),
       "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
      {"BMP", codec_images::bmp_declaring(codec_images::opencv_file(".bmp", small), 30000, 30000),
       "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
      {"BMP stored top-down", codec_images::bmp_declaring(codec_images::opencv_file(".bmp", small), 30000, -30000),
       "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)"},
  };
  for (const Case& test : cases) {
    reset_peak_resident();
    const double before = peak_resident_mib();
    EXPECT_EQ(refusal_of(test.bytes), test.reason) << "case " << test.name;
    // The declared frame is 0.4 to 2.5 GB; refusing it must not have allocated it.
    EXPECT_LT(peak_resident_mib() - before, 32.0) << "case " << test.name;
  }
}

// The sizes that TurboJPEG's header reader can't name and the BMP headers it
// skipped once let bombs through; each is now read from its own fields.
TEST(PixelLimit, EveryFrameHeaderTheDecodersAcceptIsReadForItsSize) {
  const cv::Mat small = textured({48, 32}, CV_8UC3, 4);
  const std::string over = "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)";
  const auto sampled = [&](std::array<std::pair<int, int>, 3> factors) {
    return codec_images::jpeg_declaring(codec_images::libjpeg_sampled(small, factors), 30000, 30000);
  };
  const Bytes bmp = codec_images::opencv_file(".bmp", small);
  const auto pnm = [](const std::string& head) {
    std::string text = head + std::string(64, '\0');
    return Bytes(text.begin(), text.end());
  };
  Bytes sun = {0x59, 0xA6, 0x6A, 0x95, 0, 0, 0x75, 0x30, 0, 0, 0x75, 0x30, 0, 0, 0, 24};
  sun.resize(64, 0);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"JPEG sampled 3x1", sampled({{{3, 1}, {1, 1}, {1, 1}}})},
      {"JPEG sampled 4x2", sampled({{{4, 2}, {1, 1}, {1, 1}}})},
      {"JPEG with chroma sampled over luma (1x1, 2x2)", sampled({{{1, 1}, {2, 2}, {2, 2}}})},
      {"JPEG sampled 2x2 and 2x1", sampled({{{2, 2}, {2, 1}, {2, 1}}})},
      {"JPEG sampled 1x3", sampled({{{1, 3}, {1, 1}, {1, 1}}})},
      {"BMP with a 36-byte header", codec_images::bmp_declaring(bmp, 30000, 30000, 36)},
      {"BMP with a 39-byte header", codec_images::bmp_declaring(bmp, 30000, 30000, 39)},
      {"BMP with a 64-byte OS/2 header", codec_images::bmp_declaring(bmp, 30000, 30000, 64)},
      {"BMP with a 124-byte header", codec_images::bmp_declaring(bmp, 30000, -30000, 124)},
      {"PGM", pnm("P5\n30000 30000\n255\n")},
      {"PPM with comments", pnm("P6 # made here\n30000\n# height\n30000 255\n")},
      {"PBM", pnm("P4\n30000 30000\n")},
      {"Sun raster", sun},
      {"PAM", declared_images::pam_declaring(30000, 30000)},
      {"PFM", declared_images::pfm_declaring(30000, 30000)},
      {"Radiance HDR", declared_images::hdr_declaring(30000, 30000)},
      // OpenCV reads the header in pieces of 127 bytes: the piece after a line
      // of 127 ends it, and the size line is the next one.
      {"Radiance HDR with a header line of 127 bytes",
       declared_images::text_file("#?RADIANCE\n" + std::string(127, 'A') + "\n-Y 30000 +X 30000\n\n-Y 1 +X 1\n")},
      {"JPEG 2000 file", declared_images::jp2_declaring(30000, 30000)},
      {"JPEG 2000 codestream", declared_images::j2k_declaring(30000, 30000)},
      {"OpenEXR", declared_images::exr_declaring(30000, 30000)},
  };
  for (const Case& test : cases) {
    reset_peak_resident();
    const double before = peak_resident_mib();
    EXPECT_EQ(refusal_of(test.bytes), over) << "case " << test.name;
    EXPECT_LT(peak_resident_mib() - before, 32.0) << "case " << test.name;
  }
}

TEST(PixelLimit, AHeaderWhoseSizeCantBeReadIsNotDecoded) {
  const cv::Mat small = textured({48, 32}, CV_8UC3, 5);
  const Bytes jpeg = codec_images::opencv_file(".jpg", small);
  Bytes scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08};
  scan_first.insert(scan_first.end(), jpeg.begin() + 2, jpeg.end());
  const Bytes cut_in_frame_header(jpeg.begin(), jpeg.begin() + 160);  // OpenCV's JPEG has its tables first
  const Bytes bmp = codec_images::opencv_file(".bmp", small);
  const Bytes jp2 = declared_images::jp2_declaring(48, 32);
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"JPEG with a scan before its frame header", scan_first},
      {"JPEG cut before its frame header's size", cut_in_frame_header},
      {"BMP with a 20-byte header", codec_images::bmp_declaring(bmp, 48, 32, 20)},
      {"BMP cut in its header", Bytes(bmp.begin(), bmp.begin() + 20)},
      {"PPM without a height", Bytes{'P', '6', '\n', '4', '8', '\n', 'x'}},
      {"PAM without a width", declared_images::text_file("P7\nHEIGHT 32\nDEPTH 3\nMAXVAL 255\nENDHDR\n")},
      {"Radiance HDR with its size in a layout OpenCV does not read",
       declared_images::text_file("#?RADIANCE\n\n+Y 32 +X 48\n")},
      {"JPEG 2000 file without a codestream", Bytes(jp2.begin(), jp2.begin() + 40)},
      {"DICOM, whose reader can end the process", declared_images::dicom_declaring(48, 32, 48 * 32)},
  };
  for (const Case& test : cases) {
    EXPECT_FALSE(media::decode_image(test.bytes).has_value()) << "case " << test.name;
  }
  // The same images whole still decode.
  EXPECT_TRUE(media::decode_image(jpeg).has_value());
  EXPECT_TRUE(media::decode_image(codec_images::bmp_declaring(bmp, 48, 32, 40)).has_value());
}

// Mutated frame headers and BMP headers, for a bounded time: whatever the bytes
// say, nothing larger than the limit is decoded. Run under the sanitizers by
// the test command.
TEST(PixelLimit, MutatedHeadersNeverDecodeMoreThanTheLimit) {
  constexpr long long kLimit = 4096;
  const cv::Mat small = textured({48, 32}, CV_8UC3, 6);
  const std::vector<Bytes> seeds = {
      codec_images::libjpeg_sampled(small, {{{3, 1}, {1, 1}, {1, 1}}}),
      codec_images::turbojpeg_file(small, TJPF_BGR, TJSAMP_420, TJFLAG_PROGRESSIVE),
      codec_images::opencv_file(".bmp", small),
      codec_images::opencv_file(".pam", small),
      codec_images::opencv_file(".pfm", small),
      codec_images::opencv_file(".hdr", small),
      declared_images::jp2_declaring(48, 32),
      declared_images::j2k_declaring(48, 32),
      declared_images::exr_declaring(48, 32),
  };
  // OpenCV logs each refusal of its JPEG 2000, HDR and OpenEXR readers.
  const auto log_level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  std::mt19937 random(22);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0, decoded = 0, refused = 0;
  for (; runs < 20000 && std::chrono::steady_clock::now() < deadline; ++runs) {
    Bytes bytes = seeds[static_cast<std::size_t>(runs) % seeds.size()];
    // A few bytes of the first 200 (the headers) set at random, sometimes a cut.
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      bytes[random() % std::min<std::size_t>(200, bytes.size())] = static_cast<std::uint8_t>(random());
    }
    if (random() % 8 == 0) bytes.resize(random() % bytes.size());
    try {
      const auto image = media::decode_image(bytes, kLimit);
      if (!image) continue;
      ++decoded;
      ASSERT_LE(static_cast<long long>(image->cols) * image->rows, kLimit) << "run " << runs;
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  cv::utils::logging::setLogLevel(log_level);
  std::cout << runs << " mutated headers: " << decoded << " decoded within the limit, " << refused << " refused\n";
  EXPECT_GT(runs, 100);
}

TEST(PixelLimit, AJobOnAnInputOverTheLimitFailsWithTheReasonAndWritesNothing) {
  const face_images::TemporaryFolder temporary("image-codec");
  const std::filesystem::path& folder = temporary.path();
  const Bytes jpeg =
      codec_images::jpeg_declaring(codec_images::opencv_file(".jpg", textured({48, 32}, CV_8UC3, 1)), 30000, 30000);
  std::ofstream(folder / "huge.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  reset_peak_resident();
  const double before = peak_resident_mib();
  test_support::TestJobs jobs;
  const face::JobOutcome outcome = jobs.jobs.swap_face((folder / "huge.jpg").string(), (folder / "face.png").string());
  EXPECT_FALSE(outcome.output_path.has_value());
  EXPECT_EQ(outcome.failure_reason,
            "the image is 30000x30000 pixels, over the limit of 134,217,728 (FACE_MAX_IMAGE_PIXELS)");
  EXPECT_LT(peak_resident_mib() - before, 32.0) << "the declared frame is 2.7 GB";
  EXPECT_FALSE(std::filesystem::exists(folder / "huge_output.jpg"));

  // The jobs' own limit is the one their decoding takes.
  const Bytes small = codec_images::opencv_file(".png", textured({41, 30}, CV_8UC3, 1));
  std::ofstream(folder / "small.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(small.data()), static_cast<std::streamsize>(small.size()));
  test_support::TestJobs limited_jobs({.max_image_pixels = 1200});
  const face::JobOutcome limited =
      limited_jobs.jobs.swap_face((folder / "small.png").string(), (folder / "face.png").string());
  EXPECT_EQ(limited.failure_reason, "the image is 41x30 pixels, over the limit of 1,200 (FACE_MAX_IMAGE_PIXELS)");
}

TEST(PixelLimit, ImagesWithinTheLimitAndBytesThatAreNoImageStillDecodeAsBefore) {
  const cv::Mat image = textured({64, 40}, CV_8UC3, 2);
  for (const std::string extension : {".jpg", ".png", ".webp", ".bmp", ".tiff", ".pam", ".hdr", ".jp2", ".exr"}) {
    cv::Mat samples = image;
    if (extension == ".exr") image.convertTo(samples, CV_32FC3, 1.0 / 255);  // its encoder takes floats alone
    const Bytes bytes = codec_images::opencv_file(extension, samples);
    const auto decoded = media::decode_image(bytes);
    ASSERT_TRUE(decoded.has_value()) << "case " << extension;
    EXPECT_TRUE(same_pixels(*decoded, cv::imdecode(bytes, cv::IMREAD_UNCHANGED))) << "case " << extension;
  }
  // A PNG signature or a JPEG marker before garbage is no image, not a failure.
  for (const Bytes& bytes : {Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3}, Bytes{0xFF, 0xD8, 0xFF, 0x00},
                             Bytes{}, Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}}) {
    EXPECT_FALSE(media::decode_image(bytes).has_value()) << "case " << bytes.size() << " bytes";
  }
}

// JPEGs in every layout the decoder meets, each decoded as imdecode decodes it.
struct JpegCase {
  std::string name;
  Bytes bytes;
  bool colour;  // decoded by the TurboJPEG path, not left to OpenCV
};

std::vector<JpegCase> jpeg_cases() {
  const cv::Mat bgr = textured({203, 117}, CV_8UC3, 3);  // odd sizes: partial blocks at the edges
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  cv::Mat cmyk;  // any four samples a pixel do
  cv::cvtColor(bgr, cmyk, cv::COLOR_BGR2BGRA);
  using codec_images::opencv_file;
  using codec_images::turbojpeg_file;
  const Bytes whole = opencv_file(".jpg", bgr);
  return {
      {"4:2:0 baseline", turbojpeg_file(bgr, TJPF_BGR, TJSAMP_420, 0), true},
      {"4:2:2 baseline", turbojpeg_file(bgr, TJPF_BGR, TJSAMP_422, 0), true},
      {"4:4:4 baseline", turbojpeg_file(bgr, TJPF_BGR, TJSAMP_444, 0), true},
      {"4:4:0 baseline", turbojpeg_file(bgr, TJPF_BGR, TJSAMP_440, 0), true},
      {"4:2:0 progressive", turbojpeg_file(bgr, TJPF_BGR, TJSAMP_420, TJFLAG_PROGRESSIVE), true},
      {"4:4:4 progressive", turbojpeg_file(bgr, TJPF_BGR, TJSAMP_444, TJFLAG_PROGRESSIVE), true},
      {"restart markers every 3 blocks", opencv_file(".jpg", bgr, {cv::IMWRITE_JPEG_RST_INTERVAL, 3}), true},
      {"OpenCV's own", whole, true},
      {"grey", turbojpeg_file(grey, TJPF_GRAY, TJSAMP_GRAY, 0), false},
      {"grey from OpenCV", opencv_file(".jpg", grey), false},
      {"RGB stored as RGB", codec_images::libjpeg_file(rgb, JCS_RGB), true},
      {"CMYK stored as YCCK", turbojpeg_file(cmyk, TJPF_CMYK, TJSAMP_444, 0), false},
      {"CMYK stored as CMYK", codec_images::libjpeg_file(cmyk, JCS_CMYK), false},
      {"truncated", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 2 / 3)), false},
  };
}

TEST(JpegDecode, EveryLayoutDecodesToTheSamePixelsAsOpenCV) {
  for (const JpegCase& test : jpeg_cases()) {
    const cv::Mat expected = cv::imdecode(test.bytes, cv::IMREAD_UNCHANGED);
    const auto decoded = media::decode_image(test.bytes);
    ASSERT_EQ(decoded.has_value(), !expected.empty()) << "case " << test.name;
    if (!decoded) continue;
    EXPECT_TRUE(same_pixels(*decoded, expected))
        << "case " << test.name << ": " << cv::typeToString(decoded->type()) << " " << decoded->size() << " against "
        << cv::typeToString(expected.type()) << " " << expected.size();
  }
}

TEST(JpegDecode, ColourImagesTakeTheTurboJpegPathAndTheRestAreLeftToOpenCV) {
  for (const JpegCase& test : jpeg_cases()) {
    const auto header = media::read_jpeg_header(test.bytes);
    ASSERT_TRUE(header.has_value()) << "case " << test.name;
    EXPECT_EQ(header->size, cv::Size(203, 117)) << "case " << test.name;
    const auto decoded = media::decode_colour_jpeg(test.bytes, *header);
    EXPECT_EQ(decoded.has_value(), test.colour) << "case " << test.name;
    if (decoded) {
      EXPECT_TRUE(same_pixels(*decoded, cv::imdecode(test.bytes, cv::IMREAD_UNCHANGED))) << "case " << test.name;
    }
  }
}

// Scans are counted the way libjpeg finds them; a JPEG of more scans than the
// limit is refused before any of it is decoded, whichever decoder would take it.
TEST(JpegScans, TooManyScansAreRefusedBeforeDecodingAndTheRestDecode) {
  const cv::Mat bgr = textured({64, 48}, CV_8UC3, 7);
  const Bytes baseline = codec_images::turbojpeg_file(bgr, TJPF_BGR, TJSAMP_420, 0);
  const Bytes banded = progressive_jpegs::banded({64, 48}, progressive_jpegs::kMostBandedScans);
  // An APP segment whose content reads as a start-of-scan marker holds no scan.
  Bytes quoted_marker(baseline.begin(), baseline.begin() + 2);
  for (const std::uint8_t byte : {0xFF, 0xE5, 0x00, 0x06, 0xFF, 0xDA, 0xFF, 0xDA}) quoted_marker.push_back(byte);
  quoted_marker.insert(quoted_marker.end(), baseline.begin() + 2, baseline.end());
  struct Case {
    std::string name;
    Bytes bytes;
    std::size_t scans;
  };
  const std::vector<Case> cases = {
      {"baseline", baseline, 1},
      {"a marker quoted in an APP segment", quoted_marker, 1},
      {"progressive", codec_images::turbojpeg_file(bgr, TJPF_BGR, TJSAMP_420, TJFLAG_PROGRESSIVE), 10},
      {"66 bands", banded, 66},
      {"a scan repeated up to the limit", progressive_jpegs::with_repeated_scan(banded, 34), 100},
      {"one scan over the limit", progressive_jpegs::with_repeated_scan(banded, 35), 101},
      {"a scan repeated 3,000 times", progressive_jpegs::with_repeated_scan(banded, 2934), 3000},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(media::jpeg_scan_count(test.bytes), test.scans) << "case " << test.name;
    if (test.scans <= media::kMaxJpegScans) {
      EXPECT_TRUE(media::decode_image(test.bytes).has_value()) << "case " << test.name;
    } else {
      const std::string scans = test.scans == 3000 ? "3,000" : std::to_string(test.scans);
      EXPECT_EQ(refusal_of(test.bytes), "the JPEG holds " + scans + " scans, over the limit of 100")
          << "case " << test.name;
    }
  }
}

// The decode's check is called all through a colour JPEG's scans and rows, and
// what it throws (a stop request, which is no std::exception) comes out of the
// decode at once; an image left to OpenCV is checked before it starts.
TEST(JpegScans, WhatTheCheckThrowsStopsTheDecodeThere) {
  struct Stop {};
  const Bytes banded = progressive_jpegs::banded({512, 512}, progressive_jpegs::kMostBandedScans);
  int calls = 0;
  const auto counted = [&] { ++calls; };
  const auto decoded = media::decode_image(banded, media::kDefaultMaxImagePixels, counted);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(same_pixels(*decoded, cv::imdecode(banded, cv::IMREAD_UNCHANGED)));
  EXPECT_GT(calls, progressive_jpegs::kMostBandedScans * 10) << "the check must come within each scan";

  for (const int stop_at : {1, 2, calls / 2, calls}) {
    int seen = 0;
    const auto stopping = [&] {
      if (++seen == stop_at) throw Stop{};
    };
    EXPECT_THROW(media::decode_image(banded, media::kDefaultMaxImagePixels, stopping), Stop) << "stop at " << stop_at;
    EXPECT_EQ(seen, stop_at) << "the decode went on after its check threw";
  }
  cv::Mat grey;
  cv::cvtColor(textured({64, 48}, CV_8UC3, 8), grey, cv::COLOR_BGR2GRAY);
  EXPECT_THROW(
      media::decode_image(codec_images::opencv_file(".jpg", grey), media::kDefaultMaxImagePixels, [] { throw Stop{}; }),
      Stop);
}

TEST(JpegEncode, WritesTheBytesOpenCVWritesForEveryExtensionAndLayout) {
  const cv::Mat frame = textured({331, 209}, CV_8UC3, 4);
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::Mat bgra;
  cv::cvtColor(frame, bgra, cv::COLOR_BGR2BGRA);
  struct Case {
    std::string name;
    std::string extension;
    cv::Mat image;
  };
  const std::vector<Case> cases = {
      {"BGR", ".jpg", frame},
      {"BGR as .jpeg", ".jpeg", frame},
      {"BGR as .JPE", ".JPE", frame},
      {"a region of a larger frame", ".jpg", frame(cv::Rect(17, 9, 160, 101))},
      {"one pixel", ".jpg", frame(cv::Rect(3, 3, 1, 1))},
      {"grey", ".jpg", grey},
      {"BGRA, left to OpenCV", ".jpg", bgra},
  };
  for (const Case& test : cases) {
    const cv::Mat before = test.image.clone();
    EXPECT_EQ(media::encode_image(test.extension, test.image), codec_images::opencv_file(test.extension, test.image))
        << "case " << test.name;
    EXPECT_TRUE(same_pixels(test.image, before)) << "case " << test.name << ": the image given was changed";
  }
}

// The PNG read back by libpng itself, in the layout of the image it was written
// from. 16-bit images are read in libpng's linear formats, which keep the
// samples of a file without gamma information but premultiply alpha, so they
// are compared without alpha.
cv::Mat read_with_libpng(const Bytes& png, int type) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return {};
  const int channels = CV_MAT_CN(type);
  image.format = channels == 1 ? PNG_FORMAT_GRAY : channels == 3 ? PNG_FORMAT_BGR : PNG_FORMAT_BGRA;
  if (CV_MAT_DEPTH(type) == CV_16U) image.format |= PNG_FORMAT_FLAG_LINEAR;
  cv::Mat pixels(static_cast<int>(image.height), static_cast<int>(image.width), type);
  const auto row_stride = static_cast<png_int_32>(pixels.step / pixels.elemSize1());
  if (png_image_finish_read(&image, nullptr, pixels.data, row_stride, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  return pixels;
}

TEST(PngEncode, EveryLayoutReadsBackToTheSamePixelsInOpenCVAndLibpng) {
  const cv::Mat frame = textured({1000, 300}, CV_8UC3, 5);  // 900 kB: several strips
  cv::Mat alpha(frame.size(), CV_8UC1);
  cv::randu(alpha, 0, 256);
  cv::Mat bgra;
  cv::merge(std::vector<cv::Mat>{frame, alpha}, bgra);
  struct Case {
    std::string name;
    cv::Mat image;
    bool read_by_libpng;
  };
  const std::vector<Case> cases = {
      {"BGR in several strips", frame, true},
      {"BGR in one strip", frame(cv::Rect(0, 0, 120, 80)).clone(), true},
      {"a region of a larger frame", frame(cv::Rect(13, 7, 501, 263)), true},
      {"one pixel", frame(cv::Rect(5, 5, 1, 1)).clone(), true},
      {"one column, one row a strip row", textured({1, 3000}, CV_8UC3, 6), true},
      {"one row longer than a strip", textured({100000, 1}, CV_8UC3, 7), true},
      {"grey", textured({777, 555}, CV_8UC1, 8), true},
      {"BGRA with every alpha", bgra, true},
      {"flat black", cv::Mat(400, 700, CV_8UC3, cv::Scalar::all(0)), true},
      {"16-bit BGR in several strips", textured({600, 200}, CV_16UC3, 10), true},
      {"16-bit grey", textured({333, 97}, CV_16UC1, 11), true},
      {"16-bit BGRA", textured({129, 65}, CV_16UC4, 12), false},
  };
  for (const Case& test : cases) {
    const cv::Mat before = test.image.clone();
    const Bytes png = media::encode_image(".png", test.image);
    EXPECT_EQ(png, media::encode_png(test.image)) << "case " << test.name << ": not written by the strip encoder";
    EXPECT_TRUE(same_pixels(cv::imdecode(png, cv::IMREAD_UNCHANGED), test.image)) << "case " << test.name;
    if (test.read_by_libpng) {
      EXPECT_TRUE(same_pixels(read_with_libpng(png, test.image.type()), test.image)) << "case " << test.name;
    }
    EXPECT_TRUE(same_pixels(test.image, before)) << "case " << test.name << ": the image given was changed";
  }
}

TEST(PngEncode, CompressesNoWorseThanOpenCVOnAPhotoLikeFrame) {
  for (const cv::Size size : {cv::Size(1280, 720), cv::Size(640, 480)}) {
    const cv::Mat frame = textured(size, CV_8UC3, 9);
    const std::size_t ours = media::encode_image(".png", frame).size();
    const std::size_t opencv = codec_images::opencv_file(".png", frame).size();
    EXPECT_LE(ours, opencv) << "case " << size << ": " << ours << " bytes against OpenCV's " << opencv;
  }
}

TEST(PngEncode, CompressesSixteenBitImagesNoWorseThanOpenCV) {
  for (const int type : {CV_16UC3, CV_16UC1}) {
    const cv::Mat image = textured({640, 360}, type, 15);
    const std::size_t ours = media::encode_image(".png", image).size();
    const std::size_t opencv = codec_images::opencv_file(".png", image).size();
    EXPECT_LE(ours, opencv) << "case " << cv::typeToString(type) << ": " << ours << " bytes against OpenCV's "
                            << opencv;
  }
}

TEST(PngEncode, TypesTheStripEncoderRefusesKeepOpenCVsOutcome) {
  for (const int type : {CV_8UC2, CV_16UC2, CV_32FC3, CV_16SC1}) {
    const cv::Mat image = textured({40, 30}, type, 13);
    EXPECT_FALSE(media::png_encoder_takes(image)) << "case " << cv::typeToString(type);
    EXPECT_THROW(media::encode_png(image), std::invalid_argument) << "case " << cv::typeToString(type);
    Bytes opencv;
    bool opencv_wrote = false;
    try {
      opencv_wrote = cv::imencode(".png", image, opencv);
    } catch (const cv::Exception&) {
      opencv_wrote = false;
    }
    if (opencv_wrote) {
      EXPECT_EQ(media::encode_image(".png", image), opencv) << "case " << cv::typeToString(type);
    } else {
      EXPECT_THROW(media::encode_image(".png", image), std::runtime_error) << "case " << cv::typeToString(type);
    }
  }
}

TEST(PngEncode, TheExtensionIsMatchedWithoutRegardToCase) {
  const cv::Mat frame = textured({64, 48}, CV_8UC3, 14);
  for (const std::string extension : {".png", ".PNG", ".Png"}) {
    EXPECT_EQ(media::encode_image(extension, frame), media::encode_png(frame)) << "case " << extension;
  }
}

}  // namespace
