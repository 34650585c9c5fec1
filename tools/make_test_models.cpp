// Writes small ONNX models with the tensor interfaces of the four face models
// (names, element types, shapes, input order) and the external-data model used
// by the load_last_initializer tests; with --heavy, the compute-heavy variants of the face
// models instead. What each model computes is described in test_models.hpp.
//
// Usage: make_test_models [--heavy] <output folder>

#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "test_models.hpp"

namespace {

namespace fs = std::filesystem;
using namespace test_models;

constexpr std::int64_t kIrVersion = 8;
constexpr std::int64_t kOpsetVersion = 13;

using Dim = std::variant<std::int64_t, std::string>;

// Rounds to the nearest float16, ties to even, subnormals included.
std::uint16_t to_float16_bits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xffu) - 127 + 15;
  const std::uint32_t mantissa = bits & 0x7fffffu;
  if (exponent >= 31) throw std::out_of_range("value outside the float16 range");
  const auto rounded = [](std::uint32_t significand, int shift) {
    if (shift > 24) return std::uint32_t{0};
    std::uint32_t kept = significand >> shift;
    const std::uint32_t rest = significand & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (kept & 1u))) ++kept;
    return kept;  // a carry moves into the exponent, which is the right encoding
  };
  if (exponent <= 0) return static_cast<std::uint16_t>(sign | rounded(mantissa | 0x800000u, 14 - exponent));
  return static_cast<std::uint16_t>(sign | ((static_cast<std::uint32_t>(exponent) << 10) + rounded(mantissa, 13)));
}

// Builds one graph; node and value names are generated where the caller does not care.
class GraphBuilder {
 public:
  explicit GraphBuilder(onnx::ModelProto& model) : graph_(*model.mutable_graph()) {}

  void input(const std::string& name, int element_type, const std::vector<Dim>& dims) {
    describe(*graph_.add_input(), name, element_type, dims);
  }
  void output(const std::string& name, int element_type, const std::vector<Dim>& dims) {
    describe(*graph_.add_output(), name, element_type, dims);
  }

  std::string floats(const std::vector<std::int64_t>& dims, const std::vector<float>& values,
                     const std::string& name = {}) {
    auto& tensor = add_initializer(name, onnx::TensorProto::FLOAT, dims);
    tensor.set_raw_data(values.data(), values.size() * sizeof(float));
    return tensor.name();
  }
  std::string scalar(float value) { return floats({}, {value}); }

  std::string float16s(const std::vector<std::int64_t>& dims, const std::vector<float>& values,
                       const std::string& name) {
    auto& tensor = add_initializer(name, onnx::TensorProto::FLOAT16, dims);
    std::vector<std::uint16_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bits[i] = to_float16_bits(values[i]);
    tensor.set_raw_data(bits.data(), bits.size() * sizeof(std::uint16_t));
    return tensor.name();
  }

  std::string int64s(const std::vector<std::int64_t>& values) {
    auto& tensor = add_initializer({}, onnx::TensorProto::INT64, {static_cast<std::int64_t>(values.size())});
    tensor.set_raw_data(values.data(), values.size() * sizeof(std::int64_t));
    return tensor.name();
  }

