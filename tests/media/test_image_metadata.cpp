// Reading an image file's metadata and writing it into an encoded output.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "media/image_codec.hpp"
#include "media/image_metadata.hpp"
#include "testing/metadata_images.hpp"

namespace {

cv::Mat pattern() {
  cv::Mat image(24, 40, CV_8UC3);
  cv::randu(image, 0, 255);
  return image;
}

const metadata_images::Written kEverything{.orientation = 6, .icc_profile = true, .xmp = true, .thumbnail = true};

TEST(ImageMetadata, ReadsOrientationExifIccProfileAndXmpAndDropsTheThumbnail) {
  for (const char* extension : {".jpg", ".png", ".webp", ".tiff"}) {
    const std::vector<std::uint8_t> file =
        metadata_images::with_metadata(media::encode_image(extension, pattern()), kEverything);
    const media::ImageMetadata metadata = media::read_image_metadata(file);
    EXPECT_EQ(metadata.orientation, 6) << "case " << extension;
    EXPECT_EQ(metadata.decoded_upright, std::string(extension) == ".tiff")
        << "case " << extension << ": only OpenCV's TIFF decoder turns the rows itself";
    EXPECT_EQ(metadata.icc_profile, metadata_images::icc_profile()) << "case " << extension;
    EXPECT_NE(metadata.xmp_packet.find("lumaris test"), std::string::npos) << "case " << extension;
    ASSERT_FALSE(metadata.exif.empty()) << "case " << extension;
    Exiv2::ExifData exif;
    Exiv2::ExifParser::decode(exif, metadata.exif.data(), static_cast<std::uint32_t>(metadata.exif.size()));
    const auto make = exif.findKey(Exiv2::ExifKey("Exif.Image.Make"));
    ASSERT_NE(make, exif.end()) << "case " << extension;
    EXPECT_EQ(make->toString(), metadata_images::kCameraMake) << "case " << extension;
    EXPECT_EQ(Exiv2::ExifThumbC(exif).copy().size_, 0) << "case " << extension << ": the thumbnail shows the old faces";
  }
}

TEST(ImageMetadata, OutputsKeepTheMetadataAndTheirPixels) {
  const cv::Mat image = pattern();
  for (const char* extension : {".jpg", ".png", ".webp", ".tiff"}) {
    const media::ImageMetadata metadata = media::read_image_metadata(
        metadata_images::with_metadata(media::encode_image(extension, pattern()), kEverything));
    const std::vector<std::uint8_t> encoded = media::encode_image(extension, image);
    const std::vector<std::uint8_t> output = media::with_image_metadata(encoded, metadata);

    const metadata_images::Read read = metadata_images::read_metadata(output);
    EXPECT_EQ(read.orientation, 6) << "case " << extension;
    EXPECT_EQ(read.make, metadata_images::kCameraMake) << "case " << extension;
    EXPECT_EQ(read.icc_profile, metadata_images::icc_profile()) << "case " << extension;
    EXPECT_NE(read.xmp_packet.find("lumaris test"), std::string::npos) << "case " << extension;
    EXPECT_FALSE(read.thumbnail) << "case " << extension;

    const cv::Mat before = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    const cv::Mat after = cv::imdecode(output, cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(after.empty()) << "case " << extension << ": the output no longer decodes";
    if (std::string(extension) == ".tiff") {
      // OpenCV's TIFF decoder turns the rows by the copied orientation.
      EXPECT_EQ(after.size(), cv::Size(before.rows, before.cols)) << "case " << extension;
    } else {
      ASSERT_EQ(after.size(), before.size()) << "case " << extension;
      EXPECT_EQ(cv::norm(after, before, cv::NORM_INF), 0) << "case " << extension << ": the pixels changed";
    }
  }
}

TEST(ImageMetadata, PngMetadataGoesIntoTheChunksViewersRead) {
  const media::ImageMetadata metadata =
      media::read_image_metadata(metadata_images::with_metadata(media::encode_image(".jpg", pattern()), kEverything));
  const std::vector<std::uint8_t> output = media::with_image_metadata(media::encode_image(".png", pattern()), metadata);
  const std::string bytes(output.begin(), output.end());
  const std::size_t image_data = bytes.find("IDAT");
  struct Case {
    const char* chunk;
    std::string data_start;
  };
  const Case cases[] = {
      // A profile name of 1 to 79 characters, its NUL and the compression method.
      {"iCCP", std::string("ICC profile\0\0", 13)},
      // EXIF as a TIFF structure of either byte order.
      {"eXIf", metadata.exif.front() == 'I' ? "II*" : "MM"},
      {"iTXt", "XML:com.adobe.xmp"},
  };
  for (const Case& c : cases) {
    const std::size_t chunk = bytes.find(c.chunk);
    ASSERT_NE(chunk, std::string::npos) << "case " << c.chunk << ": no such chunk";
    EXPECT_EQ(bytes.compare(chunk + 4, c.data_start.size(), c.data_start), 0) << "case " << c.chunk;
    if (std::string(c.chunk) != "iTXt") {
      EXPECT_LT(chunk, image_data) << "case " << c.chunk << ": after the image data";
    }
  }
  EXPECT_EQ(bytes.find("Raw profile type exif"), std::string::npos) << "the EXIF is written twice";
  const metadata_images::Read read = metadata_images::read_metadata(output);
  EXPECT_EQ(read.icc_profile, metadata.icc_profile);
  EXPECT_EQ(read.orientation, 6);
}

TEST(ImageMetadata, FilesWithoutMetadataAreLeftAlone) {
  for (const char* extension : {".jpg", ".png", ".webp", ".tiff", ".bmp"}) {
    const std::vector<std::uint8_t> encoded = media::encode_image(extension, pattern());
    const media::ImageMetadata metadata = media::read_image_metadata(encoded);
    EXPECT_EQ(metadata.orientation, 1) << "case " << extension;
    EXPECT_TRUE(metadata.empty()) << "case " << extension;
    EXPECT_EQ(media::with_image_metadata(encoded, metadata), encoded) << "case " << extension << ": bytes rewritten";
  }
}

TEST(ImageMetadata, BytesOfNoKnownFormatHaveNoneAndFormatsWithoutMetadataGetNone) {
  const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const media::ImageMetadata none = media::read_image_metadata(text);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.orientation, 1);

  const media::ImageMetadata metadata =
      media::read_image_metadata(metadata_images::with_metadata(media::encode_image(".jpg", pattern()), kEverything));
  const std::vector<std::uint8_t> bmp = media::encode_image(".bmp", pattern());
  EXPECT_EQ(media::with_image_metadata(bmp, metadata), bmp) << "a BMP holds no metadata: the image is kept as it is";
}

TEST(ImageMetadata, DamagedExifIsLeftOutWithoutFailing) {
  // An APP1 segment right after the JPEG's start: "Exif", then a TIFF header
  // whose first directory lies far past the end.
  const std::vector<std::uint8_t> jpeg = media::encode_image(".jpg", pattern());
  const std::vector<std::uint8_t> segment = {0xff, 0xe1, 0x00, 0x10, 'E', 'x',  'i',  'f',  0,
                                             0,    'I',  'I',  '*',  0,   0xf0, 0xff, 0xff, 0x7f};
  std::vector<std::uint8_t> damaged = segment;
  damaged.insert(damaged.begin(), jpeg.begin(), jpeg.begin() + 2);
  damaged.insert(damaged.end(), jpeg.begin() + 2, jpeg.end());
  ASSERT_TRUE(media::decode_image(damaged).has_value()) << "the image itself must still decode";

  media::ImageMetadata metadata;
  ASSERT_NO_THROW(metadata = media::read_image_metadata(damaged));
  EXPECT_EQ(metadata.orientation, 1);
  EXPECT_TRUE(metadata.exif.empty());
}

TEST(ImageMetadata, AnOutputThatCantTakeItFailsWithTheReason) {
  const media::ImageMetadata metadata =
      media::read_image_metadata(metadata_images::with_metadata(media::encode_image(".jpg", pattern()), kEverything));
  // The start of a JPEG and then nothing that is one.
  const std::vector<std::uint8_t> broken = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1};
  try {
    media::with_image_metadata(broken, metadata);
    ADD_FAILURE() << "metadata was written into bytes that are no JPEG";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("the input's metadata can't be written into the output: ", 0), 0)
        << error.what();
  }
}

