#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <iostream>
#include <string>

// The ONNX Runtime library that the build links is the one it was compiled
// against, and it offers at least the CPU execution provider.
TEST(OnnxRuntime, LoadsWithTheCpuProvider) {
  const std::string version = Ort::GetVersionString();
  const auto providers = Ort::GetAvailableProviders();
  std::cout << "ONNX Runtime " << version << ", providers:";
  for (const auto& provider : providers) std::cout << ' ' << provider;
  std::cout << '\n';

  EXPECT_FALSE(version.empty());
  EXPECT_NE(std::find(providers.begin(), providers.end(), "CPUExecutionProvider"), providers.end());
  // A library older than the headers would lack entry points the code calls.
  const int minor = std::stoi(version.substr(version.find('.') + 1));
  EXPECT_GE(minor, ORT_API_VERSION) << "ONNX Runtime " << version;
}
