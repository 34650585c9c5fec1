#pragma once

#include <opencv2/core/mat.hpp>
#include <string>

#include "media/image_metadata.hpp"

// The engine takes upright 8-bit BGR frames; image files hold 1, 3 or 4
// channels of 8 or 16 bits, with rows stored as their EXIF orientation says.
// This turns the one into the other and back.
namespace media {

// An image's pixels as decoded from its file, or as they are to be encoded into
// one, with that file's metadata.
struct StoredImage {
  cv::Mat pixels;
  ImageMetadata metadata;
};

// Rows as stored to rows as shown, for an EXIF orientation (1 to 8), and back;
// each is the exact inverse of the other. Orientation 1 gives the image itself.
cv::Mat turn_upright(const cv::Mat& image, int orientation);
cv::Mat turn_to_stored(const cv::Mat& image, int orientation);

// The upright 8-bit BGR frame of a stored image, and the way back into the
// image's layout.
// Throws, naming the image as image_name ("the image '/p/a.png'"), for a layout
// that can't be swapped: channels other than 1, 3 and 4, samples other than 8 or
// 16 bits unsigned.
void require_swappable(const cv::Mat& pixels, const std::string& image_name);

class WorkingFrame {
 public:
  // Throws for a layout that can't be swapped: channels other than 1, 3 and 4,
  // samples other than 8 or 16 bits unsigned.
  explicit WorkingFrame(const StoredImage& image);

  // The frame the engine works on: the stored pixels themselves when they are
  // 8-bit BGR with rows as shown; else a converted copy (16-bit samples v as
  // round(v / 257), grey as three equal channels, alpha left out).
  const cv::Mat& frame() const { return _frame; }

  // A frame the engine made from frame() in the stored image's layout, rows as
  // the file stores them. Where `swapped` equals frame() the stored samples stay
  // exactly as they were; elsewhere its colour is taken (grey as grey, 16-bit as
  // v * 257); the alpha channel stays as it was.
  cv::Mat to_stored(const cv::Mat& swapped) const;

 private:
  cv::Mat _stored;  // as decoded
  bool _decoded_upright;
  int _orientation;
  cv::Mat _frame;
};

}  // namespace media