TEST(ImageMetadata, OrientationsOutsideOneToEightCountAsOne) {
  for (int orientation : {0, 9, 300}) {
    const media::ImageMetadata metadata = media::read_image_metadata(
        metadata_images::with_metadata(media::encode_image(".jpg", pattern()), {.orientation = orientation}));
    EXPECT_EQ(metadata.orientation, 1) << "case orientation " << orientation;
    EXPECT_FALSE(metadata.exif.empty()) << "case orientation " << orientation << ": the EXIF is still kept";
  }
}

}  // namespace

// A kind exiv2 refuses (a profile that isn't one) once made it refuse the
// file, and the orientation went with it: a phone photo came out sideways.
TEST(ImageMetadata, ADamagedProfileCostsOnlyTheProfile) {
  for (const char* extension : {".jpg", ".webp"}) {
    SCOPED_TRACE(extension);
    const std::vector<std::uint8_t> photo = metadata_images::with_damaged_icc_profile(
        metadata_images::with_metadata(media::encode_image(extension, pattern()), {.orientation = 6, .xmp = true}));
    const media::ImageMetadata metadata = media::read_image_metadata(photo);
    EXPECT_EQ(metadata.orientation, 6);
    EXPECT_TRUE(metadata.icc_profile.empty());
    EXPECT_NE(metadata.xmp_packet.find("lumaris test"), std::string::npos);
    const metadata_images::Read written =
        metadata_images::read_metadata(media::with_image_metadata(media::encode_image(extension, pattern()), metadata));
    EXPECT_EQ(written.orientation, 6);
    EXPECT_EQ(written.make, metadata_images::kCameraMake);
  }
}

TEST(ImageMetadata, AKindThatCantBeWrittenIsLeftOutAndTheOthersKept) {
  for (const char* extension : {".jpg", ".png", ".webp", ".tiff"}) {
    SCOPED_TRACE(extension);
    const media::ImageMetadata metadata = media::read_image_metadata(metadata_images::with_metadata(
        media::encode_image(extension, pattern()),
        {.orientation = 3, .icc_profile = true, .raw_xmp = metadata_images::kUnescapedXmpPacket}));
    ASSERT_EQ(metadata.xmp_packet, metadata_images::kUnescapedXmpPacket);
    std::vector<std::uint8_t> output;
    ASSERT_NO_THROW(output = media::with_image_metadata(media::encode_image(extension, pattern()), metadata));
    const metadata_images::Read read = metadata_images::read_metadata(output);
    EXPECT_EQ(read.orientation, 3);
    EXPECT_EQ(read.make, metadata_images::kCameraMake);
    EXPECT_EQ(read.icc_profile, metadata_images::icc_profile());
    EXPECT_EQ(read.xmp_packet, "");
  }
}
