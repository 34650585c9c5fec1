#include "pelora/utils.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/memo.hpp"
#include "base/text.hpp"
#include "pelora/affine_warp.hpp"

namespace pelora::utils {

namespace {

// A base-10 integer with optional surrounding white space and a leading sign, and nothing else.
int parse_resolution_piece(const std::string& piece, const std::string& resolution) {
  const std::string number(base::trimmed(piece, base::kWhiteSpace));
  const std::size_t digits_from = !number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0;
  const bool all_digits = number.size() > digits_from && std::all_of(number.begin() + digits_from, number.end(),
                                                                     [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) {
    throw std::invalid_argument("invalid resolution \"" + resolution + "\": \"" + piece + "\" is not an integer");
  }
  errno = 0;
  const long long value = std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw std::invalid_argument("invalid resolution \"" + resolution + "\": \"" + piece + "\" is out of range");
  }
  return static_cast<int>(value);
}

// Floor division for a positive divisor.
std::int64_t floor_divide(std::int64_t dividend, std::int64_t divisor) {
  const std::int64_t quotient = dividend / divisor;
  return quotient * divisor > dividend ? quotient - 1 : quotient;
}

// Rows or columns cleared on one side: a percentage of the side, never fewer than blur_area.
int padding_count(int side, int percent, std::int64_t blur_area) {
  const std::int64_t by_padding =
      static_cast<std::int64_t>(static_cast<double>(static_cast<std::int64_t>(side) * percent) / 100.0);
  return static_cast<int>(std::clamp<std::int64_t>(std::max(blur_area, by_padding), 0, side));
}

Mask build_static_box_mask(cv::Size crop_size, double face_mask_blur, const Padding& face_mask_padding) {
  const double blur_product = crop_size.width * 0.5 * face_mask_blur;
  if (!std::isfinite(blur_product) || std::abs(blur_product) >= 9.2e18) {
    throw std::invalid_argument("face mask blur " + std::to_string(face_mask_blur) + " gives no usable blur amount");
  }
  const auto blur_amount = static_cast<std::int64_t>(blur_product);
  const std::int64_t blur_area = std::max<std::int64_t>(floor_divide(blur_amount, 2), 1);
  const auto [top, right, bottom, left] = face_mask_padding;
  const int height = crop_size.height;
  const int width = crop_size.width;

  Mask box_mask(height, width, CV_32F, cv::Scalar(1.0));
  const int top_rows = padding_count(height, top, blur_area);
  const int bottom_rows = padding_count(height, bottom, blur_area);
  const int left_columns = padding_count(width, left, blur_area);
  const int right_columns = padding_count(width, right, blur_area);
  box_mask.rowRange(0, top_rows).setTo(0.0);
  box_mask.rowRange(height - bottom_rows, height).setTo(0.0);
  box_mask.colRange(0, left_columns).setTo(0.0);
  box_mask.colRange(width - right_columns, width).setTo(0.0);
  if (blur_amount > 0) {
    cv::GaussianBlur(box_mask, box_mask, cv::Size(0, 0), static_cast<double>(blur_amount) * 0.25);
  }
  return box_mask;
}

}  // namespace

Resolution unpack_resolution(const std::string& resolution) {
  std::vector<std::string> pieces{""};
  for (char character : resolution) {
    if (character == 'x') {
      pieces.emplace_back();
    } else {
      pieces.back() += character;
    }
  }
  if (pieces.size() != 2) {
    throw std::invalid_argument("invalid resolution \"" + resolution + "\": expected WIDTHxHEIGHT");
  }
  return {parse_resolution_piece(pieces[0], resolution), parse_resolution_piece(pieces[1], resolution)};
}

namespace {

// cv::resize's bilinear shrink of an 8-bit three-channel frame by a whole number
// k on both axes, on all cores. At such a ratio each destination pixel's source
// position is k * x + (k - 1) / 2 on each axis, so OpenCV's weights are 1 and 0
// for odd k (the pixel itself) and 1/2 and 1/2 for even k, which its fixed point
// sums and rounds to (a + b + c + d + 2) / 4 over the 2 x 2 block (the tests
// compare with cv::resize at every ratio from 2 to 8). OpenCV shares its resize
// out by the destination's area, four threads for 640 x 360, and spends most of
// its time on arithmetic that these weights do not need.
VisionFrame shrink_by_whole_ratio(const VisionFrame& vision_frame, int ratio, cv::Size size) {
  VisionFrame resized(size, CV_8UC3);
  const int first = (ratio - 1) / 2;
  const bool averaged = ratio % 2 == 0;
  cv::parallel_for_(
      cv::Range(0, size.height),
      [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          const std::uint8_t* upper = vision_frame.ptr<std::uint8_t>(ratio * y + first);
          const std::uint8_t* lower = vision_frame.ptr<std::uint8_t>(ratio * y + first + (averaged ? 1 : 0));
          std::uint8_t* out = resized.ptr<std::uint8_t>(y);
          int x = 0;
#if CV_SIMD128
          // A pixel at a time, eight bytes read and written: the row's last two
          // pixels, whose reads or writes could pass its end, are left to the loop
          // below. A write's five extra bytes are the next pixels', written after.
          const int vector_end = size.width - 2;
          if (averaged) {
            const cv::v_uint16x8 rounding = cv::v_setall_u16(2);
            for (; x < vector_end; ++x) {
              const std::size_t at = 3 * (static_cast<std::size_t>(ratio) * x + first);
              const cv::v_uint16x8 columns = cv::v_load_expand(upper + at) + cv::v_load_expand(lower + at);
              const cv::v_uint16x8 block = (columns + cv::v_rotate_right<3>(columns) + rounding) >> 2;
              cv::v_store_low(out + 3 * x, cv::v_pack(block, block));
            }
          } else {
            for (; x < vector_end; ++x) {
              std::memcpy(out + 3 * x, upper + 3 * (static_cast<std::size_t>(ratio) * x + first), 4);
            }
          }
#endif
          for (; x < size.width; ++x) {
            const std::size_t at = 3 * (static_cast<std::size_t>(ratio) * x + first);
            for (int channel = 0; channel < 3; ++channel) {
              out[3 * x + channel] =
                  averaged ? static_cast<std::uint8_t>((upper[at + channel] + upper[at + 3 + channel] +
                                                        lower[at + channel] + lower[at + 3 + channel] + 2) >>
                                                       2)
                           : upper[at + channel];
            }
          }
        }
      },
      size.height / 8.0);
  return resized;
}

}  // namespace