  // Adds a node with one output and returns the output's name (`output` if given).
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output = {}) {
    auto& node = *graph_.add_node();
    node.set_op_type(op);
    node.set_name(op + "_" + std::to_string(graph_.node_size()));
    for (const auto& input : inputs) node.add_input(input);
    node.add_output(output.empty() ? fresh_name(op) : output);
    return node;
  }
  std::string apply(const std::string& op, const std::vector<std::string>& inputs, const std::string& output = {}) {
    return node(op, inputs, output).output(0);
  }

  static void ints(onnx::NodeProto& node, const std::string& name, const std::vector<std::int64_t>& values) {
    auto& attribute = *node.add_attribute();
    attribute.set_name(name);
    attribute.set_type(onnx::AttributeProto::INTS);
    for (auto value : values) attribute.add_ints(value);
  }
  static void integer(onnx::NodeProto& node, const std::string& name, std::int64_t value) {
    auto& attribute = *node.add_attribute();
    attribute.set_name(name);
    attribute.set_type(onnx::AttributeProto::INT);
    attribute.set_i(value);
  }

  std::string conv(const std::string& input, const std::string& weights, const std::vector<std::int64_t>& strides,
                   const std::vector<std::int64_t>& pads, const std::string& bias = {}) {
    std::vector<std::string> inputs = {input, weights};
    if (!bias.empty()) inputs.push_back(bias);
    auto& conv = node("Conv", inputs);
    ints(conv, "strides", strides);
    ints(conv, "pads", pads);
    return conv.output(0);
  }

  // Moves an initializer to the end of the graph's list.
  void move_to_end(const std::string& name) {
    auto& initializers = *graph_.mutable_initializer();
    for (int i = 0; i + 1 < initializers.size(); ++i) {
      if (initializers[i].name() == name) initializers.SwapElements(i, i + 1);
    }
  }

  // Channels [first, last) of an N x C x H x W tensor.
  std::string channels(const std::string& input, std::int64_t first, std::int64_t last) {
    return apply("Slice", {input, int64s({first}), int64s({last}), int64s({1})});
  }

 private:
  onnx::TensorProto& add_initializer(const std::string& name, int element_type, const std::vector<std::int64_t>& dims) {
    auto& tensor = *graph_.add_initializer();
    tensor.set_name(name.empty() ? fresh_name("const") : name);
    tensor.set_data_type(element_type);
    for (auto dim : dims) tensor.add_dims(dim);
    return tensor;
  }

  static void describe(onnx::ValueInfoProto& value, const std::string& name, int element_type,
                       const std::vector<Dim>& dims) {
    value.set_name(name);
    auto& tensor = *value.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(element_type);
    auto& shape = *tensor.mutable_shape();
    for (const auto& dim : dims) {
      auto& entry = *shape.add_dim();
      if (std::holds_alternative<std::int64_t>(dim)) {
        entry.set_dim_value(std::get<std::int64_t>(dim));
      } else {
        entry.set_dim_param(std::get<std::string>(dim));
      }
    }
  }

  std::string fresh_name(const std::string& stem) { return stem + "_" + std::to_string(++counter_); }

  onnx::GraphProto& graph_;
  int counter_ = 0;
};

onnx::ModelProto new_model(const std::string& graph_name) {
  onnx::ModelProto model;
  model.set_ir_version(kIrVersion);
  model.set_producer_name("lumaris make_test_models");
  auto& opset = *model.add_opset_import();
  opset.set_domain("");
  opset.set_version(kOpsetVersion);
  model.mutable_graph()->set_name(graph_name);
  return model;
}

// Writes through a temporary file so that a failed run leaves no partial file behind.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::path temporary = path;
  temporary += ".partial";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !file.flush()) {
      file.close();
      fs::remove(temporary);
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  fs::rename(temporary, path);
}

void write_model(const onnx::ModelProto& model, const fs::path& path) {
  std::string bytes;
  if (!model.SerializeToString(&bytes)) throw std::runtime_error("cannot serialise " + path.string());
  write_file(path, bytes);
}

// A convolution stack on `input` (an N x channels x H x W image tensor) whose
// result becomes a zero: the stack's mean m, then 0 * sigmoid(m), which is +0 for
// every finite m. Adding it to a value that is not -0 keeps the value's bits, so
// the model's outputs stay those of its light graph, and the runtime cannot fold
// the work away because the product has a computed factor.
std::string heavy_zero(GraphBuilder& graph, std::string input, std::int64_t channels,
                       std::span<const ConvStage> stages) {
  std::uint32_t seed = kHeavySeed;
  const auto convolution = [&](std::int64_t outputs, std::int64_t stride) {
    // He initialisation keeps the activations near unit scale through the ReLUs.
    const std::int64_t fan_in = channels * 9;
    const auto bound = static_cast<float>(std::sqrt(6.0 / static_cast<double>(fan_in)));
    const auto weights = graph.floats({outputs, channels, 3, 3},
                                      pseudo_random_values(seed++, static_cast<std::size_t>(outputs * fan_in), bound));
    const auto bias = graph.floats({outputs}, pseudo_random_values(seed++, static_cast<std::size_t>(outputs), 0.1f));
    input = graph.apply("Relu", {graph.conv(input, weights, {stride, stride}, {1, 1, 1, 1}, bias)});
    channels = outputs;
  };
  for (const auto& stage : stages) {
    convolution(stage.channels, stage.stride);
    for (int i = 0; i < stage.repeats; ++i) convolution(stage.channels, 1);
  }
  auto& mean = graph.node("ReduceMean", {input});
  GraphBuilder::integer(mean, "keepdims", 0);
  return graph.apply("Mul", {graph.apply("Sigmoid", {mean.output(0)}), graph.scalar(0.0f)});
}

