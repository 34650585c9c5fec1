// The jobs on images as phones and editors save them: EXIF orientation, ICC
// profiles, EXIF and XMP, alpha, grey and 16-bit samples; on the generated
// test models.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "face/face.hpp"
#include "media/image_codec.hpp"
#include "media/working_frame.hpp"
#include "testing/face_images.hpp"
#include "testing/metadata_images.hpp"
#include "testing/test_jobs.hpp"

namespace fs = std::filesystem;
using face_images::Identity;

namespace {

const cv::Point kFaceCentres[] = {{70, 70}, {230, 150}};

class ImageFidelity : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs_.emplace(face::JobSettings{}, test_support::test_models_folder(folder_.path() / "models"));
    ASSERT_TRUE(jobs().load_models().success);
    fs::create_directory(images_);
    face_ = write_file("face.png", media::encode_image(".png", face_frame()));
  }

  face::Jobs& jobs() { return jobs_->jobs; }

  // Two faces of one person, upright, 8-bit BGR.
  static cv::Mat upright_input() {
    cv::Mat image = face_images::dark();
    for (const cv::Point centre : kFaceCentres) face_images::draw_face(image, centre, Identity::kPlain);
    return image;
  }
  static cv::Mat face_frame() {
    cv::Mat image = face_images::dark(160, 160);
    face_images::draw_face(image, {80, 80}, Identity::kTinted);
    return image;
  }

  std::string write_file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    face_images::write_bytes(images_ / name, std::string(bytes.begin(), bytes.end()));
    return (images_ / name).string();
  }
  static std::vector<std::uint8_t> read_file(const std::string& path) {
    const std::string bytes = face_images::read_bytes(path);
    return {bytes.begin(), bytes.end()};
  }

  // The engine's swap of an upright 8-bit BGR frame with the face image's face,
  // as the jobs did it before they took other layouts.
  cv::Mat engine_swap(const cv::Mat& frame) {
    return jobs().engine.swap_face(frame, jobs().engine.get_one_face(frame), jobs().engine.get_one_face(face_frame()));
  }

  // The job's output bytes; fails the test when the job failed.
  std::vector<std::uint8_t> swap(const std::string& input) {
    const face::JobOutcome outcome = jobs().swap_face(input, face_);
    EXPECT_TRUE(outcome.output_path.has_value()) << "case " << input << ": " << outcome.failure_reason;
    return outcome.output_path ? read_file(*outcome.output_path) : std::vector<std::uint8_t>{};
  }

  face_images::TemporaryFolder folder_{"image-fidelity"};
  std::optional<test_support::TestJobs> jobs_;
  fs::path images_ = folder_.path() / "images";
  std::string face_;
};

// Non-zero outside the regions a swap of the input's faces may change.
cv::Mat outside_faces(cv::Size size) {
  cv::Mat outside(size, CV_8U, cv::Scalar(1));
  for (const cv::Point centre : kFaceCentres) outside(face_images::footprint(centre)).setTo(0);
  return outside;
}

TEST_F(ImageFidelity, FilesWithoutMetadataOrOtherLayoutsComeOutAsBefore) {
  for (const char* extension : {".png", ".jpg", ".bmp", ".webp", ".tiff"}) {
    const std::string input =
        write_file(std::string("plain") + extension, media::encode_image(extension, upright_input()));
    const cv::Mat decoded = cv::imdecode(read_file(input), cv::IMREAD_UNCHANGED);
    const cv::Mat swapped = engine_swap(decoded);
    ASSERT_GT(cv::norm(swapped, decoded, cv::NORM_INF), 0) << "case " << extension << ": the engine swapped nothing";
    EXPECT_EQ(swap(input), media::encode_image(extension, swapped))
        << "case " << extension << ": the output is not the plain encoding of the swapped frame";
  }
}