VisionFrame resize_frame_resolution(const VisionFrame& vision_frame, Resolution max_resolution) {
  const int height = vision_frame.rows;
  const int width = vision_frame.cols;
  const int max_width = max_resolution.width;
  const int max_height = max_resolution.height;
  if (height > max_height || width > max_width) {
    const double scale = std::min(static_cast<double>(max_height) / height, static_cast<double>(max_width) / width);
    const auto new_width = static_cast<int>(width * scale);
    const auto new_height = static_cast<int>(height * scale);
    const int ratio = new_width > 0 ? width / new_width : 0;
    if (vision_frame.type() == CV_8UC3 && ratio >= 2 && width == ratio * new_width && height == ratio * new_height) {
      return shrink_by_whole_ratio(vision_frame, ratio, cv::Size(new_width, new_height));
    }
    VisionFrame resized;
    cv::resize(vision_frame, resized, cv::Size(new_width, new_height));
    return resized;
  }
  return vision_frame;
}

std::shared_ptr<const Anchors> create_static_anchors(int feature_stride, int anchor_total, int stride_height,
                                                     int stride_width) {
  auto anchors = std::make_shared<Anchors>();
  if (stride_height > 0 && stride_width > 0 && anchor_total > 0) {
    anchors->reserve(static_cast<std::size_t>(stride_height) * stride_width * anchor_total);
  }
  for (std::int64_t row = 0; row < stride_height; ++row) {
    for (std::int64_t column = 0; column < stride_width; ++column) {
      for (int anchor = 0; anchor < anchor_total; ++anchor) {
        anchors->push_back({column * feature_stride, row * feature_stride});
      }
    }
  }
  return anchors;
}

std::shared_ptr<const Anchors> StaticAnchors::get(int feature_stride, int anchor_total, int stride_height,
                                                  int stride_width) {
  return _tables.get_or_compute(std::tuple{feature_stride, anchor_total, stride_height, stride_width}, [&] {
    return create_static_anchors(feature_stride, anchor_total, stride_height, stride_width);
  });
}

std::vector<BoundingBox> distance_to_bounding_box(const Anchors& points, std::span<const float> distance) {
  if (distance.size() != points.size() * 4) {
    throw std::invalid_argument("distance_to_bounding_box: " + std::to_string(points.size()) + " points need " +
                                std::to_string(points.size() * 4) + " distances, got " +
                                std::to_string(distance.size()));
  }
  std::vector<BoundingBox> bounding_boxes(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto px = static_cast<double>(points[i][0]);
    const auto py = static_cast<double>(points[i][1]);
    const float* d = distance.data() + 4 * i;
    // x1 = px - left, y1 = py - top, x2 = px + right, y2 = py + bottom
    bounding_boxes[i] = BoundingBox(px - d[0], py - d[1], px + d[2], py + d[3]);
  }
  return bounding_boxes;
}

