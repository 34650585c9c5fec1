#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

#include "pelora/core/model_io.hpp"
#include "pelora/inference.hpp"

namespace {

// `count` values numbered 0, 1, 2, ...
std::vector<float> numbered(std::size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), 0.0f);
  return values;
}

TEST(FirstCrop, AFloatOutputIsShownWhereItLiesAndKeptWhileAMatrixShowsIt) {
  const std::int64_t shape[] = {2, 3, 4, 5};
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::Value output = Ort::Value::CreateTensor<float>(allocator, shape, 4);
  const std::vector<float> values = numbered(2 * 3 * 4 * 5);
  std::copy(values.begin(), values.end(), output.GetTensorMutableData<float>());
  const float* const buffer = output.GetTensorData<float>();

  cv::Mat kept;
  {
    const cv::Mat crop = pelora::core::first_crop(std::move(output), {5, 4}, "test");
    ASSERT_EQ(crop.dims, 3);
    EXPECT_EQ(crop.size[0], 3);
    EXPECT_EQ(crop.size[1], 4);
    EXPECT_EQ(crop.size[2], 5);
    EXPECT_EQ(crop.ptr<float>(), buffer) << "the tensor's own buffer, not a copy";
    kept = crop;
  }
  // The first matrix and the tensor's handle are gone; the copy still reads the first crop.
  for (int i = 0; i < 3 * 4 * 5; ++i) ASSERT_EQ(kept.ptr<float>()[i], values[i]) << "value " << i;
  kept.create(2, 2, CV_8UC1);
  EXPECT_NE(kept.ptr<std::uint8_t>(), reinterpret_cast<const std::uint8_t*>(buffer)) << "a new matrix of its own";
}

TEST(FirstCrop, AHalfPrecisionOutputIsConvertedIntoAMatrixOfItsOwn) {
  const std::int64_t shape[] = {1, 3, 4, 5};
  const std::vector<float> values = numbered(3 * 4 * 5);
  Ort::Value output = pelora::make_tensor(values, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
  const cv::Mat crop = pelora::core::first_crop(std::move(output), {5, 4}, "test");
  ASSERT_EQ(crop.total(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(crop.ptr<float>()[i], values[i]) << "value " << i;
}

TEST(FirstCrop, AnOutputOfAnotherShapeIsRejectedNamingTheModel) {
  const std::int64_t shape[] = {1, 3, 4, 4};
  Ort::AllocatorWithDefaultOptions allocator;
  try {
    pelora::core::first_crop(Ort::Value::CreateTensor<float>(allocator, shape, 4), {5, 4}, "test model");
    FAIL() << "a 4 x 4 crop was taken for a 4 x 5 one";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("test model"), std::string::npos) << error.what();
  }
}

}  // namespace
