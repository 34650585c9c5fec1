// Turning stored images of every layout and orientation into the engine's
// upright 8-bit BGR frame and back.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "media/image_codec.hpp"
#include "media/working_frame.hpp"
#include "testing/metadata_images.hpp"

namespace {

double max_difference(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

TEST(TurnUpright, ShowsAJpegAsOpenCvShowsItByItsExifOrientation) {
  // Blocks of 8x8 pixels of one colour each survive JPEG almost unchanged; the
  // image is wider than high, so every turn that swaps the sides shows.
  cv::Mat blocks(3, 5, CV_8UC3);
  cv::randu(blocks, 0, 255);
  cv::Mat image;
  cv::resize(blocks, image, {40, 24}, 0, 0, cv::INTER_NEAREST);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::vector<std::uint8_t> jpeg =
        metadata_images::with_metadata(media::encode_image(".jpg", image), {.orientation = orientation});
    const cv::Mat stored = cv::imdecode(jpeg, cv::IMREAD_UNCHANGED);
    const cv::Mat shown = cv::imdecode(jpeg, cv::IMREAD_COLOR);  // OpenCV applies the orientation here
    const cv::Mat upright = media::turn_upright(stored, orientation);
    ASSERT_EQ(upright.size(), shown.size()) << "case orientation " << orientation;
    EXPECT_LE(max_difference(upright, shown), 0) << "case orientation " << orientation;
  }
}

TEST(TurnUpright, IsWhatOpenCvsTiffDecoderDoesByItself) {
  // The reason for ImageMetadata::decoded_upright: OpenCV's TIFF decoder turns
  // the rows by the orientation tag in every layout, even as IMREAD_UNCHANGED.
  for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3, CV_16UC4}) {
    cv::Mat stored(5, 7, type);
    cv::randu(stored, 0, CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      const auto decoded = media::decode_image(
          metadata_images::with_metadata(media::encode_image(".tiff", stored), {.orientation = orientation}));
      ASSERT_TRUE(decoded.has_value()) << "case type " << type << ", orientation " << orientation;
      const cv::Mat upright = media::turn_upright(stored, orientation);
      ASSERT_EQ(decoded->size(), upright.size()) << "case type " << type << ", orientation " << orientation;
      EXPECT_EQ(max_difference(*decoded, upright), 0) << "case type " << type << ", orientation " << orientation;
    }
  }
}

TEST(TurnUpright, TurningBackIsExact) {
  cv::Mat image(7, 12, CV_16UC4);
  cv::randu(image, 0, 65535);
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const cv::Mat back = media::turn_to_stored(media::turn_upright(image, orientation), orientation);
    ASSERT_EQ(back.size(), image.size()) << "case orientation " << orientation;
    EXPECT_EQ(max_difference(back, image), 0) << "case orientation " << orientation;
  }
}

// A stored image of `type` whose colour is random and whose alpha is random too.
cv::Mat random_image(int type) {
  cv::Mat image(20, 30, type);
  cv::randu(image, 0, CV_MAT_DEPTH(type) == CV_16U ? 65535 : 255);
  return image;
}

// The 8-bit BGR view of stored pixels, computed apart from the module.
cv::Mat expected_frame(const cv::Mat& pixels) {
  std::vector<cv::Mat> channels;
  cv::split(pixels, channels);
  if (channels.size() == 1) channels = {channels[0], channels[0], channels[0]};
  channels.resize(3);
  cv::Mat bgr;
  cv::merge(channels, bgr);
  if (bgr.depth() == CV_16U) bgr.convertTo(bgr, CV_8U, 1.0 / 257);
  return bgr;
}

struct Layout {
  const char* name;
  int type;
};
const Layout kLayouts[] = {
    {"8-bit BGR", CV_8UC3},   {"8-bit grey", CV_8UC1},   {"8-bit BGRA", CV_8UC4},
    {"16-bit BGR", CV_16UC3}, {"16-bit grey", CV_16UC1}, {"16-bit BGRA", CV_16UC4},
};

TEST(WorkingFrame, IsTheUpright8BitBgrViewOfEveryLayout) {
  for (const Layout& layout : kLayouts) {
    for (int orientation : {1, 6, 7}) {
      const cv::Mat pixels = random_image(layout.type);
      const media::WorkingFrame working({pixels, {.orientation = orientation}});
      const cv::Mat expected = media::turn_upright(expected_frame(pixels), orientation);
      ASSERT_EQ(working.frame().type(), CV_8UC3) << "case " << layout.name << ", orientation " << orientation;
      ASSERT_EQ(working.frame().size(), expected.size()) << "case " << layout.name << ", orientation " << orientation;
      EXPECT_EQ(max_difference(working.frame(), expected), 0)
          << "case " << layout.name << ", orientation " << orientation;
    }
  }
}

