// Image metadata as a client meets it through the real binary on a loopback
// port: metadata that can't be kept costs only itself, never the swap.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "media/image_codec.hpp"
#include "media/working_frame.hpp"
#include "testing/face_images.hpp"
#include "testing/metadata_images.hpp"
#include "testing/server_process.hpp"

namespace fs = std::filesystem;
using face_images::Identity;
using nlohmann::json;

namespace {

using Bytes = std::vector<std::uint8_t>;

cv::Mat one_face() {
  cv::Mat image = face_images::dark();
  face_images::draw_face(image, {110, 100}, Identity::kPlain);
  return image;
}

class MetadataService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<face_images::TemporaryFolder>("metadata-service");
    face_images::link_test_models(folder_->path() / "models");
    cv::Mat face = face_images::dark(160, 160);
    face_images::draw_face(face, {80, 80}, Identity::kTinted);
    face_images::write_image(folder_->path() / "face.png", face);
    server_ = std::make_unique<test_support::ServerProcess>(
        test_support::ServerOptions{.environment = {{"FACE_MODELS_DIR", (folder_->path() / "models").string()},
                                                    {"XDG_STATE_HOME", (folder_->path() / "state").string()}}});
    httplib::Client client = server_->client();
    const auto prepared = client.Post("/prepare", "", "");
    ASSERT_TRUE(prepared && prepared->body == R"({"success": true})");
  }
  static void TearDownTestSuite() {
    server_.reset();
    folder_.reset();
  }

  // POST /task on the input written under `name`; the output's bytes, empty
  // when the swap failed or changed no face.
  static Bytes swap(const std::string& name, const Bytes& input) {
    const fs::path path = folder_->path() / name;
    face_images::write_bytes(path, std::string(input.begin(), input.end()));
    httplib::Client client = server_->client();
    const auto answer = client.Post(
        "/task", json{{"id", name}, {"inputImage", path}, {"targetFace", folder_->path() / "face.png"}}.dump(),
        "application/json");
    if (!answer) {
      ADD_FAILURE() << httplib::to_string(answer.error());
      return {};
    }
    const fs::path output = path.parent_path() / (path.stem().string() + "_output" + path.extension().string());
    EXPECT_EQ(answer->body, R"({"result": )" + json(output).dump() + "}")
        << answer->get_header_value("X-Lumaris-Reason");
    EXPECT_EQ(answer->get_header_value("X-Lumaris-Swapped"), "1") << "the face was not found and swapped";
    if (answer->body.find("null") != std::string::npos) return {};
    const std::string bytes = face_images::read_bytes(output);
    return {bytes.begin(), bytes.end()};
  }

  static std::vector<std::string> log_lines_with(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream log(face_images::read_bytes(folder_->path() / "state" / "lumaris" / "lumaris.log"));
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static inline std::unique_ptr<face_images::TemporaryFolder> folder_;
  static inline std::unique_ptr<test_support::ServerProcess> server_;
};

// One unescaped "&" in an XMP packet once failed the whole swap.
TEST_F(MetadataService, XmpThatCantBeWrittenIsLeftOutAndLoggedOnceAndTheRestKept) {
  for (const char* extension : {".jpg", ".png", ".webp", ".tiff"}) {
    SCOPED_TRACE(extension);
    const std::size_t logged_before = log_lines_with("XMP").size();
    const Bytes output =
        swap(std::string("bad_xmp") + extension,
             metadata_images::with_metadata(media::encode_image(extension, one_face()),
                                            {.icc_profile = true, .raw_xmp = metadata_images::kUnescapedXmpPacket}));
    ASSERT_FALSE(output.empty());
    const metadata_images::Read read = metadata_images::read_metadata(output);
    EXPECT_EQ(read.make, metadata_images::kCameraMake);
    EXPECT_EQ(read.icc_profile, metadata_images::icc_profile());
    EXPECT_EQ(read.xmp_packet, "");
    const std::vector<std::string> logged = log_lines_with("XMP");
    ASSERT_EQ(logged.size(), logged_before + 1);
    EXPECT_NE(logged.back().find("the input's XMP can't be written into the output and is left out: "),
              std::string::npos)
        << logged.back();
  }
}