// The node that gives the graph output `output`; in a heavy model (a `zero` is
// given) its result has the heavy zero added first.
void output_node(GraphBuilder& graph, const std::string& op, const std::vector<std::string>& inputs,
                 const std::string& output, const std::string& zero) {
  if (zero.empty()) {
    graph.apply(op, inputs, output);
  } else {
    graph.apply("Add", {graph.apply(op, inputs), zero}, output);
  }
}

void report(const char* file, double multiply_accumulates, const char* size) {
  std::printf("%s: %.2f GFLOPs of convolution at %s\n", file, 2e-9 * multiply_accumulates, size);
}

// An N x C x h x w map as N*h*w*2 rows of C values, each position's row twice
// (two anchors), the second scaled by `second_factor`.
std::string anchor_rows(GraphBuilder& graph, const std::string& map, std::int64_t columns, const std::string& output,
                        float second_factor = 1.0f) {
  auto& transpose = graph.node("Transpose", {map});
  GraphBuilder::ints(transpose, "perm", {0, 2, 3, 1});
  const auto first = graph.apply("Unsqueeze", {transpose.output(0), graph.int64s({3})});
  const auto second = second_factor == 1.0f ? first : graph.apply("Mul", {first, graph.scalar(second_factor)});
  auto& pair = graph.node("Concat", {first, second});
  GraphBuilder::integer(pair, "axis", 3);
  return graph.apply("Reshape", {pair.output(0), graph.int64s({-1, columns})}, output);
}

