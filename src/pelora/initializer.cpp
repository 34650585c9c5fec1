#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <onnx/onnx_pb.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "base/platform.hpp"
#include "pelora/element_types.hpp"
#include "pelora/inference.hpp"
#include "pelora/runtime.hpp"

namespace pelora {

namespace {

std::size_t element_size(int element_type) {
  return visit_element_type(element_type, "ModelArray", [](auto element) { return sizeof element; });
}

template <typename Stored, typename Field>
void store_elements(const Field& field, std::size_t size, std::vector<std::byte>& data) {
  data.resize(static_cast<std::size_t>(field.size()) * size);
  for (int i = 0; i < field.size(); ++i) {
    const auto value = static_cast<Stored>(field.Get(i));
    std::memcpy(data.data() + static_cast<std::size_t>(i) * size, &value, size);
  }
}

// The elements of a tensor kept in its typed field, as little-endian bytes.
std::vector<std::byte> typed_field_bytes(const onnx::TensorProto& tensor, std::size_t size) {
  std::vector<std::byte> data;
  switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT:
      store_elements<float>(tensor.float_data(), size, data);
      break;
    case onnx::TensorProto::DOUBLE:
      store_elements<double>(tensor.double_data(), size, data);
      break;
    case onnx::TensorProto::INT64:
      store_elements<std::int64_t>(tensor.int64_data(), size, data);
      break;
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::UINT64:
      store_elements<std::uint64_t>(tensor.uint64_data(), size, data);
      break;
    default:
      // The narrower types, float16 and bfloat16 keep their bits in the low part of int32_data.
      store_elements<std::int32_t>(tensor.int32_data(), size, data);
      break;
  }
  return data;
}

std::vector<std::byte> external_bytes(const onnx::TensorProto& tensor, const std::filesystem::path& folder) {
  std::string location;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
  for (const auto& entry : tensor.external_data()) {
    if (entry.key() == "location") location = entry.value();
    if (entry.key() == "offset") offset = std::stoull(entry.value());
    if (entry.key() == "length") length = std::stoull(entry.value());
  }
  const std::filesystem::path relative = base::path_from_utf8(location);
  if (location.empty() || relative.is_absolute()) {
    throw std::invalid_argument("tensor " + tensor.name() + " has no valid external data location '" + location + "'");
  }
  const auto path = folder / relative;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) throw std::runtime_error("cannot open external data file " + base::utf8_of(path));
  const auto file_size = static_cast<std::uint64_t>(file.tellg());
  if (offset > file_size || (length && *length > file_size - offset)) {
    throw std::runtime_error("external data of tensor " + tensor.name() + " lies beyond the end of " +
                             base::utf8_of(path));
  }
  std::vector<std::byte> data(length.value_or(file_size - offset));
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    throw std::runtime_error("cannot read external data file " + base::utf8_of(path));
  }
  return data;
}

ModelArray decode_tensor(const onnx::TensorProto& tensor, const std::filesystem::path& folder) {
  ModelArray array;
  array.element_type = tensor.data_type();
  array.shape.assign(tensor.dims().begin(), tensor.dims().end());
  const std::size_t size = element_size(array.element_type);
  if (tensor.data_location() == onnx::TensorProto::EXTERNAL) {
    array.data = external_bytes(tensor, folder);
  } else if (tensor.has_raw_data()) {
    const auto& raw = tensor.raw_data();
    array.data.resize(raw.size());
    std::memcpy(array.data.data(), raw.data(), raw.size());
  } else {
    array.data = typed_field_bytes(tensor, size);
  }
  if (array.data.size() != array.element_count() * size) {
    throw std::runtime_error("tensor " + tensor.name() + " holds " + std::to_string(array.data.size()) +
                             " bytes, its shape needs " + std::to_string(array.element_count() * size));
  }
  return array;
}

}  // namespace

std::size_t ModelArray::element_count() const {
  std::size_t count = 1;
  for (const auto dim : shape) count *= static_cast<std::size_t>(dim);
  return count;
}

std::vector<float> ModelArray::to_floats() const {
  std::vector<float> floats(element_count());
  visit_element_type(element_type, "ModelArray", [&](auto element) {
    using Element = decltype(element);
    for (std::size_t i = 0; i < floats.size(); ++i) {
      Element value;
      std::memcpy(&value, data.data() + i * sizeof(Element), sizeof(Element));
      floats[i] = static_cast<float>(value);
    }
  });
  return floats;
}

std::shared_ptr<const ModelArray> load_last_initializer(const std::string& model_path) {
  runtime::check_model_file(model_path);
  std::ifstream file(base::path_from_utf8(model_path), std::ios::binary);
  if (!file) throw std::runtime_error("model file '" + model_path + "' cannot be read");
  google::protobuf::io::IstreamInputStream stream(&file);
  google::protobuf::io::CodedInputStream input(&stream);
  // Models of several hundred MB exceed protobuf's default message size limit.
  input.SetTotalBytesLimit(INT_MAX);
  onnx::ModelProto model;
  if (!model.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    throw std::runtime_error("model file '" + model_path + "' is not a valid ONNX model (protobuf parsing failed)");
  }
  const auto& initializers = model.graph().initializer();
  if (initializers.empty()) throw std::runtime_error("model file '" + model_path + "' has no initializers");
  const auto folder = base::path_from_utf8(model_path).parent_path();
  return std::make_shared<const ModelArray>(decode_tensor(initializers[initializers.size() - 1], folder));
}

}  // namespace pelora