TEST_F(ImageFidelity, AnOrientedPhotoIsSwappedUprightAndKeepsItsStorageAndMetadata) {
  struct Case {
    const char* extension;
    int orientation;
  };
  const Case cases[] = {{".jpg", 6}, {".png", 6}, {".png", 3}, {".webp", 8}, {".tiff", 6}};
  const metadata_images::Written written_metadata{.icc_profile = true, .xmp = true, .thumbnail = true};
  for (const Case& c : cases) {
    const std::string name = std::string("oriented_") + std::to_string(c.orientation) + c.extension;
    SCOPED_TRACE(name);
    metadata_images::Written written = written_metadata;
    written.orientation = c.orientation;
    const std::string input = write_file(
        name, metadata_images::with_metadata(
                  media::encode_image(c.extension, media::turn_to_stored(upright_input(), c.orientation)), written));
    const std::vector<std::uint8_t> output = swap(input);
    ASSERT_FALSE(output.empty()) << "case " << name;

    const metadata_images::Read read = metadata_images::read_metadata(output);
    EXPECT_EQ(read.orientation, c.orientation) << "case " << name;
    EXPECT_EQ(read.make, metadata_images::kCameraMake) << "case " << name << ": the EXIF was not kept";
    EXPECT_EQ(read.icc_profile, metadata_images::icc_profile()) << "case " << name;
    EXPECT_NE(read.xmp_packet.find("lumaris test"), std::string::npos) << "case " << name;
    EXPECT_FALSE(read.thumbnail) << "case " << name << ": the old faces' thumbnail was kept";

    // The swap of what the input shows, stored as the input stores its rows.
    const bool decoder_turns = std::string(c.extension) == ".tiff";  // OpenCV's TIFF decoder turns the rows itself
    const cv::Mat decoded_input = cv::imdecode(read_file(input), cv::IMREAD_UNCHANGED);
    const cv::Mat shown_input = decoder_turns ? decoded_input : media::turn_upright(decoded_input, c.orientation);
    const cv::Mat swapped = engine_swap(shown_input);
    EXPECT_GT(cv::norm(swapped, shown_input, cv::NORM_INF), 0) << "case " << name << ": no face was swapped";
    const cv::Mat expected =
        decoder_turns ? swapped
                      : cv::imdecode(media::encode_image(c.extension, media::turn_to_stored(swapped, c.orientation)),
                                     cv::IMREAD_UNCHANGED);
    const cv::Mat stored_output = cv::imdecode(output, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(stored_output.size(), expected.size()) << "case " << name;
    EXPECT_EQ(cv::norm(stored_output, expected, cv::NORM_INF), 0) << "case " << name;
  }
}

// The input image in another layout, with its faces where the upright input has them.
cv::Mat in_layout(const cv::Mat& bgr, int type) {
  cv::Mat image = bgr;
  if (CV_MAT_CN(type) == 1) cv::cvtColor(bgr, image, cv::COLOR_BGR2GRAY);
  if (CV_MAT_CN(type) == 4) {
    cv::Mat alpha(bgr.size(), CV_8U);
    cv::randu(alpha, 0, 255);
    cv::Mat channels[] = {bgr, alpha};
    cv::merge(channels, 2, image);
  }
  if (CV_MAT_DEPTH(type) == CV_16U) {
    // Low bits below half a step of 8 bits: the working copy is the 8-bit image,
    // and every sample outside the faces must come back exactly.
    cv::Mat low_bits(image.size(), image.type());
    cv::randu(low_bits, 0, 100);
    image.convertTo(image, CV_16U, 257);
    cv::Mat low_bits_16;
    low_bits.convertTo(low_bits_16, CV_16U);
    image += low_bits_16;
  }
  return image;
}

TEST_F(ImageFidelity, AlphaGreyAndSixteenBitImagesAreSwappedInTheirOwnLayout) {
  struct Case {
    const char* name;
    int type;
  };
  const Case cases[] = {
      {"bgra.png", CV_8UC4},       {"grey.png", CV_8UC1},       {"deep.png", CV_16UC3},
      {"deep_bgra.png", CV_16UC4}, {"deep_grey.png", CV_16UC1}, {"deep.tiff", CV_16UC3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat stored = in_layout(upright_input(), c.type);
    const std::string input = write_file(c.name, media::encode_image(fs::path(c.name).extension().string(), stored));
    const cv::Mat output = cv::imdecode(swap(input), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(output.type(), c.type) << "case " << c.name;
    ASSERT_EQ(output.size(), stored.size()) << "case " << c.name;

    EXPECT_EQ(cv::norm(output, stored, cv::NORM_INF, outside_faces(stored.size())), 0)
        << "case " << c.name << ": a sample outside the faces changed";
    if (stored.channels() == 4) {
      cv::Mat alpha_in, alpha_out;
      cv::extractChannel(stored, alpha_in, 3);
      cv::extractChannel(output, alpha_out, 3);
      EXPECT_EQ(cv::norm(alpha_out, alpha_in, cv::NORM_INF), 0) << "case " << c.name << ": the alpha changed";
    }

    // The faces are those of the engine's swap of the 8-bit BGR view (grey as grey).
    const cv::Mat view = media::WorkingFrame({stored, {}}).frame();
    cv::Mat swapped = engine_swap(view);
    EXPECT_GT(cv::norm(swapped, view, cv::NORM_INF), 0) << "case " << c.name << ": no face was swapped";
    if (stored.channels() == 1) {
      cv::cvtColor(swapped, swapped, cv::COLOR_BGR2GRAY);
      cv::cvtColor(swapped, swapped, cv::COLOR_GRAY2BGR);
    }
    EXPECT_EQ(cv::norm(media::WorkingFrame({output, {}}).frame(), swapped, cv::NORM_INF), 0)
        << "case " << c.name << ": the faces are not the swapped ones";
  }
}

void append_big_endian(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void append_chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  append_big_endian(png, static_cast<std::uint32_t>(data.size()), 4);
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  append_big_endian(png,
                    static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))), 4);
}

