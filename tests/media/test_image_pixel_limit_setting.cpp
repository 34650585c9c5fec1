#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_images.hpp"
#include "media/image_codec.hpp"

namespace {

TEST(PixelLimitSetting, ImagesUpToTheGivenLimitDecodeAndOneMorePixelIsRefused) {
  constexpr long long kLimit = 1200;
  struct Case {
    std::string extension;
    std::vector<int> parameters;
    int type = CV_8UC3;
  };
  const std::vector<Case> cases = {
      {".jpg", {}},  {".png", {}}, {".webp", {cv::IMWRITE_WEBP_QUALITY, 90}},
      {".webp", {}},  // lossless
      {".tiff", {}}, {".bmp", {}}, {".pam", {}},
      {".pfm", {}},  {".hdr", {}}, {".exr", {}, CV_32FC3},
      // OpenJPEG writes no image under 32 pixels a side: the mutated headers hold the JPEG 2000 readers to the limit.
  };
  for (const Case& test : cases) {
    const cv::Mat at_limit = codec_images::textured({40, 30}, test.type, 1);
    EXPECT_TRUE(
        media::decode_image(codec_images::opencv_file(test.extension, at_limit, test.parameters), kLimit).has_value())
        << "case " << test.extension << " of 40x30";
    const cv::Mat over_limit = codec_images::textured({41, 30}, test.type, 1);
    try {
      media::decode_image(codec_images::opencv_file(test.extension, over_limit, test.parameters), kLimit);
      ADD_FAILURE() << "case " << test.extension << " of 41x30 decoded";
    } catch (const std::runtime_error& failure) {
      EXPECT_STREQ(failure.what(), "the image is 41x30 pixels, over the limit of 1,200 (FACE_MAX_IMAGE_PIXELS)")
          << "case " << test.extension;
    }
  }
}

}  // namespace
