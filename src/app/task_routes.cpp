#include "app/task_routes.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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

// The job of one task. Paths that are not text name no file: such a job fails
// like one whose file is missing.
face::JobOutcome run_job(const nlohmann::json& input_image, const nlohmann::json& target_face) {
  if (!input_image.is_string() || !target_face.is_string()) {
    return {std::nullopt, "\"inputImage\" and \"targetFace\" must be texts (file paths)"};
  }
  return face::service_jobs().swap_face(input_image.get<std::string>(), target_face.get<std::string>());
}

// The answer to a task: its output path, or null with the reason it has none.
Reply task_reply(const async_tasks::TaskReturn& task_return) {
  const auto* outcome = std::any_cast<face::JobOutcome>(&task_return.first);
  if (outcome == nullptr) return {200, Json{{"result", nullptr}}, async_tasks::reason_of(task_return.second)};
  if (!outcome->output_path) return {200, Json{{"result", nullptr}}, outcome->failure_reason};
  return {200, Json{{"result", *outcome->output_path}}};
}

// Cancellations by identifier, with the time each arrived. Tasks wait for their
// turn in arrival order; one still waiting when its cancellation comes is not
// registered yet, so it looks its cancellation up here once it has started.
class Cancellations {
 public:
  using Clock = std::chrono::steady_clock;

  void record(const async_tasks::TaskId& task_id, Clock::time_point at) {
    std::lock_guard lock(mutex_);
    entries_.emplace_back(task_id, at);
    if (entries_.size() > kKept) entries_.pop_front();
  }

  // Whether task_id was cancelled at or after `since`; that cancellation is then used up.
  bool take(const async_tasks::TaskId& task_id, Clock::time_point since) {
    std::lock_guard lock(mutex_);
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const auto& cancelled) {
      return cancelled.first == task_id && cancelled.second >= since;
    });
    if (entry == entries_.end()) return false;
    entries_.erase(entry);
    return true;
  }

 private:
  // Far more than the requests that can wait at once; older ones name no waiting task.
  static constexpr std::size_t kKept = 1024;
  std::mutex mutex_;
  std::deque<std::pair<async_tasks::TaskId, Clock::time_point>> entries_;
};

Cancellations& cancellations() {
  static Cancellations recorded;
  return recorded;
}

}  // namespace

Reply prepare(const Request&) {
  const face::LoadOutcome outcome = face::service_jobs().load_models();
  return {200, Json{{"success", outcome.success}}, outcome.failure_reason};
}

Reply create_task(const Request& request) {
  try {
    const std::optional<nlohmann::json> body = json_body(request);
    if (!body && request.body.empty()) throw std::invalid_argument("the request has no body");
    if (!body) throw std::invalid_argument("the body is not sent as JSON (Content-Type: application/json)");
    if (!body->is_object()) throw std::invalid_argument("the body is not a JSON object");
    const nlohmann::json& id = required_member(*body, "id");
    const nlohmann::json& input_image = required_member(*body, "inputImage");
    const nlohmann::json& target_face = required_member(*body, "targetFace");

    // Looked up once the task is registered: a cancellation that comes later finds the running task.
    Reply reply = task_reply(async_tasks::AsyncTask::run(
        [&] {
          if (cancellations().take(id, request.received_at)) throw async_tasks::AsyncTaskCanceledException{};
          return std::any(run_job(input_image, target_face));
        },
        id));
    reply.task_id = id.is_string() ? id.get<std::string>() : id.dump();
    return reply;
  } catch (...) {
    base::log().info("a task request was refused: {}", async_tasks::describe_failure(std::current_exception()));
    return bad_request(async_tasks::reason_of(std::current_exception()));
  }
}

Reply refuse_task(int, const std::string& reason) { return bad_request(reason); }

Reply cancel_task(const Request& request) {
  std::string task_id = _drop_invalid_utf8(request.path_params.at("task_id"));
  // Recorded before the running task is stopped, so that a task starting in
  // between finds the one or the other.
  cancellations().record(task_id, Cancellations::Clock::now());
  async_tasks::AsyncTask::cancel(task_id);
  return {200, Json{{"success", true}}, "", std::move(task_id)};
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