// A segment that says ICC_PROFILE but holds no profile once cost the whole
// metadata: the photo came out sideways, without its EXIF.
TEST_F(MetadataService, APhoneJpegWithADamagedProfileIsSwappedUprightAndKeepsItsExif) {
  const cv::Mat stored = media::turn_to_stored(one_face(), 6);
  const Bytes output = swap("phone.jpg", metadata_images::with_damaged_icc_profile(metadata_images::with_metadata(
                                             media::encode_image(".jpg", stored), {.orientation = 6, .xmp = true})));
  ASSERT_FALSE(output.empty());
  const metadata_images::Read read = metadata_images::read_metadata(output);
  EXPECT_EQ(read.orientation, 6);
  EXPECT_EQ(read.make, metadata_images::kCameraMake);
  EXPECT_NE(read.xmp_packet.find("lumaris test"), std::string::npos);
  EXPECT_TRUE(read.icc_profile.empty());
  EXPECT_EQ(face_images::read_image(folder_->path() / "phone_output.jpg").size(), stored.size())
      << "the rows are stored as the input stores them";
  EXPECT_EQ(log_lines_with("ICC profile can't be read").size(), 1u);
}

// Four samples a pixel: ink where the picture is dark, or (as Adobe writes
// CMYK JPEGs, and so as OpenCV reads them) their inverse.
cv::Mat cmyk_of(const cv::Mat& bgr, bool inverted) {
  const cv::Mat ink = inverted ? bgr : cv::Mat(cv::Scalar::all(255) - bgr);
  std::vector<cv::Mat> channels;
  cv::split(ink, channels);  // yellow, magenta, cyan
  const cv::Mat planes[] = {channels[2], channels[1], channels[0],
                            cv::Mat(bgr.size(), CV_8U, cv::Scalar(inverted ? 255 : 0))};
  cv::Mat cmyk;
  cv::merge(planes, 4, cmyk);
  return cmyk;
}

Bytes cmyk_jpeg(const cv::Mat& cmyk) {
  jpeg_compress_struct compressor{};
  jpeg_error_mgr errors{};
  compressor.err = jpeg_std_error(&errors);
  jpeg_create_compress(&compressor);
  unsigned char* output = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&compressor, &output, &size);
  compressor.image_width = static_cast<JDIMENSION>(cmyk.cols);
  compressor.image_height = static_cast<JDIMENSION>(cmyk.rows);
  compressor.input_components = 4;
  compressor.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&compressor);
  jpeg_set_quality(&compressor, 95, TRUE);
  jpeg_start_compress(&compressor, TRUE);
  for (int y = 0; y < cmyk.rows; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(cmyk.ptr<JSAMPLE>(y));
    jpeg_write_scanlines(&compressor, &row, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  Bytes bytes(output, output + size);
  std::free(output);
  return bytes;
}

Bytes cmyk_tiff(const cv::Mat& cmyk, const fs::path& scratch) {
  TIFF* tiff = TIFFOpen(scratch.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, cmyk.cols);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, cmyk.rows);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, cmyk.rows);
  for (int y = 0; y < cmyk.rows; ++y) TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(cmyk.ptr(y)), y);
  TIFFClose(tiff);
  const std::string bytes = face_images::read_bytes(scratch);
  return {bytes.begin(), bytes.end()};
}

// A CMYK input comes out as RGB: its CMYK profile no longer fits the pixels,
// and a CMYK TIFF, read as four channels, gains no alpha.
TEST_F(MetadataService, ACmykInputComesOutAsRgbWithoutItsProfileOrAnAlpha) {
  const struct {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"cmyk.jpg", cmyk_jpeg(cmyk_of(one_face(), true))},
      {"cmyk.tiff", cmyk_tiff(cmyk_of(one_face(), false), folder_->path() / "scratch.tiff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = log_lines_with("ICC profile is for 'CMYK'").size();
    const Bytes output =
        swap(c.name, metadata_images::with_metadata(c.bytes, {.icc_profile = true, .icc_colour_space = "CMYK"}));
    ASSERT_FALSE(output.empty());
    const metadata_images::Read read = metadata_images::read_metadata(output);
    EXPECT_EQ(read.make, metadata_images::kCameraMake);
    EXPECT_TRUE(read.icc_profile.empty()) << "a CMYK profile on RGB pixels";
    EXPECT_EQ(cv::imdecode(output, cv::IMREAD_UNCHANGED).channels(), 3);
    EXPECT_EQ(log_lines_with("ICC profile is for 'CMYK'").size(), logged_before + 1);
  }
}

}  // namespace