void write_detector(const fs::path& folder, bool heavy) {
  auto model = new_model("test_scrfd");
  GraphBuilder graph(model);
  graph.input("input", onnx::TensorProto::FLOAT, {1, 3, "height", "width"});

  // Brightness v/255 of each pixel: the input holds (v - 127.5) / 128 per channel.
  // It is at least about 0.002, never -0, so the heavy zero leaves it exact.
  auto& mean = graph.node("ReduceMean", {"input"});
  GraphBuilder::ints(mean, "axes", {1});
  auto brightness =
      graph.apply("Add", {graph.apply("Mul", {mean.output(0), graph.scalar(128.0f / 255.0f)}), graph.scalar(0.5f)});
  if (heavy) brightness = graph.apply("Add", {brightness, heavy_zero(graph, "input", 3, kHeavyDetectorStages)});

  std::vector<std::string> scores, boxes, landmarks;
  for (const int stride_int : kFeatureStrides) {
    const std::int64_t s = stride_int;
    const std::int64_t window = kWindowStrides * s;
    const std::int64_t outer = 2 * window;
    const auto k = static_cast<std::size_t>(window);

    // Separable window sums centred on each anchor point (col*s, row*s): the
    // mass, and its first moments in x and y relative to the point.
    std::vector<float> ones(k, 1.0f), offsets(k);
    for (std::size_t j = 0; j < k; ++j) offsets[j] = static_cast<float>(j) - window / 2.0f + 0.5f;
    std::vector<float> horizontal(ones);
    horizontal.insert(horizontal.end(), offsets.begin(), offsets.end());
    const auto rows =
        graph.conv(brightness, graph.floats({2, 1, 1, window}, horizontal), {1, s}, {0, window / 2, 0, window / 2 - s});
    // Vertical pass: mass = ones*ones, mx = ones over the x moments, my = y offsets over the mass.
    std::vector<float> vertical(3 * 2 * k, 0.0f);
    for (std::size_t j = 0; j < k; ++j) {
      vertical[0 * 2 * k + 0 * k + j] = 1.0f;
      vertical[1 * 2 * k + 1 * k + j] = 1.0f;
      vertical[2 * 2 * k + 0 * k + j] = offsets[j];
    }
    const auto moments =
        graph.conv(rows, graph.floats({3, 2, window, 1}, vertical), {s, 1}, {window / 2, 0, window / 2 - s, 0});
    const auto mass = graph.channels(moments, 0, 1);
    const auto offset =
        graph.apply("Div", {graph.channels(moments, 1, 3), graph.apply("Add", {mass, graph.scalar(1e-3f)})});
    const auto side = graph.apply("Sqrt", {mass});

    // Mass of the square of side 2 * window around the point, for the ring.
    const auto outer_rows = graph.conv(brightness, graph.floats({1, 1, 1, outer}, std::vector<float>(outer, 1.0f)),
                                       {1, s}, {0, outer / 2, 0, outer / 2 - s});
    const auto outer_mass = graph.conv(outer_rows, graph.floats({1, 1, outer, 1}, std::vector<float>(outer, 1.0f)),
                                       {s, 1}, {outer / 2, 0, outer / 2 - s, 0});

    // Box and landmark distances in stride units, linear in (ox, oy, L).
    auto& geometry = graph.node("Concat", {offset, side});
    GraphBuilder::integer(geometry, "axis", 1);
    const float inv = 1.0f / static_cast<float>(s);
    const std::vector<float> box_weights = {-inv, 0, 0.5f * inv, 0, -inv, 0.5f * inv,
                                            inv,  0, 0.5f * inv, 0, inv,  0.5f * inv};
    std::vector<float> landmark_weights;
    for (const auto& [u, v] : kMarkLandmarks) {
      landmark_weights.insert(landmark_weights.end(), {inv, 0, static_cast<float>(u - 0.5) * inv});
      landmark_weights.insert(landmark_weights.end(), {0, inv, static_cast<float>(v - 0.5) * inv});
    }
    const auto box_map = graph.conv(geometry.output(0), graph.floats({4, 3, 1, 1}, box_weights), {1, 1}, {0, 0, 0, 0});
    const auto landmark_map =
        graph.conv(geometry.output(0), graph.floats({10, 3, 1, 1}, landmark_weights), {1, 1}, {0, 0, 0, 0});

    // Score: how well the window's fill matches a mark of side 3s, minus the
    // light in the surrounding ring and the centroid's distance from the point.
    const float area = static_cast<float>(window * window);
    const float ring_area = static_cast<float>(outer * outer) - area;
    const auto fill_error =
        graph.apply("Sub", {graph.apply("Mul", {mass, graph.scalar(1.0f / area)}), graph.scalar(kPreferredFill)});
    auto& offset_squared = graph.node("ReduceSumSquare", {offset});
    GraphBuilder::ints(offset_squared, "axes", {1});
    auto& terms = graph.node(
        "Concat", {graph.apply("Mul", {fill_error, fill_error}), mass, outer_mass, offset_squared.output(0)});
    GraphBuilder::integer(terms, "axis", 1);
    const std::vector<float> score_weights = {-kFillWeight, kRingWeight / ring_area, -kRingWeight / ring_area,
                                              -kOffsetWeight * inv * inv};
    const auto logit = graph.conv(terms.output(0), graph.floats({1, 4, 1, 1}, score_weights), {1, 1}, {0, 0, 0, 0},
                                  graph.floats({1}, {kScoreBias}));
    const auto score_map = graph.apply("Sigmoid", {logit});

    const auto suffix = std::to_string(s);
    scores.push_back(anchor_rows(graph, score_map, 1, "score_" + suffix, kSecondAnchorFactor));
    boxes.push_back(anchor_rows(graph, box_map, 4, "bbox_" + suffix));
    landmarks.push_back(anchor_rows(graph, landmark_map, 10, "kps_" + suffix));
  }
  for (const auto& [names, columns] : {std::pair{scores, 1}, std::pair{boxes, 4}, std::pair{landmarks, 10}}) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      graph.output(names[i], onnx::TensorProto::FLOAT,
                   {"anchors_" + std::to_string(kFeatureStrides[i]), std::int64_t{columns}});
    }
  }
  write_model(model, folder / kDetectorFile);
  if (heavy) report(kDetectorFile, multiply_accumulates(kHeavyDetectorStages, 3, 640, 640), "640x640");
}

