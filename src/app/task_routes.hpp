#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "app/task_board.hpp"
#include "app/task_events.hpp"
#include "app/task_results.hpp"
#include "async_tasks/async_task.hpp"
#include "face/face.hpp"

namespace app {

// The longest body POST /task takes.
constexpr std::size_t kMaxTaskBodyBytes = 102400;
// The longest body POST /faces takes: a path of any length the system takes, escaped.
constexpr std::size_t kMaxFacesBodyBytes = 16384;

// The routes that drive the face-swap work, on the jobs they are given and the
// runner that runs them (both must outlive the routes), with the records of the
// tasks they run. Each reads the request and answers a status with a JSON
// object; none lets a failure escape.
class TaskRoutes {
 public:
  // What a task asks for: the swaps of its job, or the reason the job fails without running.
  struct TaskJob {
    std::string input_path;
    std::vector<face::FaceSwap> swaps;
    std::string failure;
  };

  TaskRoutes(face::Jobs& jobs, async_tasks::AsyncTask& tasks)
      : _jobs(jobs), _tasks(tasks), _results(_board, jobs.max_image_pixels()) {}
  TaskRoutes(const TaskRoutes&) = delete;
  TaskRoutes& operator=(const TaskRoutes&) = delete;

  // POST /prepare: loads the models; {"success": true} or {"success": false}.
  Reply prepare(const Request& request);

  // POST /task: queues one face-swap job from the JSON body's "id", "inputImage"
  // and "targetFace" (with "faceIndex" and "replace"), or "pairs" instead. Answered by the job, {"result": output path
  // or null}, or with "wait": false at once, 202 {"id", "state": "queued"} (an absent "id" is then made up). A bad
  // request answers 400 {"error": "Something went wrong!"}. The job's answer and
  // a refusal carry kSwappedHeader: the faces the job changed, 0 when it changed
  // none or failed.
  Admission admit_task(const Request& request);

  // POST /task refused before its body was read (too long, compressed): 400 with
  // {"error": "Something went wrong!"} and the reason, whatever the status.
  static Reply refuse_task(int status, const std::string& reason);

  // DELETE /task/<task_id>: cancels the tasks under request.path_params.at("task_id"),
  // the percent-decoded path segment as sent, that are waiting or running; {"success": true}.
  Reply cancel_task(const Request& request);

  // GET /task/<task_id>: the latest record under that identifier, or 404 {"error": "no such task"}.
  Reply task_status(const Request& request) const;

  // POST /faces: the faces of the image at the JSON body's "image", strongest
  // first, each with its index, box, score, landmarks and a base64 JPEG
  // thumbnail; {"faces": null} with the reason when the file can't be read as an
  // image, 400 with {"error": "Something went wrong!"} and the reason for a bad request.
  // A video answers its people instead; with an "id", DELETE /task/<id> stops the search.
  Reply find_faces(const Request& request);

  // GET /tasks: {"tasks": [...]}, the records of the waiting, running and lately ended tasks, oldest first.
  Reply task_list(const Request& request) const;

  // GET /task/<task_id>/events: the record as Server-Sent Events (app/task_events.hpp).
  Reply task_events(const Request& request) { return _events.follow(request); }

  // GET /task/<task_id>/result: the output's bytes or a preview (app/task_results.hpp).
  Reply task_result(const Request& request) const { return _results.result(request); }

  const TaskBoard& board() const { return _board; }

 private:
  Reply run_task(TaskBoard::Number number, const async_tasks::TaskId& id, const TaskJob& job);

  face::Jobs& _jobs;
  async_tasks::AsyncTask& _tasks;
  TaskBoard _board;
  TaskEvents _events{_board};
  TaskResults _results;
  // The identifier of the faces search that runs, when it was sent one.
  std::mutex _searching_mutex;
  std::optional<async_tasks::TaskId> _searching;
};

// The identifier that a path segment names: its text, with every byte that is
// not part of a valid UTF-8 sequence left out.
async_tasks::TaskId path_task_id(const Request& request);

// text with every byte that is not part of a valid UTF-8 sequence left out.
std::string _drop_invalid_utf8(std::string_view text);

}  // namespace app
