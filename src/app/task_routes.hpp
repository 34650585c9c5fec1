#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/application.hpp"

namespace app {

// The routes that drive the face-swap work. Each reads the request and answers
// a status with a JSON object; none lets a failure escape.

// The longest body POST /task takes.
constexpr std::size_t kMaxTaskBodyBytes = 102400;

// POST /prepare: loads the models; {"success": true} or {"success": false}.
Reply prepare(const Request& request);

// POST /task: runs one face-swap job from the JSON body's "id", "inputImage"
// and "targetFace"; {"result": output path or null}, or 400 with
// {"error": "Something went wrong!"} for a bad request.
Reply create_task(const Request& request);

// POST /task refused before its body was read (too long, compressed): 400 with
// {"error": "Something went wrong!"} and the reason, whatever the status.
Reply refuse_task(int status, const std::string& reason);

// DELETE /task/<task_id>: cancels the task under request.path_params.at("task_id"),
// the percent-decoded path segment as sent; {"success": true}.
Reply cancel_task(const Request& request);

// text with every byte that is not part of a valid UTF-8 sequence left out.
std::string _drop_invalid_utf8(std::string_view text);

}  // namespace app
