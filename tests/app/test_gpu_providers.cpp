// The CUDA provider as LUMARIS_ONNXRUNTIME=cuda bash scripts/setup.sh installs it
// beside the runtime library. Label `gpu`: skipped while the provider libraries
// are not there (failed instead when LUMARIS_REQUIRE_GPU_PROVIDERS=1, as
// scripts/test.sh sets it after installing them). On a machine without the NVIDIA
// driver every session falls back to the CPU and says why; with one, CUDA holds nodes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pelora/inference.hpp"
#include "test_models.hpp"
#include "testing/server_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kCudaFirst{"CUDAExecutionProvider", "CPUExecutionProvider"};
constexpr const char* kDriverLibrary = "libcuda.so.1";

// The folder of the ONNX Runtime library this process runs with.
fs::path runtime_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&OrtGetApiBase), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::canonical(info.dli_fname).parent_path();
}

bool has_nvidia_driver() {
  void* driver = dlopen(kDriverLibrary, RTLD_NOW | RTLD_LOCAL);
  if (driver != nullptr) dlclose(driver);
  return driver != nullptr;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class GpuProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path folder = runtime_folder();
    for (const char* library : {"libonnxruntime_providers_shared.so", "libonnxruntime_providers_cuda.so"}) {
      if (fs::exists(folder / library)) continue;
      const std::string missing = std::string(library) + " is not beside the runtime in '" + folder.string() +
                                  "': run LUMARIS_ONNXRUNTIME=cuda bash scripts/setup.sh";
      const char* required = std::getenv("LUMARIS_REQUIRE_GPU_PROVIDERS");
      if (required != nullptr && std::string(required) == "1") FAIL() << missing;
      GTEST_SKIP() << missing;
    }
  }
};

TEST_F(GpuProviders, ASessionRunsOnCudaOrFallsBackNamingTheMissingDriver) {
  testing::internal::CaptureStderr();
  const auto session = pelora::create_inference_session(
      (fs::path(LUMARIS_TEST_MODELS_DIR) / test_models::kEmbedderFile).string(), kCudaFirst);
  const std::string notice = testing::internal::GetCapturedStderr();
  const pelora::Placement placement = session->placement();
  EXPECT_EQ(placement.requested, kCudaFirst);
  if (has_nvidia_driver()) {
    EXPECT_NE(std::find(placement.providers.begin(), placement.providers.end(), "CUDAExecutionProvider"),
              placement.providers.end())
        << "with a driver CUDA holds nodes; placed on: " << placement.providers.size() << " providers, " << notice;
    return;
  }
  EXPECT_EQ(placement.providers, std::vector<std::string>{"CPUExecutionProvider"});
  EXPECT_NE(placement.fallback_cause.find(kDriverLibrary), std::string::npos)
      << "the cause names the driver library: " << placement.fallback_cause;
  EXPECT_NE(notice.find(kDriverLibrary), std::string::npos) << notice;
  EXPECT_NE(notice.find("Falling back to ['CPUExecutionProvider']"), std::string::npos) << notice;
}

TEST_F(GpuProviders, CheckPrintsWhereEachModelRanWithTheCauseOfAFallback) {
  const auto models = fs::temp_directory_path() / ("lumaris_gpu_models_" + std::to_string(::getpid()));
  fs::create_directories(models);
  for (const char* name : {test_models::kDetectorFile, test_models::kEmbedderFile, test_models::kSwapperFile,
                           test_models::kEnhancerFile}) {
    fs::create_symlink(fs::path(LUMARIS_TEST_MODELS_DIR) / name, models / name);
  }
  const auto report = test_support::ServerProcess::run_to_exit(
      {.environment = {{"FACE_MODELS_DIR", models.string()},
                       {"FACE_INFERENCE_PROVIDERS", "CUDAExecutionProvider,CPUExecutionProvider"}},
       .arguments = {"--check"}},
      std::chrono::seconds(60));
  fs::remove_all(models);
  // Without the driver every model runs on the CPU instead: the check says so and ends with 3.
  EXPECT_EQ(report.exit_code, has_nvidia_driver() ? 0 : 3) << report.output << report.errors;
  if (has_nvidia_driver()) {
    EXPECT_EQ(count_of(report.output, "  provider:  CUDAExecutionProvider"), 4u) << report.output;
    return;
  }
  EXPECT_EQ(count_of(report.output, "  provider:  CPUExecutionProvider\n"), 4u) << report.output;
  EXPECT_EQ(count_of(report.output, "  fell back: CUDAExecutionProvider, CPUExecutionProvider requested; "), 4u)
      << report.output;
  EXPECT_EQ(count_of(report.output, kDriverLibrary), 4u) << "each fallback names its cause: " << report.output;
}

}  // namespace