std::vector<FaceLandmark5> distance_to_face_landmark_5(const Anchors& points, std::span<const float> distance) {
  if (distance.size() != points.size() * 10) {
    throw std::invalid_argument("distance_to_face_landmark_5: " + std::to_string(points.size()) + " points need " +
                                std::to_string(points.size() * 10) + " distances, got " +
                                std::to_string(distance.size()));
  }
  std::vector<FaceLandmark5> face_landmarks(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto px = static_cast<double>(points[i][0]);
    const auto py = static_cast<double>(points[i][1]);
    const float* d = distance.data() + 10 * i;
    // x_k = px + d[2k], y_k = py + d[2k + 1]
    for (int k = 0; k < 5; ++k) {
      face_landmarks[i](k, 0) = px + d[2 * k];
      face_landmarks[i](k, 1) = py + d[2 * k + 1];
    }
  }
  return face_landmarks;
}

BoundingBox normalize_bounding_box(const BoundingBox& bounding_box) {
  const auto [x1, x2] = std::minmax(bounding_box[0], bounding_box[2]);
  const auto [y1, y2] = std::minmax(bounding_box[1], bounding_box[3]);
  return BoundingBox(x1, y1, x2, y2);
}

std::vector<int> apply_nms(const std::vector<BoundingBox>& bounding_boxes, const std::vector<float>& face_scores,
                           double score_threshold, double nms_threshold) {
  std::vector<cv::Rect2d> rectangles;
  rectangles.reserve(bounding_boxes.size());
  for (const BoundingBox& box : bounding_boxes) {
    rectangles.emplace_back(box[0], box[1], box[2] - box[0], box[3] - box[1]);
  }
  std::vector<int> keep_indices;
  cv::dnn::NMSBoxes(rectangles, face_scores, static_cast<float>(score_threshold), static_cast<float>(nms_threshold),
                    keep_indices);
  return keep_indices;
}

Matrix estimate_matrix_by_face_landmark_5(const FaceLandmark5& face_landmark_5, const FaceWarpTemplate& warp_template,
                                          cv::Size crop_size) {
  cv::Matx<double, 5, 2> normed_warp_template;
  for (int k = 0; k < 5; ++k) {
    normed_warp_template(k, 0) = warp_template(k, 0) * crop_size.width;
    normed_warp_template(k, 1) = warp_template(k, 1) * crop_size.height;
  }
  return cv::estimateAffinePartial2D(cv::Mat(face_landmark_5), cv::Mat(normed_warp_template), cv::noArray(), cv::RANSAC,
                                     100);
}

std::pair<VisionFrame, Matrix> warp_face_by_face_landmark_5(const VisionFrame& temp_vision_frame,
                                                            const FaceLandmark5& face_landmark_5,
                                                            const FaceWarpTemplate& warp_template, cv::Size crop_size) {
  Matrix affine_matrix = estimate_matrix_by_face_landmark_5(face_landmark_5, warp_template, crop_size);
  // The crop of cv::warpAffine with INTER_AREA, which it runs as INTER_LINEAR, and BORDER_REPLICATE.
  return {warp_affine(temp_vision_frame, affine_matrix, crop_size), affine_matrix};
}

Mask create_static_box_mask(cv::Size crop_size, double face_mask_blur, const Padding& face_mask_padding) {
  if (std::isnan(face_mask_blur)) throw std::invalid_argument("face mask blur is not a number");
  return build_static_box_mask(crop_size, face_mask_blur, face_mask_padding);
}

VisionFrame copy_frame(const VisionFrame& vision_frame) {
  VisionFrame copy(vision_frame.size(), vision_frame.type());
  constexpr int kBandRows = 64;
  cv::parallel_for_(cv::Range(0, (vision_frame.rows + kBandRows - 1) / kBandRows), [&](const cv::Range& bands) {
    const int top = bands.start * kBandRows;
    const int bottom = std::min(bands.end * kBandRows, vision_frame.rows);
    vision_frame.rowRange(top, bottom).copyTo(copy.rowRange(top, bottom));
  });
  return copy;
}

}  // namespace pelora::utils
