#pragma once

#include <exception>
#include <string>

// What a failure says, to a caller and to the log; a stop request of the task
// machinery says what it means.
namespace async_tasks {

// One line for a caller: the message of the outermost failure, or for a stop
// request what it means ("the task was cancelled", "the task timed out").
std::string reason_of(std::exception_ptr failure);

// The whole chain for the log: each failure's message, outermost first, the
// nested ones (std::throw_with_nested) after "; caused by: ".
std::string describe_failure(std::exception_ptr failure);

}  // namespace async_tasks
