#pragma once

#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelora {

// Inputs of a run: input name and tensor.
using Feeds = std::vector<std::pair<std::string, Ort::Value>>;

// Where a session runs, as ONNX Runtime itself reported it while placing the
// model's nodes, not as it was asked.
struct Placement {
  std::vector<std::string> requested;  // the providers asked for, in order
  std::vector<std::string> providers;  // the providers holding at least one node, in the runtime's order
  std::string fallback_cause;          // why the requested providers were given up for the CPU; empty if they were not
};

// The runtime's intra-op threads: how many (0 or less: one per CPU that the
// process may run on) and whether they spin for more work after a run.
struct InferenceThreads {
  long long count = 0;
  bool spinning = false;
};

// An ONNX Runtime session on an ordered list of execution providers. Created
// once per model and then only read; run() may be called from any thread.
//
// A missing file or one that is not an ONNX model fails with std::runtime_error
// saying so; a provider that can't be used falls back to the CPU with a notice on
// stderr and a log line. Every session runs on one pool of intra-op threads, made
// with the thread settings of the first session of the process. Where the
// runtime's environment was made elsewhere first, without that pool, each session
// gets threads of its own with its settings. Graph optimisation keeps the
// runtime's default, which measured best; the memory pattern is off and every
// session takes its tensors from one CPU arena that they share.
class InferenceSession {
 public:
  InferenceSession(const std::string& model_path, const std::vector<std::string>& providers,
                   const InferenceThreads& threads = {});
  ~InferenceSession();

  // The model's declared inputs, in the model's order.
  const std::vector<std::string>& input_names() const;
  ONNXTensorElementDataType input_element_type(std::size_t index) const;

  // Runs the model on feeds and returns all outputs in the model's output order.
  std::vector<Ort::Value> run(Feeds& feeds) const;

  // Where the nodes of the current session were placed (after a fallback, the CPU session's).
  Placement placement() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

// A shared session for the model file, on the CPU unless other providers are named.
std::shared_ptr<InferenceSession> create_inference_session(
    const std::string& model_path, const std::vector<std::string>& providers = {"CPUExecutionProvider"},
    const InferenceThreads& threads = {});

// The intra-op threads the sessions run on: the setting's count when it is
// positive, else one per CPU that the process may run on.
int inference_threads(const InferenceThreads& threads);

// Frees the regions of the CPU arena that every session shares that hold no
// tensor: large ones go back to the system at once, smaller ones to the C
// library's heap, for its trim to give back. The next runs take that memory
// again, so the service calls it only once its jobs have paused. Before any
// session it does nothing; a failure is logged and otherwise ignored.
void release_free_runtime_memory();

// Opt-in accounting of the wall time spent in the runtime's Run, summed over every
// session and thread of the process, for benchmarks that separate model time from
// the rest. Off by default; a run then pays one relaxed atomic load.
void enable_run_timing(bool enabled);
// The time counted since the process started, while timing was enabled.
std::chrono::nanoseconds counted_run_time();

// A tensor of the given shape holding `values`, converted to `element_type`
// (float, float16 or double), in memory the tensor owns.
Ort::Value make_tensor(std::span<const float> values, std::span<const std::int64_t> shape,
                       ONNXTensorElementDataType element_type);

// A tensor of the given shape over `values` themselves when element_type is float,
// with no copy: the values must stay alive and unchanged while the tensor is in use
// (the runtime only reads inputs). For other element types, make_tensor's copy.
Ort::Value make_tensor_view(std::span<const float> values, std::span<const std::int64_t> shape,
                            ONNXTensorElementDataType element_type);

// A tensor's shape and its elements as 32-bit floats (float16 and double are converted).
std::vector<std::int64_t> tensor_shape(const Ort::Value& tensor);
std::vector<float> tensor_to_floats(const Ort::Value& tensor);

// The last initializer of a model's graph, in its own element type and shape.
struct ModelArray {
  int element_type;  // onnx::TensorProto::DataType
  std::vector<std::int64_t> shape;
  std::vector<std::byte> data;  // little-endian elements, row-major

  std::size_t element_count() const;
  // The elements as 32-bit floats; float16 and float32 convert exactly.
  std::vector<float> to_floats() const;
};

// The model file's last initializer, read from the file at every call (the
// swapper keeps the one it read beside its session).
std::shared_ptr<const ModelArray> load_last_initializer(const std::string& model_path);

}  // namespace pelora
