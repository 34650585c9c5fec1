#include <gtest/gtest.h>

#include <stdexcept>

#include "async_tasks/failure.hpp"
#include "async_tasks/typing.hpp"

namespace {

std::exception_ptr nested_failure() {
  try {
    try {
      throw std::runtime_error("model file '/m/a.onnx' does not exist");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("the face detector could not be prepared"));
    }
  } catch (...) {
    return std::current_exception();
  }
}

TEST(Failure, ReasonIsTheOutermostMessageAndTheChainHasEveryOne) {
  const auto failure = nested_failure();
  EXPECT_EQ(async_tasks::reason_of(failure), "the face detector could not be prepared");
  EXPECT_EQ(async_tasks::describe_failure(failure),
            "the face detector could not be prepared; caused by: model file '/m/a.onnx' does not exist");
  EXPECT_EQ(async_tasks::reason_of(nullptr), "");
}

TEST(Failure, StopRequestsReadAsWhatTheyMean) {
  const struct {
    std::exception_ptr failure;
    const char* reason;
  } cases[] = {
      {std::make_exception_ptr(async_tasks::AsyncTaskCanceledException{}), "the task was cancelled"},
      {std::make_exception_ptr(async_tasks::AsyncTaskTimeoutException{}), "the task timed out"},
      {std::make_exception_ptr(async_tasks::ThreadStoppedException{}), "the task was stopped (ThreadStoppedException)"},
      {std::make_exception_ptr(42), "an unknown failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(async_tasks::describe_failure(c.failure), c.reason);
}

}  // namespace
