/*
 * Checks face alignment from end to end: five landmarks give a frame-to-crop matrix, the matrix
 * warps a crop out of the frame, a soft box mask weights that crop, and the paste blends it back
 * through the same matrix. Expected values come from hand-worked numbers, from OpenCV calls, or
 * from a plain full-frame paste, and pixel results are compared exactly. Random input is drawn
 * from generators with fixed seeds, so an added or removed draw changes the cases after it. The
 * tests that cover both vector widths switch OpenCV's process-wide optimisation flag, so they must
 * not run at the same time as other OpenCV work in the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelora/affine_warp.hpp"
#include "pelora/core/model_io.hpp"
#include "pelora/utils.hpp"
#include "testing/paste_back_reference.hpp"

namespace {

using pelora::FaceLandmark5;
using pelora::FaceWarpTemplate;
using pelora::Mask;
using pelora::Matrix;
using pelora::Padding;
using pelora::VisionFrame;
namespace utils = pelora::utils;

// Five x, y pairs as fractions of the crop's width and height. The first, (0.34, 0.46), lies at
// (43.52, 58.88) in a 128x128 crop.
const FaceWarpTemplate kTemplate(0.34, 0.46, 0.66, 0.46, 0.50, 0.64, 0.37, 0.82, 0.63, 0.82);

// The upper bound is exclusive for integer types, so the default 256 gives 8-bit samples from 0 to
// 255. Each call advances the caller's generator, which makes the order of calls part of the test
// data.
VisionFrame random_frame(cv::Size size, int type, cv::RNG& rng, double low = 0, double high = 256) {
  VisionFrame frame(size, type);
  rng.fill(frame, cv::RNG::UNIFORM, low, high);
  return frame;
}

// Scales x by the width and y by the height, so a 128x96 crop puts the first point at (43.52,
// 44.16). Landmarks at exactly these places need no transform, so their matrix is the identity;
// adding a shift to them yields a pure translation.
FaceLandmark5 scaled_template(cv::Size crop_size) {
  FaceLandmark5 landmarks;
  for (int k = 0; k < 5; ++k) {
    landmarks(k, 0) = kTemplate(k, 0) * crop_size.width;
    landmarks(k, 1) = kTemplate(k, 1) * crop_size.height;
  }
  return landmarks;
}

std::string matrix_text(const Matrix& matrix) {
  std::ostringstream text;
  text << matrix;
  return text.str();
}

// Places the template with a known transform and checks that the estimate undoes it. The crop is
// not square, so a swap of width and height in the scaling would show.
TEST(EstimateMatrix, RecoversTheSimilarityThatPlacedTheLandmarks) {
  struct Case {
    std::string name;
    double scale;
    double angle;
    cv::Point2d shift;
  };
  // Together these cover no change, translation alone, and both shrinking and enlarging with turns
  // in opposite directions, so a wrong sign in the rotation cannot cancel out.
  const std::vector<Case> cases = {
      {"identity", 1.0, 0.0, {0, 0}},
      {"shift", 1.0, 0.0, {250.5, -40.25}},
      {"shrunk and turned", 0.4, 0.3, {600, 300}},
      {"enlarged and turned back", 3.5, -1.2, {-100, 900}},
  };
  const cv::Size crop_size(128, 96);
  const FaceLandmark5 template_points = scaled_template(crop_size);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Landmarks = template placed in the frame by (scale, angle, shift); the
    // estimate must map them back, so it is the inverse similarity.
    const double cosine = std::cos(c.angle) * c.scale;
    const double sine = std::sin(c.angle) * c.scale;
    FaceLandmark5 landmarks;
    for (int k = 0; k < 5; ++k) {
      landmarks(k, 0) = cosine * template_points(k, 0) - sine * template_points(k, 1) + c.shift.x;
      landmarks(k, 1) = sine * template_points(k, 0) + cosine * template_points(k, 1) + c.shift.y;
    }
    const Matrix matrix = utils::estimate_matrix_by_face_landmark_5(landmarks, kTemplate, crop_size);
    ASSERT_EQ(matrix.size(), cv::Size(3, 2)) << "case " << c.name;
    ASSERT_EQ(matrix.type(), CV_64F) << "case " << c.name;
    // Points pass through 32-bit floats inside OpenCV: allow for their rounding.
    const cv::Matx23d estimate(matrix);
    // A similarity has the linear part [a, -b; b, a]: equal diagonal entries and opposite
    // off-diagonal ones. Separate x and y scales or a shear would break one of these two checks.
    EXPECT_NEAR(estimate(0, 0), estimate(1, 1), 1e-9) << "case " << c.name << ": a similarity, " << matrix;
    EXPECT_NEAR(estimate(0, 1), -estimate(1, 0), 1e-9) << "case " << c.name << ": a similarity, " << matrix;
    // The first column's length is the scale, here the inverse of the one applied. For 0.4 it must
    // be 2.5 to within 2.5e-5; dividing the tolerance by the scale keeps it relative.
    EXPECT_NEAR(std::hypot(estimate(0, 0), estimate(1, 0)), 1.0 / c.scale, 1e-5 / c.scale) << "case " << c.name;
    for (int k = 0; k < 5; ++k) {
      const cv::Vec3d landmark(landmarks(k, 0), landmarks(k, 1), 1.0);
      const cv::Vec2d mapped = estimate * landmark;
      EXPECT_NEAR(mapped[0], template_points(k, 0), 1e-2) << "case " << c.name << ", landmark " << k;
      EXPECT_NEAR(mapped[1], template_points(k, 1), 1e-2) << "case " << c.name << ", landmark " << k;
    }
  }
}

TEST(EstimateMatrix, DegenerateLandmarksGiveNoMatrixAndTheWarpFails) {
  // All five landmarks sit on the point (5, 5), so they fix neither a scale nor an angle. The
  // estimate reports this with an empty matrix, while the warp that relies on it has to throw
  // rather than return a crop.
  const FaceLandmark5 landmarks(5, 5, 5, 5, 5, 5, 5, 5, 5, 5);
  EXPECT_TRUE(utils::estimate_matrix_by_face_landmark_5(landmarks, kTemplate, {112, 112}).empty());
  const VisionFrame frame(64, 64, CV_8UC3, cv::Scalar::all(1));
  EXPECT_ANY_THROW(utils::warp_face_by_face_landmark_5(frame, landmarks, kTemplate, {112, 112}));
}

// With landmarks at the template's own places the matrix is the identity, so the crop must equal
// the frame's top-left rectangle. The frame is 300x200, larger than each crop size tried, so no
// edge pixels are repeated here.
TEST(WarpFace, TemplateLandmarksCropTheTopLeftRegion) {
  cv::RNG rng(11);
  const VisionFrame frame = random_frame({300, 200}, CV_8UC3, rng);
  for (const cv::Size crop_size : {cv::Size(128, 128), cv::Size(112, 112), cv::Size(96, 64)}) {
    SCOPED_TRACE(cv::format("crop %dx%d", crop_size.width, crop_size.height));
    const auto [crop, matrix] =
        utils::warp_face_by_face_landmark_5(frame, scaled_template(crop_size), kTemplate, crop_size);
    EXPECT_LT(cv::norm(matrix, cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0)), cv::NORM_INF), 1e-9) << matrix;
    ASSERT_EQ(crop.size(), crop_size);
    ASSERT_EQ(crop.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(crop, frame(cv::Rect({0, 0}, crop_size)), cv::NORM_INF), 0) << "crop " << crop_size;
  }
}

TEST(WarpFace, AFacePartlyOutsideRepeatsTheEdgePixels) {
  cv::RNG rng(12);
  const VisionFrame frame = random_frame({160, 120}, CV_8UC3, rng);
  const cv::Size crop_size(128, 128);
  struct Case {
    std::string name;
    cv::Point shift;  // where the crop's top-left corner lies in the frame
  };
  // The frame is 160x120 and the crop 128x128, so the left-edge case also runs past the bottom:
  // crop row 127 is below frame row 119 and repeats it.
  const std::vector<Case> cases = {
      {"over the top-left corner", {-40, -30}},
      {"over the bottom-right corner", {70, 50}},
      {"over the left edge", {-20, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaceLandmark5 landmarks = scaled_template(crop_size);
    for (int k = 0; k < 5; ++k) {
      landmarks(k, 0) += c.shift.x;
      landmarks(k, 1) += c.shift.y;
    }
    const auto [crop, matrix] = utils::warp_face_by_face_landmark_5(frame, landmarks, kTemplate, crop_size);
    ASSERT_EQ(crop.size(), crop_size) << "case " << c.name;
    int mismatches = 0;
    for (int y = 0; y < crop_size.height; ++y) {
      for (int x = 0; x < crop_size.width; ++x) {
        // Clamping the source coordinate is what edge repetition means. With shift (70, 50), crop
        // pixel (127, 127) asks for frame pixel (197, 177) and gets (159, 119). The shifts are
        // whole pixels, so no interpolation enters and equality can be exact.
        const int frame_x = std::clamp(x + c.shift.x, 0, frame.cols - 1);
        const int frame_y = std::clamp(y + c.shift.y, 0, frame.rows - 1);
        mismatches += crop.at<cv::Vec3b>(y, x) != frame.at<cv::Vec3b>(frame_y, frame_x);
      }
    }
    EXPECT_EQ(mismatches, 0) << "case " << c.name << ", matrix " << matrix;
  }
}

// The warp and the paste run eight-lane vectors where OpenCV reports AVX2, and
// OpenCV's remap or four-lane vectors elsewhere. cv::setUseOptimized(false) hides
// AVX2 from them, so each case runs both.
template <typename Body>
void for_each_vector_width(const Body& body) {
  // The destructor turns optimisation back on even when the assertion below returns early or the
  // body throws; otherwise the rest of the process would keep running with it off.
  struct RestoreOptimized {
    ~RestoreOptimized() { cv::setUseOptimized(true); }
  } restore;
  for (const bool optimized : {true, false}) {
    SCOPED_TRACE(optimized ? "the CPU's widest vectors" : "four-lane vectors");
    cv::setUseOptimized(optimized);
    // Confirms that the flag really hides AVX2. Without this check both passes could take the same
    // path and the narrower one would go untested unnoticed.
    if (!optimized) {
      ASSERT_FALSE(cv::checkHardwareSupport(CV_CPU_AVX2));
    }
    // A fatal assertion inside the body returns from the body alone, so the second width still
    // runs after a failure in the first.
    body();
  }
}

// The parallel warp against warpAffine itself, bit for bit: random similarities
// and shears over frames of many shapes, crops partly or wholly outside, and the
// matrices and layouts that it leaves to warpAffine.
TEST(WarpAffine, GivesWarpAffinesPixelsWithTheEdgeRepeated) {
  cv::RNG rng(20261221);
  struct Case {
    std::string name;
    VisionFrame frame;
    cv::Matx23d matrix;
    cv::Size size;
  };
  std::vector<Case> cases;
  for (int index = 0; index < 300; ++index) {
    const cv::Size frame_size(rng.uniform(1, 400), rng.uniform(1, 300));
    const cv::Size size(rng.uniform(1, 200), rng.uniform(1, 200));
    // Drawing the logarithm uniformly gives shrinking and enlarging fair shares: half the scales
    // fall below about 0.63, the geometric mean of 0.05 and 8. A plain uniform draw would seldom
    // give a small scale.
    const double scale = std::exp(rng.uniform(std::log(0.05), std::log(8.0)));
    const double angle = rng.uniform(0.0, 2 * std::numbers::pi);
    const double shear = rng.uniform(0, 4) == 0 ? rng.uniform(-0.5, 0.5) : 0.0;
    // Rotation times a scaled shear. About one case in four has a shear, and with a shear of 0 the
    // product is a similarity.
    const cv::Matx22d linear = cv::Matx22d(std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)) *
                               cv::Matx22d(scale, shear * scale, 0, scale);
    // The offset reaches one and a half crop sizes either way, which moves many crops partly or
    // entirely off the frame and makes the edge repetition do real work.
    const cv::Vec2d offset(rng.uniform(-1.5, 1.5) * size.width, rng.uniform(-1.5, 1.5) * size.height);
    cases.push_back({cv::format("random %d: frame %dx%d, crop %dx%d, scale %.3f, angle %.3f, shear %.2f", index,
                                frame_size.width, frame_size.height, size.width, size.height, scale, angle, shear),
                     random_frame(frame_size, CV_8UC3, rng),
                     {linear(0, 0), linear(0, 1), offset[0], linear(1, 0), linear(1, 1), offset[1]},
                     size});
  }
  const VisionFrame frame = random_frame({640, 480}, CV_8UC3, rng);
  // The matrices map frame to crop. In "far outside", crop pixel (x, y) comes from frame (x -
  // 5000, y + 5000), so the whole crop repeats the frame's bottom-left pixel. The singular matrix
  // has determinant 1 * 4 - 2 * 2 = 0, so it has no inverse to sample through, yet the result must
  // still agree with warpAffine.
  const std::vector<std::pair<std::string, cv::Matx23d>> special = {
      {"identity", {1, 0, 0, 0, 1, 0}},
      {"sub-pixel shift", {1, 0, -17.3, 0, 1, -33.71}},
      {"mirror", {-1, 0, 100, 0, 1, -10}},
      {"far outside", {1, 0, 5000, 0, 1, -5000}},
      {"huge scale, left to warpAffine", {2e6, 0, -1e8, 0, 2e6, -1e8}},
      {"singular", {1, 2, -10, 2, 4, -20}},
      {"all zero", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [name, matrix] : special) cases.push_back({name, frame, matrix, {112, 112}});
  cases.push_back(
      {"4K frame, 512 crop", random_frame({3840, 2160}, CV_8UC3, rng), {0.9, 0.2, -1500, -0.2, 0.9, -700}, {512, 512}});
  VisionFrame grey(120, 100, CV_8UC1);
  rng.fill(grey, cv::RNG::UNIFORM, 0, 256);
  cases.push_back({"one channel, left to warpAffine", grey, {0.5, 0.1, -3, -0.1, 0.5, 4}, {64, 64}});

  // A view into a larger frame has rows 700 pixels apart but only 600 wide. Code that took the
  // rows as contiguous, or read beyond the view's edge instead of repeating it, would pick up
  // other pixels and differ.
  const VisionFrame larger = random_frame({700, 500}, CV_8UC3, rng);
  cases.push_back(
      {"part of a larger frame", larger(cv::Rect(37, 21, 600, 450)), {0.8, -0.3, 10, 0.3, 0.8, -60}, {128, 128}});

  for_each_vector_width([&] {
    for (const Case& c : cases) {
      // The copy is taken anew for every case so that a warp which writes to its input is caught
      // on the case that does it.
      const VisionFrame before = c.frame.clone();
      VisionFrame expected;
      cv::warpAffine(c.frame, expected, cv::Mat(c.matrix), c.size, cv::INTER_AREA, cv::BORDER_REPLICATE);
      const VisionFrame actual = utils::warp_affine(c.frame, cv::Mat(c.matrix), c.size);
      ASSERT_EQ(actual.size(), c.size) << c.name;
      ASSERT_EQ(actual.type(), c.frame.type()) << c.name;
      cv::Mat differs;
      // Viewing the pixels as one channel makes the comparison per sample, and countNonZero
      // accepts only single-channel arrays.
      cv::compare(actual.reshape(1), expected.reshape(1), differs, cv::CMP_NE);
      EXPECT_EQ(cv::countNonZero(differs), 0) << c.name << ", matrix " << cv::Mat(c.matrix);
      EXPECT_EQ(cv::norm(c.frame, before, cv::NORM_INF), 0) << c.name << ": frame changed";
    }
  });
}

// The box mask before blurring: ones with the given zero rows and columns per side.
Mask box(cv::Size size, int top, int right, int bottom, int left) {
  // Starts from zeros and sets only what remains inside the borders. If opposite borders meet or
  // overlap, as with 64 above and 64 below in a 128-pixel crop, the clamped extent is 0 and the
  // mask stays zero, with no invalid rectangle formed.
  Mask mask(size, CV_32F, cv::Scalar(0.0));
  const int width = std::max(size.width - left - right, 0);
  const int height = std::max(size.height - top - bottom, 0);
  if (width > 0 && height > 0) mask(cv::Rect(left, top, width, height)).setTo(1.0);
  return mask;
}

Mask blurred(const Mask& mask, double sigma) {
  Mask result;
  // The zero kernel size makes OpenCV derive the kernel from sigma. The expected masks must be
  // blurred this way to match to the last bit.
  cv::GaussianBlur(mask, result, cv::Size(0, 0), sigma);
  return result;
}

TEST(CreateStaticBoxMask, ClearsTheEdgesAndBlursAsSet) {
  struct Case {
    std::string name;
    cv::Size crop_size;
    double blur;
    Padding padding;
    Mask expected;
  };
  // For the square blurred crops the numbers follow from the side: 128 * 0.5 * 0.3 = 19.2
  // truncates to a blur_amount of 19, half of it truncated is a blur_area of 9, and a quarter is a
  // sigma of 4.75. Each side then clears the larger of blur_area and its padding percentage,
  // truncated. With no blur at least one pixel is still cleared, which is why a padding of 0
  // appears as 1. Where opposite paddings clear everything, the other two sides no longer matter.
  const std::vector<Case> cases = {
      // blur_amount 19, blur_area 9, sigma 4.75
      {"default 128", {128, 128}, 0.3, {0, 0, 0, 0}, blurred(box({128, 128}, 9, 9, 9, 9), 4.75)},
      // blur_amount 76, blur_area 38, sigma 19
      {"default 512", {512, 512}, 0.3, {0, 0, 0, 0}, blurred(box({512, 512}, 38, 38, 38, 38), 19.0)},
      // 12.8 truncated beats blur_area 9
      {"padding 10", {128, 128}, 0.3, {10, 10, 10, 10}, blurred(box({128, 128}, 12, 12, 12, 12), 4.75)},
      {"no blur keeps a one-pixel frame", {128, 128}, 0.0, {0, 0, 0, 0}, box({128, 128}, 1, 1, 1, 1)},
      {"negative blur is no blur", {128, 128}, -0.3, {0, 0, 0, 0}, box({128, 128}, 1, 1, 1, 1)},
      // top 12.8, right 0, bottom 25.6, left 6.4, each truncated
      {"per-side padding in order", {128, 128}, 0.0, {10, 0, 20, 5}, box({128, 128}, 12, 1, 25, 6)},
      // rows take the height, columns the width
      {"wide crop", {100, 60}, 0.0, {10, 10, 10, 10}, box({100, 60}, 6, 10, 6, 10)},
      // blur_amount trunc(3.75) = 3, blur_area 1, sigma 0.75
      {"small blur", {15, 15}, 0.5, {0, 0, 0, 0}, blurred(box({15, 15}, 1, 1, 1, 1), 0.75)},
      {"opposite paddings of 50 clear everything", {128, 128}, 0.3, {50, 0, 50, 0}, box({128, 128}, 64, 0, 64, 0)},
      {"padding over 100 clears the side", {40, 40}, 0.0, {0, 150, 0, 0}, box({40, 40}, 1, 40, 1, 1)},
      {"negative padding gives blur_area", {128, 128}, 0.3, {-10, 0, 0, 0}, blurred(box({128, 128}, 9, 9, 9, 9), 4.75)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mask mask = utils::create_static_box_mask(c.crop_size, c.blur, c.padding);
    ASSERT_EQ(mask.size(), c.crop_size) << "case " << c.name;
    ASSERT_EQ(mask.type(), CV_32F) << "case " << c.name;
    EXPECT_EQ(cv::norm(mask, c.expected, cv::NORM_INF), 0) << "case " << c.name;
  }
}

// Checks the mask's shape by its properties instead of against a second blur, so an error shared
// with the expected masks elsewhere would still show.
TEST(CreateStaticBoxMask, DefaultMaskIsSoftInsideZeroToOneAndHighestAtTheCentre) {
  const Mask mask = utils::create_static_box_mask({128, 128}, 0.3, {0, 0, 0, 0});
  double lowest = 0;
  double highest = 0;
  cv::minMaxLoc(mask, &lowest, &highest);
  EXPECT_GE(lowest, 0.0);
  EXPECT_LE(highest, 1.0);
  // The centre lies 55 pixels from the first cleared row, more than 11 sigmas, so the blur
  // averages nothing but ones there.
  EXPECT_EQ(mask.at<float>(64, 64), highest) << "the centre holds the maximum";
  EXPECT_NEAR(mask.at<float>(64, 64), 1.0, 1e-6);
  // Rows 0 to 8 are cleared and row 9 is the first row of ones. At such a step the blur gives a
  // half plus half of the kernel's centre weight, about 0.54 for sigma 4.75, hence the bound of
  // 0.6.
  EXPECT_LT(mask.at<float>(9, 64), 0.6) << "the edge of the cleared frame is softened";
  EXPECT_GT(mask.at<float>(8, 64), 0.0) << "the blur reaches into the cleared frame";
  EXPECT_LT(mask.at<float>(0, 0), 0.01) << "the corner stays near zero";
}

// Compares data pointers to tell a shared array from a fresh one. Equal arguments hand out the
// same buffer, so a caller that wrote to a returned mask would change it for later callers as
// well.
TEST(CropMasks, MemoiseTheClippedBoxMaskByValue) {
  pelora::core::CropMasks masks;
  const Mask first = masks.clipped_box_mask({128, 128}, 0.3, {0, 0, 0, 0});
  const Mask again = masks.clipped_box_mask(cv::Size(128, 128), 0.3, Padding{0, 0, 0, 0});
  EXPECT_EQ(again.data, first.data) << "equal arguments return the same array";
  Mask clipped;
  cv::min(cv::max(utils::create_static_box_mask({128, 128}, 0.3, {0, 0, 0, 0}), 0.0), 1.0, clipped);
  EXPECT_EQ(cv::norm(first, clipped, cv::NORM_INF), 0) << "the box mask clipped to 0 ... 1";
  const Mask other_blur = masks.clipped_box_mask({128, 128}, 0.5, {0, 0, 0, 0});
  EXPECT_NE(other_blur.data, first.data) << "another blur is another mask";
  EXPECT_GT(cv::norm(other_blur, first, cv::NORM_INF), 0) << "and its values differ";
  EXPECT_NE(masks.clipped_box_mask({128, 128}, 0.3, {0, 0, 0, 1}).data, first.data) << "padding is in the key";
  EXPECT_NE(masks.clipped_box_mask({128, 127}, 0.3, {0, 0, 0, 0}).data, first.data) << "size is in the key";
  // The first mask is still held here, so its memory cannot be reused by the temporary owner's
  // mask; different addresses therefore do mean different arrays.
  EXPECT_NE(pelora::core::CropMasks().clipped_box_mask({128, 128}, 0.3, {0, 0, 0, 0}).data, first.data)
      << "each owner keeps masks of its own";
  // Both temporaries live until the comparison is done, so the allocator cannot give the second
  // the address of the first.
  EXPECT_NE(utils::create_static_box_mask({128, 128}, 0.3, {0, 0, 0, 0}).data,
            utils::create_static_box_mask({128, 128}, 0.3, {0, 0, 0, 0}).data)
      << "the box mask itself is made afresh";
}

// Infinity is refused as well as NaN. The memoising call is checked separately because it must
// pass the refusal on rather than store or return a mask.
TEST(CreateStaticBoxMask, RejectsABlurThatIsNotANumber) {
  pelora::core::CropMasks masks;
  EXPECT_THROW(utils::create_static_box_mask({128, 128}, std::nan(""), {0, 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(utils::create_static_box_mask({128, 128}, INFINITY, {0, 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(masks.clipped_box_mask({128, 128}, std::nan(""), {0, 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(masks.clipped_box_mask({128, 128}, INFINITY, {0, 0, 0, 0}), std::invalid_argument);
}

// A frame-to-crop matrix, so negative shifts move the pasted crop right and down: translation(-30,
// -20) takes frame point (30, 20) to the crop's origin.
Matrix translation(double x, double y) { return cv::Mat(cv::Matx23d(1, 0, x, 0, 1, y)); }

// Tries both crop types and compares the input with a copy made beforehand, since a result that
// merely shared the frame's memory would also look unchanged.
TEST(PasteBack, AZeroMaskLeavesTheFrameAndTheInputIsNeverTouched) {
  cv::RNG rng(21);
  const VisionFrame frame = random_frame({200, 150}, CV_8UC3, rng);
  const VisionFrame frame_before = frame.clone();
  for (const int crop_type : {CV_8UC3, CV_32FC3}) {
    SCOPED_TRACE(crop_type == CV_8UC3 ? "8-bit crop" : "float crop");
    const VisionFrame crop = random_frame({64, 64}, crop_type, rng);
    const Mask zero_mask(64, 64, CV_32F, cv::Scalar(0.0));
    const VisionFrame result = utils::paste_back(frame, crop, zero_mask, translation(-30, -20));
    ASSERT_EQ(result.size(), frame.size()) << "the frame's size, not the crop's";
    ASSERT_EQ(result.type(), CV_8UC3);
    EXPECT_NE(result.data, frame.data) << "a new frame";
    EXPECT_EQ(cv::norm(result, frame, cv::NORM_INF), 0) << "a zero mask keeps every frame pixel";
    EXPECT_EQ(cv::norm(frame, frame_before, cv::NORM_INF), 0) << "the given frame is unchanged";
  }
}

TEST(PasteBack, AOneMaskShowsTheWarpedCropInsideItsFootprint) {
  cv::RNG rng(22);
  const VisionFrame frame = random_frame({200, 150}, CV_8UC3, rng);
  const VisionFrame frame_before = frame.clone();
  const cv::Size crop_size(64, 48);
  FaceLandmark5 landmarks = scaled_template(crop_size);
  for (int k = 0; k < 5; ++k) {
    landmarks(k, 0) += 70;
    landmarks(k, 1) += 40;
  }
  const auto [crop, matrix] = utils::warp_face_by_face_landmark_5(frame, landmarks, kTemplate, crop_size);
  // Inverting guarantees a visible change: v = 255 - v has no whole-number solution, so every
  // sample in the footprint differs from the frame and a paste that did nothing cannot pass.
  const VisionFrame processed = 255 - crop;
  const Mask ones(crop_size, CV_32F, cv::Scalar(1.0));
  const VisionFrame result = utils::paste_back(frame, processed, ones, matrix);
  const cv::Rect footprint(70, 40, crop_size.width, crop_size.height);
  EXPECT_EQ(cv::norm(result(footprint), processed, cv::NORM_INF), 0) << "inside the footprint, the crop";
  VisionFrame outside = result.clone();
  // Puts the original pixels back inside the footprint, so any difference left in the next
  // comparison lies outside it.
  frame(footprint).copyTo(outside(footprint));
  EXPECT_EQ(cv::norm(outside, frame, cv::NORM_INF), 0) << "outside the footprint, the frame";
  EXPECT_EQ(cv::norm(frame, frame_before, cv::NORM_INF), 0) << "the given frame is unchanged";
}

TEST(PasteBack, BlendsInFloatAndTruncates) {
  struct Case {
    std::string name;
    float mask_value;
    int crop_type;
    double crop_value;
    int frame_value;
    int expected;
  };
  // Each expected value is crop * mask + frame * (1 - mask), truncated. The 102 over 101 case
  // gives 101.5, which tells truncation from rounding to even; 100.5 would become 100 either way.
  // A quarter of 200.9 over 100 is 125.225. Unclipped, the mask of 1.5 would give 10 and the mask
  // of -0.5 would give 130.
  const std::vector<Case> cases = {
      {"half of 101 and 100", 0.5f, CV_8UC3, 101, 100, 100},
      {"half of 102 and 101 (rounding would give 102)", 0.5f, CV_8UC3, 102, 101, 101},
      {"all of a float 200.7", 1.0f, CV_32FC3, 200.7, 100, 200},
      {"quarter of a float 200.9 over 100", 0.25f, CV_32FC3, 200.9, 100, 125},
      {"none of the crop", 0.0f, CV_32FC3, 250.0, 17, 17},
      {"a mask above one is clipped", 1.5f, CV_8UC3, 40, 100, 40},
      {"a mask below zero is clipped", -0.5f, CV_8UC3, 40, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VisionFrame frame(60, 80, CV_8UC3, cv::Scalar::all(c.frame_value));
    const VisionFrame crop(32, 32, c.crop_type, cv::Scalar::all(c.crop_value));
    const Mask mask(32, 32, CV_32F, cv::Scalar(c.mask_value));
    const VisionFrame result = utils::paste_back(frame, crop, mask, translation(-20, -10));
    // Pixels well inside the footprint see the mask's value unchanged by interpolation.
    const VisionFrame inside = result(cv::Rect(22, 12, 28, 28));
    EXPECT_EQ(cv::norm(inside, cv::Mat(inside.size(), CV_8UC3, cv::Scalar::all(c.expected)), cv::NORM_INF), 0)
        << "case " << c.name << ": pixel " << inside.at<cv::Vec3b>(0, 0);
    EXPECT_EQ(result.at<cv::Vec3b>(0, 0), cv::Vec3b::all(c.frame_value)) << "case " << c.name << ": outside";
  }
}

// Each call spoils one argument and keeps the others valid, so the exception can be put down to
// that argument. The cases that use a bare array leave its pixels unset, because its type alone
// must cause the refusal.
TEST(PasteBack, RejectsUnusableInputs) {
  const VisionFrame frame(40, 40, CV_8UC3, cv::Scalar::all(1));
  const VisionFrame crop(16, 16, CV_8UC3, cv::Scalar::all(2));
  const Mask mask(16, 16, CV_32F, cv::Scalar(1.0));
  const Matrix matrix = translation(-4, -4);
  EXPECT_THROW(utils::paste_back(VisionFrame(), crop, mask, matrix), std::invalid_argument) << "empty frame";
  EXPECT_THROW(utils::paste_back(frame, VisionFrame(), mask, matrix), std::invalid_argument) << "empty crop";
  EXPECT_THROW(utils::paste_back(cv::Mat(40, 40, CV_8UC1), crop, mask, matrix), std::invalid_argument)
      << "one-channel frame";
  EXPECT_THROW(utils::paste_back(frame, cv::Mat(16, 16, CV_8UC1), mask, matrix), std::invalid_argument)
      << "one-channel crop";
  EXPECT_THROW(utils::paste_back(frame, cv::Mat(16, 16, CV_16UC3), mask, matrix), std::invalid_argument)
      << "16-bit crop";
  EXPECT_THROW(utils::paste_back(frame, crop, cv::Mat(16, 16, CV_8U), matrix), std::invalid_argument) << "8-bit mask";
  // Accepts any exception type: a missing matrix has to fail, but the kind of error is not part of
  // the contract tested here.
  EXPECT_ANY_THROW(utils::paste_back(frame, crop, mask, Matrix())) << "no matrix";

  // The first region ends at 50 in a 40-pixel frame. The other two regions are valid, and only the
  // destination's size or channel count is wrong.
  const struct {
    const char* name;
    cv::Rect region;
    cv::Mat destination;
  } regions[] = {{"region beyond the frame", {30, 30, 20, 20}, cv::Mat(20, 20, CV_8UC3)},
                 {"destination of another size", {0, 0, 20, 20}, cv::Mat(10, 20, CV_8UC3)},
                 {"one-channel destination", {0, 0, 20, 20}, cv::Mat(20, 20, CV_8UC1)}};
  for (const auto& [name, region, destination] : regions) {
    EXPECT_THROW(utils::paste_back_into(frame, crop, mask, matrix, region, destination), std::invalid_argument) << name;
  }
}

// Random pastes compared with the plain full-frame algorithm, bit for bit.
struct RandomPaste {
  std::string description;
  VisionFrame frame;
  VisionFrame crop;
  Mask mask;
  // Maps frame to crop, the direction that the paste expects.
  Matrix matrix;
};

RandomPaste make_random_paste(cv::RNG& rng, int index) {
  RandomPaste paste;
  const cv::Size frame_size(rng.uniform(24, 260), rng.uniform(24, 200));
  paste.frame = random_frame(frame_size, CV_8UC3, rng);
  // One draw in three picks the sides independently; the others give a square crop.
  const cv::Size crop_size = rng.uniform(0, 3) == 0 ? cv::Size(rng.uniform(8, 90), rng.uniform(8, 90)) : [&] {
    const int side = rng.uniform(8, 90);
    return cv::Size(side, side);
  }();
  const bool float_crop = rng.uniform(0, 2) == 1;
  paste.crop = random_frame(crop_size, float_crop ? CV_32FC3 : CV_8UC3, rng, 0, float_crop ? 255.0 : 256.0);
  // Kind 0 is the box mask, kinds 1 and 2 are random at the crop's size, and kind 3 is random at a
  // size of its own, which makes the paste cope with a mask that does not match the crop.
  const int mask_kind = rng.uniform(0, 4);
  const cv::Size mask_size = mask_kind == 3 ? cv::Size(rng.uniform(4, 100), rng.uniform(4, 100)) : crop_size;
  if (mask_kind == 0) {
    paste.mask = utils::create_static_box_mask(mask_size, 0.3, {0, 0, 0, 0});
  } else {
    // The range goes beyond 0 to 1 on both sides, so about a sixth of the samples fall below and a
    // sixth above, and clipping is tested along with blending.
    paste.mask = random_frame(mask_size, CV_32F, rng, -0.25, 1.25);
  }

  // Crop to frame: the crop's centre lands on a chosen frame point, turned and scaled.
  const double scale = std::exp(rng.uniform(std::log(0.15), std::log(6.0)));
  const double angle = rng.uniform(0.0, 2 * std::numbers::pi);
  const double shear = rng.uniform(0, 4) == 0 ? rng.uniform(-0.5, 0.5) : 0.0;
  // The centre may lie up to 0.4 of the frame's size beyond an edge, from -80 to 280 for a width
  // of 200, so some pastes are cut off or miss the frame.
  const cv::Point2d centre(rng.uniform(-0.4, 1.4) * frame_size.width, rng.uniform(-0.4, 1.4) * frame_size.height);
  const cv::Matx22d linear = cv::Matx22d(std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle)) *
                             cv::Matx22d(scale, shear * scale, 0, scale);
  const cv::Vec2d crop_centre(crop_size.width / 2.0, crop_size.height / 2.0);
  // Solves linear * crop_centre + offset = centre. For a 40x40 crop at scale 2 without a turn and
  // centre (100, 50), the offset is (60, 10), and crop point (20, 20) lands on (100, 50).
  const cv::Vec2d offset = cv::Vec2d(centre.x, centre.y) - linear * crop_centre;
  const cv::Matx23d crop_to_frame(linear(0, 0), linear(0, 1), offset[0], linear(1, 0), linear(1, 1), offset[1]);
  cv::Matx23d frame_to_crop;
  // The placement is chosen from crop to frame, then inverted for the paste. The determinant is
  // the scale squared, at least 0.0225 whatever the shear, so an inverse exists.
  cv::invertAffineTransform(crop_to_frame, frame_to_crop);
  paste.matrix = cv::Mat(frame_to_crop);
  paste.description = cv::format(
      "paste %d: frame %dx%d, %s crop %dx%d, mask %dx%d (%s), scale %.3f, angle %.3f, shear %.2f, centre (%.1f, %.1f)",
      index, frame_size.width, frame_size.height, float_crop ? "float" : "8-bit", crop_size.width, crop_size.height,
      mask_size.width, mask_size.height, mask_kind == 0 ? "box" : "random", scale, angle, shear, centre.x, centre.y);
  return paste;
}

// Checks three ways of pasting against one reference: the whole frame, the region into a separate
// array, and the region in place. A fatal assertion leaves only this helper, so the caller's loop
// goes on to its next paste.
void expect_matches_reference(const RandomPaste& paste) {
  SCOPED_TRACE(paste.description);
  const VisionFrame frame_before = paste.frame.clone();
  const VisionFrame expected = pelora::testing::reference_paste_back(paste.frame, paste.crop, paste.mask, paste.matrix);
  const VisionFrame actual = utils::paste_back(paste.frame, paste.crop, paste.mask, paste.matrix);
  ASSERT_EQ(actual.size(), expected.size()) << paste.description;
  ASSERT_EQ(actual.type(), expected.type()) << paste.description;
  cv::Mat differs;
  cv::compare(actual.reshape(1), expected.reshape(1), differs, cv::CMP_NE);
  EXPECT_EQ(cv::countNonZero(differs), 0) << paste.description << ", matrix " << matrix_text(paste.matrix);
  EXPECT_EQ(cv::norm(paste.frame, frame_before, cv::NORM_INF), 0) << paste.description << ": input changed";

  // Outside the reported region the paste leaves the frame as it was.
  const cv::Rect region = utils::paste_back_region(paste.frame.size(), paste.crop, paste.mask, paste.matrix);
  // The region must already be clipped to the frame, because the views taken with it below would
  // otherwise throw.
  ASSERT_EQ(region & cv::Rect(cv::Point(0, 0), paste.frame.size()), region) << paste.description;
  VisionFrame outside = expected.clone();
  if (!region.empty()) paste.frame(region).copyTo(outside(region));
  EXPECT_EQ(cv::norm(outside, paste.frame, cv::NORM_INF), 0) << paste.description << ": changed outside the region";

  // The region alone, into a separate array and in place into a copy of the frame.
  cv::Mat separate(region.size(), CV_8UC3, cv::Scalar::all(7));
  // Also called when the region is empty, so a paste that misses the frame must be accepted and do
  // nothing.
  utils::paste_back_into(paste.frame, paste.crop, paste.mask, paste.matrix, region, separate);
  if (!region.empty()) {
    EXPECT_EQ(cv::norm(separate, expected(region), cv::NORM_INF), 0) << paste.description << ": region into an array";
  }
  VisionFrame in_place = paste.frame.clone();
  // Here the destination is a view of the very frame being read, so each frame pixel has to be
  // read before its blended value replaces it.
  utils::paste_back_into(in_place, paste.crop, paste.mask, paste.matrix, region, in_place(region));
  EXPECT_EQ(cv::norm(in_place, expected, cv::NORM_INF), 0) << paste.description << ": region in place";
}

TEST(PasteBack, MatchesTheFullFrameAlgorithmOnRandomPastes) {
  for_each_vector_width([] {
    // Seeded inside the body, so both vector widths get the same 400 pastes and a failure in only
    // one of them points to that width's code.
    cv::RNG rng(20240601);
    for (int index = 0; index < 400; ++index) expect_matches_reference(make_random_paste(rng, index));
  });
}

// NaN and infinite crop samples (a model can give them) blend as the plain
// algorithm blends them, also where the mask is 0 and inside vectorised runs.
TEST(PasteBack, NonFiniteCropSamplesBlendAsInTheFullFrameAlgorithm) {
  cv::RNG rng(11);
  VisionFrame crop = random_frame({48, 48}, CV_32FC3, rng, 0, 255);
  // The 60 draws below take these values in turn, 20 of each, though two draws may land on the
  // same sample. Zero times infinity is NaN, so a shortcut that copied the frame wherever the mask
  // is 0 could give other pixels than the full blend.
  const float not_finite[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (int index = 0; index < 60; ++index) {
    crop.at<cv::Vec3f>(rng.uniform(0, 48), rng.uniform(0, 48))[rng.uniform(0, 3)] = not_finite[index % 3];
  }
  const VisionFrame frame = random_frame({200, 160}, CV_8UC3, rng);
  const Mask box_mask = utils::create_static_box_mask({48, 48}, 0.3, {0, 0, 0, 0});
  for_each_vector_width([&] {
    // The first matrix turns the crop slightly and enlarges it about twofold; the second shifts it
    // by a fraction of a pixel, so interpolation spreads a non-finite sample to its neighbours.
    for (const cv::Matx23d& matrix :
         {cv::Matx23d(0.5, 0.1, -20, -0.1, 0.5, -15), cv::Matx23d(1, 0, -60.4, 0, 1, -50.2)}) {
      expect_matches_reference({"non-finite crop samples", frame, crop, box_mask, cv::Mat(matrix)});
    }
  });
}

TEST(PasteBack, MatchesTheFullFrameAlgorithmOnSpecialMatrices) {
  cv::RNG rng(5);
  const VisionFrame frame = random_frame({180, 120}, CV_8UC3, rng);
  const VisionFrame crop = random_frame({40, 40}, CV_32FC3, rng, 0, 255);
  const Mask ones(40, 40, CV_32F, cv::Scalar(1.0));
  const Mask box_mask = utils::create_static_box_mask({40, 40}, 0.3, {0, 0, 0, 0});
  struct Case {
    std::string name;
    cv::Matx23d matrix;
  };
  // The edge cases can be traced by hand. "Tiny footprint" takes frame x 50 to crop 0 and 51 to
  // 40, already outside the 40-pixel crop, so one pixel is covered. "Crop over the whole frame"
  // takes x 0 to 179 to about 1 to 18.9, so no frame pixel falls outside. "Far outside" leaves the
  // frame as it was, and "all zero" sends every frame pixel to the crop's origin.
  const std::vector<Case> cases = {
      {"whole-pixel shift", {1, 0, -17, 0, 1, -33}},
      {"sub-pixel shift", {1, 0, -17.3, 0, 1, -33.71}},
      {"mirror", {-1, 0, 100, 0, 1, -10}},
      {"quarter turn", {0, 1, -5, -1, 0, 90}},
      {"crop over the whole frame", {0.1, 0, 1, 0, 0.1, 2}},
      {"tiny footprint", {40, 0, -2000, 0, 40, -2000}},
      {"far outside", {1, 0, 5000, 0, 1, -5000}},
      {"huge shift", {1, 0, 3e7, 0, 1, 3e7}},
      {"huge scale", {2e6, 0, -1e8, 0, 2e6, -1e8}},
      {"singular", {1, 2, -10, 2, 4, -20}},
      {"all zero", {0, 0, 0, 0, 0, 0}},
  };
  VisionFrame crop_8u;
  // Conversion rounds to whole values, so the 8-bit crop needs its own expected result; the helper
  // computes one from each crop it is given.
  crop.convertTo(crop_8u, CV_8U);
  for_each_vector_width([&] {
    for (const Case& c : cases) {
      for (const Mask& mask : {ones, box_mask}) {
        expect_matches_reference({c.name, frame, crop, mask, cv::Mat(c.matrix)});
        expect_matches_reference({c.name + " (8-bit crop)", frame, crop_8u, mask, cv::Mat(c.matrix)});
      }
    }
  });
}

}  // namespace
