// The ONNX Runtime of the process, for the engine's own sources: its one
// environment with the threads and the CPU arena that every session shares, how
// the runtime's messages are read, and how a session is opened on a list of
// execution providers.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelora/inference.hpp"

namespace pelora::runtime {

inline constexpr const char* kCpuProvider = "CPUExecutionProvider";

// Log ids of our sessions start with this; the runtime's own messages carry the environment's id.
inline constexpr std::string_view kSessionLogPrefix = "lumaris-session-";

// Receives every message of the runtime. Node placements (verbose messages such as
// "All nodes placed on [CPUExecutionProvider]. Number of nodes: 105") are recorded
// for their session; errors go to stderr and to the log; the rest is dropped.
void ORT_API_CALL receive_runtime_message(void* param, OrtLoggingLevel severity, const char* category,
                                          const char* log_id, const char* code_location, const char* message);

// The providers the runtime reported placing nodes on for the session with this
// log id, in the runtime's order; forgotten once taken.
std::vector<std::string> take_placement(const std::string& log_id);

// Collects the errors the runtime logs on this thread while it lives: the runtime
// logs the cause of a provider that fails to load (a missing library) only there.
class RuntimeErrorCollector {
 public:
  RuntimeErrorCollector();
  ~RuntimeErrorCollector();
  RuntimeErrorCollector(const RuntimeErrorCollector&) = delete;
  RuntimeErrorCollector& operator=(const RuntimeErrorCollector&) = delete;
  const std::vector<std::string>& errors() const { return _errors; }

 private:
  std::vector<std::string> _errors;
  std::vector<std::string>* _previous;
};

// The part of a runtime message after its source location and status code.
std::string_view plain_message(std::string_view message);

// "['A', 'B']".
std::string provider_list(const std::vector<std::string>& names);

// The process's environment, made at the first call with `threads`; later calls
// get it as it was made.
Ort::Env& environment(const InferenceThreads& threads);

// Whether the environment was made with the CPU arena that every session shares.
bool shared_arena_registered();

bool is_cpu_only(const std::vector<std::string>& providers);

// Fails with std::runtime_error unless the model file exists and is a regular file.
void check_model_file(const std::string& model_path);

struct OpenedSession {
  std::unique_ptr<Ort::Session> session;
  std::vector<std::string> placed_on;  // the providers that hold nodes of the model
};

// A session on the model file with the providers in order. A missing file or one
// that is not an ONNX model fails with std::runtime_error; a provider that can't
// be used fails with the runtime's exception, its cause added.
OpenedSession open_session(const std::string& model_path, const std::vector<std::string>& providers,
                           const InferenceThreads& threads);

}  // namespace pelora::runtime