void write_embedder(const fs::path& folder, bool heavy) {
  auto model = new_model("test_arcface");
  GraphBuilder graph(model);
  graph.input("input", onnx::TensorProto::FLOAT, {1, 3, kEmbedderSize, kEmbedderSize});
  const auto zero = heavy ? heavy_zero(graph, "input", 3, kHeavyEmbedderStages) : std::string();

  auto& pool = graph.node("AveragePool", {"input"});
  GraphBuilder::ints(pool, "kernel_shape", {kEmbedderPool, kEmbedderPool});
  GraphBuilder::ints(pool, "strides", {kEmbedderPool, kEmbedderPool});
  const std::int64_t grid = kEmbedderSize / kEmbedderPool;
  const std::int64_t features = 3 * grid * grid;
  const auto flat = graph.apply("Reshape", {pool.output(0), graph.int64s({1, features})});
  auto& mean = graph.node("ReduceMean", {flat});
  GraphBuilder::ints(mean, "axes", {1});
  const auto centred = graph.apply("Sub", {flat, mean.output(0)});
  const auto weights =
      graph.floats({features, kEmbeddingLength},
                   pseudo_random_values(kEmbedderSeed, static_cast<std::size_t>(features) * kEmbeddingLength, 1.0f));
  const auto bias =
      graph.floats({kEmbeddingLength}, pseudo_random_values(kEmbedderSeed + 1, kEmbeddingLength, kEmbedderBias));
  output_node(graph, "Add", {graph.apply("MatMul", {centred, weights}), bias}, "embedding", zero);
  graph.output("embedding", onnx::TensorProto::FLOAT, {1, kEmbeddingLength});
  write_model(model, folder / kEmbedderFile);
  if (heavy)
    report(kEmbedderFile, multiply_accumulates(kHeavyEmbedderStages, 3, kEmbedderSize, kEmbedderSize), "112x112");
}

void write_swapper(const fs::path& folder, bool heavy, bool source_first, const char* file_name) {
  auto model = new_model("test_inswapper");
  GraphBuilder graph(model);
  const auto declare_target = [&] {
    graph.input("target", onnx::TensorProto::FLOAT, {1, 3, kSwapperSize, kSwapperSize});
  };
  const auto declare_source = [&] { graph.input("source", onnx::TensorProto::FLOAT, {1, kEmbeddingLength}); };
  if (source_first) {
    declare_source();
    declare_target();
  } else {
    declare_target();
    declare_source();
  }

  const auto zero = heavy ? heavy_zero(graph, "target", 3, kHeavySwapperStages) : std::string();
  const auto style =
      graph.floats({kEmbeddingLength, 6}, pseudo_random_values(kStyleSeed, kEmbeddingLength * 6, 1.732f));
  const auto projection = graph.float16s({kEmbeddingLength, kEmbeddingLength}, projection_values(), "emap");
  auto& cast = graph.node("Cast", {projection});
  GraphBuilder::integer(cast, "to", onnx::TensorProto::FLOAT);
  const auto identity = graph.apply("MatMul", {graph.apply("MatMul", {"source", cast.output(0)}), style});
  const auto squashed = graph.apply("Mul", {graph.apply("Tanh", {identity}), graph.scalar(0.5f)});
  const auto per_channel = graph.apply("Reshape", {squashed, graph.int64s({1, 6, 1, 1})});
  const auto gain = graph.apply("Add", {graph.channels(per_channel, 0, 3), graph.scalar(1.0f)});
  const auto shift = graph.channels(per_channel, 3, 6);
  output_node(graph, "Add", {graph.apply("Mul", {"target", gain}), shift}, "output", zero);
  graph.output("output", onnx::TensorProto::FLOAT, {1, 3, kSwapperSize, kSwapperSize});
  graph.move_to_end(projection);  // the swapper reads the graph's last initializer
  write_model(model, folder / file_name);
  if (heavy) report(file_name, multiply_accumulates(kHeavySwapperStages, 3, kSwapperSize, kSwapperSize), "128x128");
}

