#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "async_tasks/failure.hpp"
#include "async_tasks/typing.hpp"
#include "base/log.hpp"
#include "testing/service_settings.hpp"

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

TEST(Log, ReasonIsTheOutermostMessageAndTheChainHasEveryOne) {
  const auto failure = nested_failure();
  EXPECT_EQ(async_tasks::reason_of(failure), "the face detector could not be prepared");
  EXPECT_EQ(async_tasks::describe_failure(failure),
            "the face detector could not be prepared; caused by: model file '/m/a.onnx' does not exist");
  EXPECT_EQ(async_tasks::reason_of(nullptr), "");
}

TEST(Log, StopRequestsReadAsWhatTheyMean) {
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

TEST(Log, ServiceLogGoesToTheStateFolder) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "log-state";
  std::filesystem::remove_all(folder);
  ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
  test_support::reread_service_settings();
  EXPECT_EQ(base::log_folder(), folder / "lumaris");
  ASSERT_EQ(base::start_service_log(), "");
  base::log().info("a line for the file");
  base::log().debug("below the default level");
  std::ifstream file(folder / "lumaris" / base::kLogFileName);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("a line for the file"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("below the default level"), std::string::npos) << text.str();

  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  test_support::reread_service_settings();
  EXPECT_EQ(base::log_folder().filename(), "lumaris");
  EXPECT_NE(base::log_folder().parent_path(), std::filesystem::path("relative/state"));
}

}  // namespace