TEST(WorkingFrame, AnUnchangedFrameGoesBackToTheExactStoredSamples) {
  for (const Layout& layout : kLayouts) {
    for (int orientation : {1, 3, 5, 8}) {
      const cv::Mat pixels = random_image(layout.type);
      const media::WorkingFrame working({pixels, {.orientation = orientation}});
      const cv::Mat stored = working.to_stored(working.frame().clone());
      ASSERT_EQ(stored.type(), pixels.type()) << "case " << layout.name << ", orientation " << orientation;
      ASSERT_EQ(stored.size(), pixels.size()) << "case " << layout.name << ", orientation " << orientation;
      EXPECT_EQ(max_difference(stored, pixels), 0) << "case " << layout.name << ", orientation " << orientation;
    }
  }
}

TEST(WorkingFrame, AChangedRegionTakesTheSwappedColourAndTheRestKeepsItsSamples) {
  // The frame is upright (orientation 6: the stored rows turned a quarter
  // clockwise); its top-left corner is the stored image's bottom-left one.
  const cv::Rect changed_upright(0, 0, 5, 4);  // in the 20x30 upright frame of a 30x20 stored image
  const cv::Rect changed_stored(0, 15, 4, 5);
  const cv::Vec3b swapped_colour(10, 200, 90);
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const cv::Mat pixels = random_image(layout.type);
    const media::WorkingFrame working({pixels, {.orientation = 6}});
    cv::Mat swapped = working.frame().clone();
    swapped(changed_upright).setTo(cv::Scalar(swapped_colour[0], swapped_colour[1], swapped_colour[2]));
    const cv::Mat stored = working.to_stored(swapped);
    ASSERT_EQ(stored.type(), pixels.type()) << "case " << layout.name;

    cv::Mat expected = pixels.clone();
    const bool deep = pixels.depth() == CV_16U;
    const double scale = deep ? 257 : 1;
    cv::Scalar colour =
        pixels.channels() == 1
            ? cv::Scalar(0.114 * swapped_colour[0] + 0.587 * swapped_colour[1] + 0.299 * swapped_colour[2])
            : cv::Scalar(swapped_colour[0], swapped_colour[1], swapped_colour[2]);
    colour = cv::Scalar(std::round(colour[0]), colour[1], colour[2]) * scale;
    std::vector<cv::Mat> channels;
    cv::split(expected, channels);
    for (int c = 0; c < std::min(3, pixels.channels()); ++c) channels[c](changed_stored).setTo(colour[c]);
    cv::merge(channels, expected);
    EXPECT_LE(max_difference(stored, expected), scale) << "case " << layout.name << " (grey rounding allowed)";
    cv::Mat outside = cv::Mat::ones(pixels.size(), CV_8U);
    outside(changed_stored).setTo(0);
    EXPECT_EQ(cv::norm(stored, pixels, cv::NORM_INF, outside), 0)
        << "case " << layout.name << ": a sample outside changed";
    if (pixels.channels() == 4) {
      cv::Mat alpha_before, alpha_after;
      cv::extractChannel(pixels, alpha_before, 3);
      cv::extractChannel(stored, alpha_after, 3);
      EXPECT_EQ(max_difference(alpha_after, alpha_before), 0) << "case " << layout.name << ": the alpha changed";
    }
  }
}

TEST(WorkingFrame, A8BitBgrImageShownAsStoredIsNeitherCopiedNorConverted) {
  const cv::Mat pixels = random_image(CV_8UC3);
  const media::WorkingFrame working({pixels, {}});
  EXPECT_EQ(working.frame().data, pixels.data) << "the frame is the stored pixels";
  const cv::Mat swapped = pixels.clone();
  EXPECT_EQ(working.to_stored(swapped).data, swapped.data) << "the swapped frame is stored as it is";
}

TEST(WorkingFrame, ADecoderThatTurnedTheRowsLeavesOnlyTheTurnBack) {
  const cv::Mat upright = random_image(CV_16UC1);
  const media::WorkingFrame working({upright, {.orientation = 6, .decoded_upright = true}});
  EXPECT_EQ(working.frame().size(), upright.size()) << "the decoded rows are already upright";
  const cv::Mat stored = working.to_stored(working.frame());
  EXPECT_EQ(max_difference(stored, media::turn_to_stored(upright, 6)), 0) << "stored as the orientation tag says";
}

TEST(WorkingFrame, RefusesLayoutsItCantSwapWithTheReason) {
  struct Case {
    int type;
    const char* reason;
  };
  const Case cases[] = {
      {CV_8UC2, "the image has 2 channels, which can't be swapped"},
      {CV_32FC3, "the image has 32-bit float samples, which can't be swapped"},
      {CV_16SC1, "the image has 16-bit signed samples, which can't be swapped"},
      {CV_64FC1, "the image has 64-bit float samples, which can't be swapped"},
  };
  for (const Case& c : cases) {
    try {
      media::WorkingFrame working({cv::Mat(4, 4, c.type, cv::Scalar::all(0)), {}});
      ADD_FAILURE() << "case " << c.reason << ": accepted";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.reason);
    }
  }
}

}  // namespace
