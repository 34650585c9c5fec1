#include "app/task_routes.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <chrono>
#include <cstddef>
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

Reply bad_request(std::string reason) { return {400, Json{{"error", "Something went wrong!"}}, std::move(reason)}; }

// The request's JSON body, or absent when it has none: a body counts only when
// the media type (lower-cased, parameters cut off) is one of the JSON types.
// Throws for a body that is too long or not valid JSON.
std::optional<nlohmann::json> json_body(const Request& request) {
  const std::string media_type =
      base::lower_case(base::trimmed(std::string_view(request.content_type).substr(0, request.content_type.find(';'))));
  if (media_type != "application/json" && media_type != "application/json-rpc") return std::nullopt;
  if (request.body.empty()) return std::nullopt;
  if (request.body.size() > kMaxTaskBodyBytes) throw std::length_error("body over 102,400 bytes");
  try {
    return nlohmann::json::parse(request.body);
  } catch (const nlohmann::json::parse_error& error) {
    throw std::invalid_argument(std::string("the body is not valid JSON (") + error.what() + ")");
  }
}

// Empty values: null, false, 0, "", [] and {}.
bool is_empty(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return value.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return value.empty();
    case nlohmann::json::value_t::discarded:
      return true;
  }
  return true;
}

// The member `name` of the body; throws when it is missing or empty.
const nlohmann::json& required_member(const nlohmann::json& body, const char* name) {
  const auto member = body.find(name);
  if (member == body.end()) throw std::invalid_argument(std::string("the body has no \"") + name + "\"");
  if (is_empty(*member)) throw std::invalid_argument(std::string("\"") + name + "\" is empty");
  return *member;
}

// The answer to a task: its output path, or null with the reason it has none.
Reply task_reply(const async_tasks::TaskReturn& task_return) {
  const auto* outcome = std::any_cast<face::JobOutcome>(&task_return.first);
  if (outcome == nullptr) return {200, Json{{"result", nullptr}}, async_tasks::reason_of(task_return.second)};
  if (!outcome->output_path) return {200, Json{{"result", nullptr}}, outcome->failure_reason};
  return {200, Json{{"result", *outcome->output_path}}};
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

}  // namespace

Reply TaskRoutes::prepare(const Request&) {
  const face::LoadOutcome outcome = _jobs.load_models();
  return {200, Json{{"success", outcome.success}}, outcome.failure_reason};
}

Admission TaskRoutes::admit_task(const Request& request) {
  try {
    const std::optional<nlohmann::json> body = json_body(request);
    if (!body && request.body.empty()) throw std::invalid_argument("the request has no body");
    if (!body) throw std::invalid_argument("the body is not sent as JSON (Content-Type: application/json)");
    if (!body->is_object()) throw std::invalid_argument("the body is not a JSON object");
    const auto wait = body->find("wait");
    if (wait != body->end() && !wait->is_boolean()) throw std::invalid_argument("\"wait\" must be true or false");
    const bool waits = wait == body->end() || wait->get<bool>();
    const nlohmann::json id =
        !waits && !body->contains("id") ? nlohmann::json(made_up_identifier()) : required_member(*body, "id");
    check_identifier(id);
    nlohmann::json input_image = required_member(*body, "inputImage");
    nlohmann::json target_face = required_member(*body, "targetFace");

    const TaskBoard::Number number = _board.add(id);
    Admission admission;
    admission.job = [this, number, id, input_image = std::move(input_image), target_face = std::move(target_face)] {
      return run_task(number, id, input_image, target_face);
    };
    if (!waits) {
      admission.answer_now = Reply{202, Json{{"id", id}, {"state", "queued"}}, "", id_text(id)};
    }
    return admission;
  } catch (...) {
    base::log().info("a task request was refused: {}", async_tasks::describe_failure(std::current_exception()));
    return {bad_request(async_tasks::reason_of(std::current_exception())), {}};
  }
}

Reply TaskRoutes::run_task(TaskBoard::Number number, const async_tasks::TaskId& id, const nlohmann::json& input_image,
                           const nlohmann::json& target_face) {
  try {
    const face::ProgressReport progress = [this, number](std::uint64_t done, std::optional<std::uint64_t> total) {
      _board.report(number, done, total);
    };
    // The turn is taken once the task is registered: a cancellation that comes
    // later finds the running task, one that came earlier finds it cancelled.
    const async_tasks::TaskReturn task_return = async_tasks::AsyncTask::run(
        [&]() -> std::any {
          if (!_board.begin(number)) throw async_tasks::AsyncTaskCanceledException{};
          // Paths that are not text name no file: such a job fails like one whose file is missing.
          if (!input_image.is_string() || !target_face.is_string()) {
            return face::JobOutcome{std::nullopt, "\"inputImage\" and \"targetFace\" must be texts (file paths)"};
          }
          return _jobs.swap_face(input_image.get<std::string>(), target_face.get<std::string>(), progress);
        },
        id);
    Reply reply = task_reply(task_return);
    const auto* outcome = std::any_cast<face::JobOutcome>(&task_return.first);
    _board.finish(number, outcome ? outcome->output_path : std::nullopt, reply.reason);
    reply.task_id = id_text(id);
    return reply;
  } catch (...) {
    const std::string reason = async_tasks::reason_of(std::current_exception());
    base::log().warn("a task could not be run: {}", async_tasks::describe_failure(std::current_exception()));
    _board.finish(number, std::nullopt, reason);
    return bad_request(reason);
  }
}

Reply TaskRoutes::refuse_task(int, const std::string& reason) { return bad_request(reason); }

Reply TaskRoutes::cancel_task(const Request& request) {
  const async_tasks::TaskId task_id = path_task_id(request);
  // The board is marked before the running task is stopped, so that a task
  // starting in between finds the one or the other.
  if (_board.cancel(task_id)) async_tasks::AsyncTask::cancel(task_id);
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