// A 16-bit grey-and-alpha PNG (colour type 4), which OpenCV's encoder does not
// write: unfiltered rows of big-endian grey and alpha samples.
std::vector<std::uint8_t> grey_alpha_png(const cv::Mat& grey, const cv::Mat& alpha) {
  std::vector<std::uint8_t> header;
  append_big_endian(header, static_cast<std::uint32_t>(grey.cols), 4);
  append_big_endian(header, static_cast<std::uint32_t>(grey.rows), 4);
  header.insert(header.end(), {16, 4, 0, 0, 0});  // depth, colour type, compression, filter, interlace
  std::vector<std::uint8_t> rows;
  for (int y = 0; y < grey.rows; ++y) {
    rows.push_back(0);
    for (int x = 0; x < grey.cols; ++x) {
      append_big_endian(rows, grey.at<std::uint16_t>(y, x), 2);
      append_big_endian(rows, alpha.at<std::uint16_t>(y, x), 2);
    }
  }
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::vector<std::uint8_t> compressed(size);
  if (compress(compressed.data(), &size, rows.data(), static_cast<uLong>(rows.size())) != Z_OK) {
    throw std::runtime_error("can't compress the rows");
  }
  compressed.resize(size);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  append_chunk(png, "IHDR", header);
  append_chunk(png, "IDAT", compressed);
  append_chunk(png, "IEND", {});
  return png;
}

TEST_F(ImageFidelity, ASixteenBitGreyAlphaPngKeepsItsAlphaAndItsSamples) {
  cv::Mat grey;
  cv::cvtColor(upright_input(), grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, CV_16U, 257);
  cv::Mat alpha(grey.size(), CV_16U);
  cv::randu(alpha, 0, 65535);
  const std::string input = write_file("grey_alpha.png", grey_alpha_png(grey, alpha));
  const cv::Mat decoded = cv::imdecode(read_file(input), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(decoded.type(), CV_16UC4) << "OpenCV decodes grey and alpha as four channels";

  const cv::Mat output = cv::imdecode(swap(input), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(output.type(), CV_16UC4);
  ASSERT_EQ(output.size(), decoded.size());
  EXPECT_EQ(cv::norm(output, decoded, cv::NORM_INF, outside_faces(decoded.size())), 0)
      << "a sample outside the faces changed";
  cv::Mat alpha_out;
  cv::extractChannel(output, alpha_out, 3);
  EXPECT_EQ(cv::norm(alpha_out, alpha, cv::NORM_INF), 0) << "the alpha changed";
  for (const cv::Point centre : kFaceCentres) {
    const cv::Rect footprint = face_images::footprint(centre);
    EXPECT_GT(cv::norm(output(footprint), decoded(footprint), cv::NORM_INF), 40 * 257)
        << "the face at " << centre << " was not swapped";
  }
}

TEST_F(ImageFidelity, AFaceImageOfAnotherLayoutGivesTheSameFace) {
  const std::string input = write_file("input.png", media::encode_image(".png", upright_input()));
  const std::vector<std::uint8_t> with_plain_face = swap(input);
  for (const int type : {CV_8UC4, CV_16UC3, CV_16UC4}) {
    cv::Mat face_image = face_frame();
    if (CV_MAT_CN(type) == 4) cv::cvtColor(face_image, face_image, cv::COLOR_BGR2BGRA);
    if (CV_MAT_DEPTH(type) == CV_16U) face_image.convertTo(face_image, CV_16U, 257);
    const std::string face_path =
        write_file("face_" + std::to_string(type) + ".png", media::encode_image(".png", face_image));
    const face::JobOutcome outcome = jobs().swap_face(input, face_path);
    ASSERT_TRUE(outcome.output_path) << "case type " << type << ": " << outcome.failure_reason;
    EXPECT_EQ(read_file(*outcome.output_path), with_plain_face) << "case type " << type;
  }
}

TEST_F(ImageFidelity, SamplesThatCantBeSwappedFailWithTheReason) {
  cv::Mat float_samples;
  upright_input().convertTo(float_samples, CV_32FC3, 1.0 / 255);
  const std::string input = write_file("float.tiff", media::encode_image(".tiff", float_samples));
  const std::set<std::string> before = face_images::entries(images_);
  const face::JobOutcome outcome = jobs().swap_face(input, face_);
  EXPECT_FALSE(outcome.output_path.has_value());
  EXPECT_EQ(outcome.failure_reason, "the image '" + input + "' has 32-bit float samples, which can't be swapped");
  EXPECT_EQ(face_images::entries(images_), before) << "a failed job left a file";
}

}  // namespace
