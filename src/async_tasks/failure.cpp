#include "async_tasks/failure.hpp"

#include <utility>

#include "async_tasks/typing.hpp"

namespace async_tasks {
namespace {

// The message of one failure and, when it carries a nested one, that failure.
std::pair<std::string, std::exception_ptr> unwrap(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AsyncTaskCanceledException&) {
    return {"the task was cancelled", nullptr};
  } catch (const AsyncTaskTimeoutException&) {
    return {"the task timed out", nullptr};
  } catch (const BaseTaskException& stop) {
    return {std::string("the task was stopped (") + stop.what() + ")", nullptr};
  } catch (const std::exception& error) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    return {error.what(), nested != nullptr ? nested->nested_ptr() : nullptr};
  } catch (...) {
    return {"an unknown failure", nullptr};
  }
}

}  // namespace

std::string reason_of(std::exception_ptr failure) { return failure ? unwrap(failure).first : std::string(); }

std::string describe_failure(std::exception_ptr failure) {
  std::string chain;
  for (auto next = failure; next;) {
    auto [message, nested] = unwrap(next);
    chain += (chain.empty() ? "" : "; caused by: ") + message;
    next = nested;
  }
  return chain;
}

}  // namespace async_tasks
