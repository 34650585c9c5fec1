#include "app/task_routes.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "async_tasks/async_task.hpp"
#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "face/face.hpp"

namespace app {
namespace {

// Each answer of POST /task but the one that queues it says how many faces it changed.
Reply with_swapped_faces(Reply reply, std::size_t swapped_faces) {
  reply.headers.emplace_back(kSwappedHeader, std::to_string(swapped_faces));
  return reply;
}

Reply bad_request(std::string reason) {
  return with_swapped_faces({400, Json{{"error", "Something went wrong!"}}, std::move(reason)}, 0);
}

// The request's JSON body, or absent when it has none: a body counts only when
// the media type (lower-cased, parameters cut off) is one of the JSON types.
// Throws for a body that is too long or not valid JSON.
std::optional<nlohmann::json> json_body(const Request& request, std::size_t max_bytes) {
  const std::string media_type =
      base::lower_case(base::trimmed(std::string_view(request.content_type).substr(0, request.content_type.find(';'))));
  if (media_type != "application/json" && media_type != "application/json-rpc") return std::nullopt;
  if (request.body.empty()) return std::nullopt;
  if (request.body.size() > max_bytes) throw std::length_error("body over " + with_thousands(max_bytes) + " bytes");
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::parse_error& error) {
    throw std::invalid_argument(std::string("the body is not valid JSON (") + error.what() + ")");
  }
}

// The body as a JSON object; throws when there is none.
nlohmann::json json_object_body(const Request& request, std::size_t max_bytes) {
  std::optional<nlohmann::json> body = json_body(request, max_bytes);
  if (!body && request.body.empty()) throw std::invalid_argument("the request has no body");
  if (!body) throw std::invalid_argument("the body is not sent as JSON (Content-Type: application/json)");
  if (!body->is_object()) throw std::invalid_argument("the body is not a JSON object");
  return std::move(*body);
}

// The member `name` of the body; throws when it is missing or empty.
const nlohmann::json& required_member(const nlohmann::json& body, const char* name) {
  const auto member = body.find(name);
  if (member == body.end()) throw std::invalid_argument(std::string("the body has no \"") + name + "\"");
  if (face::is_absent(*member)) throw std::invalid_argument(std::string("\"") + name + "\" is empty");
  return *member;
}

// The answer to a task: its output path, or null with the reason it has none.
Reply task_reply(const async_tasks::TaskReturn& task_return) {
  const auto* outcome = std::any_cast<face::JobOutcome>(&task_return.first);
  if (outcome == nullptr)
    return with_swapped_faces({200, Json{{"result", nullptr}}, async_tasks::reason_of(task_return.second)}, 0);
  if (!outcome->output_path) return with_swapped_faces({200, Json{{"result", nullptr}}, outcome->failure_reason}, 0);
  return with_swapped_faces({200, Json{{"result", *outcome->output_path}}}, outcome->faces_swapped);
}

std::string id_text(const async_tasks::TaskId& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Identifiers are compared by value, so they are scalars (JSON has no NaN).
void check_identifier(const nlohmann::json& id) {
  if (id.is_array() || id.is_object()) {
    throw std::invalid_argument(std::string("a task identifier must be a string, number, boolean or null, not ") +
                                id.type_name());
  }
}

// An identifier for a task submitted without one: random enough that no two
// clients meet.
std::string made_up_identifier() {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string id = "task-";
  for (int digit = 0; digit < 16; ++digit) id += kHexDigits[random() % 16];
  return id;
}

// The job that the body asks for: "targetFace" with "faceIndex" and "replace",
// or "pairs". "targetFace" is the source image, the face put in (the jobs' source
// face); the faces it replaces are the target faces. Throws for a member that is malformed. Paths of "inputImage" and
// "targetFace" that are not text name no file: such a job fails like one whose
// file is missing.
TaskRoutes::TaskJob task_job(const nlohmann::json& body, const nlohmann::json& input_image) {
  TaskRoutes::TaskJob job;
  const std::string not_texts = "\"inputImage\" and \"targetFace\" must be texts (file paths)";
  const auto pairs = body.find("pairs");
  if (pairs != body.end() && !pairs->is_null()) {
    for (const char* single : {"targetFace", "faceIndex", "replace"}) {
      if (const auto member = body.find(single); member != body.end() && !face::is_absent(*member))
        throw std::invalid_argument(std::string("\"pairs\" and \"") + single + "\" can't be sent together");
    }
    job.swaps = face::pairs_from_json(*pairs, "pairs");
  } else {
    const nlohmann::json& source_image = required_member(body, "targetFace");
    face::FaceSwap swap;
    if (const auto index = body.find("faceIndex"); index != body.end() && !face::is_absent(*index))
      swap.source_index = face::face_index_from_json(*index, "faceIndex");
    if (const auto replace = body.find("replace"); replace != body.end() && !face::is_absent(*replace))
      swap.replace = face::replace_from_json(*replace, "replace");
    if (source_image.is_string()) {
      swap.source_path = source_image.get<std::string>();
    } else {
      job.failure = not_texts;
    }
    job.swaps.push_back(std::move(swap));
  }
  if (input_image.is_string()) {
    job.input_path = input_image.get<std::string>();
  } else {
    job.failure = not_texts;
  }
  return job;
}

}  // namespace

Reply TaskRoutes::prepare(const Request&) {
  const face::LoadOutcome outcome = _jobs.load_models();
  return {200, Json{{"success", outcome.success}}, outcome.failure_reason};
}

Admission TaskRoutes::admit_task(const Request& request) {
  try {
    const std::optional<nlohmann::json> body = json_object_body(request, kMaxTaskBodyBytes);
    const auto wait = body->find("wait");
    if (wait != body->end() && !wait->is_boolean()) throw std::invalid_argument("\"wait\" must be true or false");
    const bool waits = wait == body->end() || wait->get<bool>();
    const nlohmann::json id =
        !waits && !body->contains("id") ? nlohmann::json(made_up_identifier()) : required_member(*body, "id");
    check_identifier(id);
    TaskJob job = task_job(*body, required_member(*body, "inputImage"));

    const TaskBoard::Number number = _board.add(id);
    Admission admission;
    admission.job = [this, number, id, job = std::move(job)] { return run_task(number, id, job); };
    admission.dropped = [this, number] {
      _board.finish(number, std::nullopt, "the client left before the task's turn came");
    };
    if (!waits) {
      admission.answer_now = Reply{202, Json{{"id", id}, {"state", "queued"}}, "", id_text(id)};
    }
    return admission;
  } catch (...) {
    base::log().debug("a task request was refused: {}", async_tasks::describe_failure(std::current_exception()));
    return {bad_request(async_tasks::reason_of(std::current_exception())), {}};
  }
}

Reply TaskRoutes::run_task(TaskBoard::Number number, const async_tasks::TaskId& id, const TaskJob& job) {
  try {
    const face::ProgressReport progress = [this, number](std::uint64_t done, std::optional<std::uint64_t> total) {
      _board.report(number, done, total);
    };
    // The turn is taken once the task is registered: a cancellation that comes
    // later finds the running task, one that came earlier finds it cancelled.
    const async_tasks::TaskReturn task_return = _tasks.run(
        [&]() -> std::any {
          if (!_board.begin(number)) throw async_tasks::AsyncTaskCanceledException{};
          if (!job.failure.empty()) return face::JobOutcome{std::nullopt, job.failure};
          return _jobs.swap_faces(job.input_path, job.swaps, progress);
        },
        id);
    Reply reply = task_reply(task_return);
    const auto* outcome = std::any_cast<face::JobOutcome>(&task_return.first);
    const std::optional<std::string> output = outcome ? outcome->output_path : std::nullopt;
    _board.finish(number, output, reply.reason, output ? stamp_of(*output) : std::nullopt);
    reply.task_id = id_text(id);
    return reply;
  } catch (...) {
    const std::string reason = async_tasks::reason_of(std::current_exception());
    base::log().debug("a task could not be run: {}", async_tasks::describe_failure(std::current_exception()));
    _board.finish(number, std::nullopt, reason);
    return bad_request(reason);
  }
}

Reply TaskRoutes::refuse_task(int, const std::string& reason) { return bad_request(reason); }

namespace {

Json face_json(const face::FoundFace& found) {
  const pelora::BoundingBox& box = found.face.bounding_box;
  Json landmarks = Json::array();
  for (int point = 0; point < 5; ++point)
    landmarks.push_back({found.face.landmark_5(point, 0), found.face.landmark_5(point, 1)});
  return {{"box", {box[0], box[1], box[2], box[3]}},
          {"score", static_cast<double>(found.face.score)},
          {"landmarks", std::move(landmarks)},
          {"thumbnail", base::base64(found.thumbnail)}};
}

// A video's people, each with its strongest appearance as a face of an image.
Json people_json(const face::VideoPeople& video) {
  Json people = Json::array();
  for (std::size_t index = 0; index < video.people.size(); ++index) {
    const face::VideoPerson& person = video.people[index];
    Json entry = {{"index", index},
                  {"firstFrame", person.first_frame},
                  {"lastFrame", person.last_frame},
                  {"frames", person.frames},
                  {"frame", person.strongest_frame}};
    entry.update(face_json(person.strongest));
    people.push_back(std::move(entry));
  }
  return {{"faces", std::move(people)},
          {"video", {{"frames", video.frames}, {"framesSearched", video.frames_searched}, {"stride", video.stride}}}};
}

}  // namespace

Reply TaskRoutes::find_faces(const Request& request) {
  std::string img_path;
  std::optional<async_tasks::TaskId> id;
  try {
    const nlohmann::json body = json_object_body(request, kMaxFacesBodyBytes);
    const nlohmann::json& image = required_member(body, "image");
    if (!image.is_string()) throw std::invalid_argument("\"image\" must be a text (a file path)");
    img_path = image.get<std::string>();
    if (const auto member = body.find("id"); member != body.end() && !face::is_absent(*member)) {
      check_identifier(*member);
      id = *member;
    }
  } catch (...) {
    base::log().debug("a faces request was refused: {}", async_tasks::describe_failure(std::current_exception()));
    return bad_request(async_tasks::reason_of(std::current_exception()));
  }
  face::FacesOutcome outcome;
  if (id) {
    // Under an identifier, DELETE /task/<id> stops a long video's search.
    const async_tasks::TaskReturn task_return = _tasks.run(
        [&]() -> std::any {
          {
            std::lock_guard lock(_searching_mutex);
            _searching = *id;
          }
          return _jobs.find_faces(img_path);
        },
        *id);
    {
      std::lock_guard lock(_searching_mutex);
      _searching.reset();
    }
    if (const auto* found = std::any_cast<face::FacesOutcome>(&task_return.first)) {
      outcome = *found;
    } else {
      outcome.failure_reason = async_tasks::reason_of(task_return.second);
    }
  } else {
    outcome = _jobs.find_faces(img_path);
  }
  const std::string task_id = id ? id_text(*id) : std::string();
  if (!outcome.faces) return {200, Json{{"faces", nullptr}}, outcome.failure_reason, task_id};
  if (outcome.video) return {200, people_json(*outcome.video), "", task_id};
  Json faces = Json::array();
  for (std::size_t index = 0; index < outcome.faces->size(); ++index) {
    Json entry = {{"index", index}};
    entry.update(face_json((*outcome.faces)[index]));
    faces.push_back(std::move(entry));
  }
  return {200, Json{{"faces", std::move(faces)}}, "", task_id};
}

Reply TaskRoutes::cancel_task(const Request& request) {
  const async_tasks::TaskId task_id = path_task_id(request);
  // The board is marked before the running task is stopped, so that a task
  // starting in between finds the one or the other.
  bool running = _board.cancel(task_id);
  {
    std::lock_guard lock(_searching_mutex);
    running = running || _searching == task_id;
  }
  if (running) _tasks.cancel(task_id);
  return {200, Json{{"success", true}}, "", task_id.get<std::string>()};
}

Reply TaskRoutes::task_status(const Request& request) const {
  const async_tasks::TaskId task_id = path_task_id(request);
  const std::optional<TaskRecord> record = _board.find(task_id);
  if (!record) {
    return {404, Json{{"error", "no such task"}},
            "no task \"" + task_id.get<std::string>() + "\" waits, runs or is among the " +
                std::to_string(TaskBoard::kKeptEnded) + " that ended last",
            task_id.get<std::string>()};
  }
  return {200, task_json(*record), "", task_id.get<std::string>()};
}

Reply TaskRoutes::task_list(const Request&) const {
  Json tasks = Json::array();
  for (const TaskRecord& record : _board.list()) tasks.push_back(task_json(record));
  return {200, Json{{"tasks", std::move(tasks)}}};
}

async_tasks::TaskId path_task_id(const Request& request) {
  return _drop_invalid_utf8(request.path_params.at("task_id"));
}

std::string _drop_invalid_utf8(std::string_view text) {
  std::string valid;
  valid.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Length of the sequence a lead byte starts, and the range its second byte
    // must be in (which excludes overlong forms, surrogates and values past U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      ++at;  // a byte that starts no sequence
      continue;
    }
    // The longest valid start of the sequence; when it falls short, exactly that
    // part is dropped and reading resumes at the byte that broke it.
    std::size_t good = 1;
    while (good < length && at + good < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + good]);
      if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
      ++good;
    }
    if (good == length) valid.append(text.substr(at, length));
    at += good;
  }
  return valid;
}

}  // namespace app
