// The tensor element types that the engine reads and writes, in one dispatch:
// ONNX Runtime numbers them as ONNX's TensorProto does.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace pelora {

// visitor(Element{}) for the C++ type of an element type; `what` names the caller
// in the failure for any other type (std::invalid_argument).
template <typename Visitor>
decltype(auto) visit_element_type(int element_type, const char* what, Visitor&& visitor) {
  switch (element_type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return visitor(float{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return visitor(Ort::Float16_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return visitor(Ort::BFloat16_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return visitor(double{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return visitor(std::int8_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return visitor(std::uint8_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return visitor(std::int16_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return visitor(std::uint16_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return visitor(std::int32_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return visitor(std::uint32_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return visitor(std::int64_t{});
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return visitor(std::uint64_t{});
    default:
      throw std::invalid_argument(std::string(what) + ": unsupported element type " + std::to_string(element_type));
  }
}

// The floating-point types a model's float inputs may be declared as.
template <typename Element>
constexpr bool kIsFloatingElement =
    std::is_same_v<Element, float> || std::is_same_v<Element, Ort::Float16_t> || std::is_same_v<Element, double>;

}  // namespace pelora