void write_enhancer(const fs::path& folder, bool heavy, bool with_weight, const char* file_name) {
  auto model = new_model("test_gfpgan");
  GraphBuilder graph(model);
  graph.input("input", onnx::TensorProto::FLOAT, {1, 3, kEnhancerSize, kEnhancerSize});
  if (with_weight) graph.input("weight", onnx::TensorProto::DOUBLE, {1});
  const auto zero = heavy ? heavy_zero(graph, "input", 3, kHeavyEnhancerStages) : std::string();

  auto& blur = graph.node("AveragePool", {"input"});
  GraphBuilder::ints(blur, "kernel_shape", {5, 5});
  GraphBuilder::ints(blur, "pads", {2, 2, 2, 2});
  GraphBuilder::integer(blur, "count_include_pad", 0);
  const auto detail = graph.apply("Sub", {"input", blur.output(0)});
  const auto change = graph.apply("Sub", {graph.apply("Add", {graph.apply("Mul", {"input", graph.scalar(0.2f)}),
                                                              graph.apply("Mul", {detail, graph.scalar(0.6f)})}),
                                          graph.scalar(0.05f)});
  std::string weighted = change;
  if (with_weight) {
    auto& cast = graph.node("Cast", {"weight"});
    GraphBuilder::integer(cast, "to", onnx::TensorProto::FLOAT);
    weighted = graph.apply("Mul", {change, cast.output(0)});
  }
  output_node(graph, "Add", {"input", weighted}, "output", zero);
  graph.output("output", onnx::TensorProto::FLOAT, {1, 3, kEnhancerSize, kEnhancerSize});
  write_model(model, folder / file_name);
  if (heavy) report(file_name, multiply_accumulates(kHeavyEnhancerStages, 3, kEnhancerSize, kEnhancerSize), "512x512");
}

void write_external_data_model(const fs::path& folder) {
  auto model = new_model("test_external_data");
  GraphBuilder graph(model);
  const std::vector<Dim> shape = {kExternalShape[0], kExternalShape[1]};
  graph.input("x", onnx::TensorProto::FLOAT, shape);

  const auto bias = external_bias_values();
  const auto scale = external_scale_values();
  std::string payload(kExternalScaleOffset + scale.size() * sizeof(float), '\0');
  std::memcpy(payload.data(), bias.data(), bias.size() * sizeof(float));
  std::memcpy(payload.data() + kExternalScaleOffset, scale.data(), scale.size() * sizeof(float));

  const std::vector<std::int64_t> dims(kExternalShape.begin(), kExternalShape.end());
  const auto add_external = [&](const std::string& name, std::int64_t offset, std::size_t count) {
    const auto tensor_name = graph.floats(dims, std::vector<float>(count), name);
    auto& tensor = *model.mutable_graph()->mutable_initializer(model.graph().initializer_size() - 1);
    tensor.clear_raw_data();
    tensor.set_data_location(onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", kExternalDataPayloadFile},
                                     {"offset", std::to_string(offset)},
                                     {"length", std::to_string(count * sizeof(float))}}) {
      auto& entry = *tensor.add_external_data();
      entry.set_key(key);
      entry.set_value(value);
    }
    return tensor_name;
  };
  const auto bias_name = add_external("bias", 0, bias.size());
  const auto scale_name = add_external("scale", kExternalScaleOffset, scale.size());
  graph.apply("Mul", {graph.apply("Add", {"x", bias_name}), scale_name}, "y");
  graph.output("y", onnx::TensorProto::FLOAT, shape);

  write_file(folder / kExternalDataPayloadFile, payload);
  write_model(model, folder / kExternalDataFile);
}

}  // namespace

int main(int argc, char** argv) {
  const bool heavy = argc == 3 && std::string(argv[1]) == "--heavy";
  if (argc != 2 && !heavy) {
    std::cerr << "usage: make_test_models [--heavy] <output folder>\n";
    return 2;
  }
  try {
    const fs::path folder = argv[argc - 1];
    fs::create_directories(folder);
    write_detector(folder, heavy);
    write_embedder(folder, heavy);
    write_swapper(folder, heavy, false, kSwapperFile);
    write_swapper(folder, heavy, true, kSwapperSourceFirstFile);
    write_enhancer(folder, heavy, false, kEnhancerFile);
    write_enhancer(folder, heavy, true, kEnhancerWeightFile);
    if (!heavy) write_external_data_model(folder);
  } catch (const std::exception& error) {
    std::cerr << "make_test_models: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
