#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "app/task_board.hpp"
#include "face/face.hpp"

namespace app {

// The longest body POST /task takes.
constexpr std::size_t kMaxTaskBodyBytes = 102400;

// The routes that drive the face-swap work, on the jobs they are given, with
// the records of the tasks they run. Each reads the request and answers a
// status with a JSON object; none lets a failure escape.
class TaskRoutes {
 public:
  explicit TaskRoutes(face::Jobs& jobs) : _jobs(jobs) {}
  TaskRoutes(const TaskRoutes&) = delete;
  TaskRoutes& operator=(const TaskRoutes&) = delete;

  // POST /prepare: loads the models; {"success": true} or {"success": false}.
  Reply prepare(const Request& request);

  // POST /task: queues one face-swap job from the JSON body's "id", "inputImage"
  // and "targetFace". Answered by the job, {"result": output path or null}, or
  // with "wait": false at once, 202 {"id", "state": "queued"} (an absent "id" is
  // then made up). A bad request answers 400 {"error": "Something went wrong!"}.
  Admission admit_task(const Request& request);

  // POST /task refused before its body was read (too long, compressed): 400 with
  // {"error": "Something went wrong!"} and the reason, whatever the status.
  static Reply refuse_task(int status, const std::string& reason);

  // DELETE /task/<task_id>: cancels the tasks under request.path_params.at("task_id"),
  // the percent-decoded path segment as sent, that are waiting or running; {"success": true}.
  Reply cancel_task(const Request& request);

  // GET /task/<task_id>: the latest record under that identifier, or 404 {"error": "no such task"}.
  Reply task_status(const Request& request) const;

  // GET /tasks: {"tasks": [...]}, the records of the waiting, running and lately ended tasks, oldest first.
  Reply task_list(const Request& request) const;

  const TaskBoard& board() const { return _board; }

 private:
  Reply run_task(TaskBoard::Number number, const async_tasks::TaskId& id, const nlohmann::json& input_image,
                 const nlohmann::json& target_face);

  face::Jobs& _jobs;
  TaskBoard _board;
};

// The identifier that a path segment names: its text, with every byte that is
// not part of a valid UTF-8 sequence left out.
async_tasks::TaskId path_task_id(const Request& request);

// text with every byte that is not part of a valid UTF-8 sequence left out.
std::string _drop_invalid_utf8(std::string_view text);

}  // namespace app
