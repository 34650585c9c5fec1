#include <algorithm>
#include <stdexcept>
#include <string>

#include "pelora/element_types.hpp"
#include "pelora/inference.hpp"

namespace pelora {

namespace {

// Fails with std::invalid_argument unless `shape` holds exactly `count` elements.
void check_tensor_shape(std::size_t count, std::span<const std::int64_t> shape) {
  std::int64_t elements = 1;
  for (const auto dim : shape) {
    if (dim < 0) throw std::invalid_argument("make_tensor: negative dimension " + std::to_string(dim));
    elements *= dim;
  }
  if (elements != static_cast<std::int64_t>(count)) {
    throw std::invalid_argument("make_tensor: " + std::to_string(count) + " values for a shape of " +
                                std::to_string(elements) + " elements");
  }
}

}  // namespace

Ort::Value make_tensor_view(std::span<const float> values, std::span<const std::int64_t> shape,
                            ONNXTensorElementDataType element_type) {
  if (element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return make_tensor(values, shape, element_type);
  check_tensor_shape(values.size(), shape);
  static const Ort::MemoryInfo memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The runtime takes a mutable pointer for every tensor but never writes an input.
  return Ort::Value::CreateTensor<float>(memory_info, const_cast<float*>(values.data()), values.size(), shape.data(),
                                         shape.size());
}

Ort::Value make_tensor(std::span<const float> values, std::span<const std::int64_t> shape,
                       ONNXTensorElementDataType element_type) {
  check_tensor_shape(values.size(), shape);
  Ort::AllocatorWithDefaultOptions allocator;
  auto tensor = Ort::Value::CreateTensor(allocator, shape.data(), shape.size(), element_type);
  visit_element_type(element_type, "make_tensor", [&](auto element) {
    using Element = decltype(element);
    if constexpr (kIsFloatingElement<Element>) {
      std::transform(values.begin(), values.end(), tensor.GetTensorMutableData<Element>(),
                     [](float value) { return Element(value); });
    } else {
      throw std::invalid_argument("make_tensor: unsupported element type " + std::to_string(element_type));
    }
  });
  return tensor;
}

std::vector<std::int64_t> tensor_shape(const Ort::Value& tensor) {
  return tensor.GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<float> tensor_to_floats(const Ort::Value& tensor) {
  const auto info = tensor.GetTensorTypeAndShapeInfo();
  const std::size_t count = info.GetElementCount();
  std::vector<float> floats(count);
  visit_element_type(info.GetElementType(), "tensor_to_floats", [&](auto element) {
    using Element = decltype(element);
    if constexpr (kIsFloatingElement<Element>) {
      const Element* data = tensor.GetTensorData<Element>();
      std::transform(data, data + count, floats.begin(), [](Element value) { return static_cast<float>(value); });
    } else {
      throw std::invalid_argument("tensor_to_floats: unsupported element type " +
                                  std::to_string(info.GetElementType()));
    }
  });
  return floats;
}

}  // namespace pelora
