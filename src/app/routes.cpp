#include "app/routes.hpp"

#include "app/openapi.hpp"
#include "app/task_routes.hpp"

namespace app {

Reply handle_options(const Request&) { return {200, std::string("Lumaris ✨")}; }

Reply status(const Request&) { return {200, Json{{"status", "running"}}}; }

namespace {

// Routes that read no body still take a short one, as some clients send.
constexpr std::size_t kUnreadBodyBytes = 4096;

// A GET route that hands out content: the paths of the user's files, their bytes.
Route content_route(std::string rule, Handler handler, RouteKind kind = RouteKind::kImmediate) {
  return {.methods = {"GET"},
          .rule = std::move(rule),
          .handler = std::move(handler),
          .kind = kind,
          .max_body_bytes = kUnreadBodyBytes,
          .origins = Origins::kLocal};
}

}  // namespace

std::vector<Route> routes(TaskRoutes& tasks, Uploads& uploads, ServiceInfo& info) {
  using enum RouteKind;
  const auto on = [&tasks](auto member) {
    return [&tasks, member](const Request& request) { return (tasks.*member)(request); };
  };
  std::vector<Route> table{
      // Before the catch-all, which would take these paths too.
      content_route("/task/<task_id>", on(&TaskRoutes::task_status)),
      content_route("/task/<task_id>/events", on(&TaskRoutes::task_events)),
      content_route("/task/<task_id>/result", on(&TaskRoutes::task_result), kAside),
      {{"GET", "OPTIONS"}, "<path:path>", handle_options, kImmediate, kUnreadBodyBytes},
      {{"GET"}, "/status", status, kImmediate, kUnreadBodyBytes},
      {{"GET"}, "/openapi.json", openapi_document, kImmediate, kUnreadBodyBytes},
      content_route("/tasks", on(&TaskRoutes::task_list)),
      {{"POST"}, "/prepare", on(&TaskRoutes::prepare), kJob, kUnreadBodyBytes},
      {{"POST"}, "/task", nullptr, kJob, kMaxTaskBodyBytes, TaskRoutes::refuse_task, on(&TaskRoutes::admit_task)},
      {{"DELETE"}, "/task/<task_id>", on(&TaskRoutes::cancel_task), kImmediate, kUnreadBodyBytes},
      // It hands out thumbnails of any image the service can read: local pages only.
      {{"POST"}, "/faces", on(&TaskRoutes::find_faces), kJob, kMaxFacesBodyBytes, nullptr, nullptr, Origins::kLocal},
      {{"OPTIONS"}, "/faces", handle_options, kImmediate, kUnreadBodyBytes, nullptr, nullptr, Origins::kLocal},
      {.methods = {"POST"},
       .rule = "/uploads",
       .max_body_bytes = static_cast<std::size_t>(uploads.settings().max_bytes),
       .origins = Origins::kLocal,
       .sink = [&uploads](const Request& request) { return uploads.receive(request); }},
      // It names the files of the models and the uploads folder: local pages only. Reading a
      // model's digest the first time takes a while, so it is answered beside the jobs.
      content_route(
          "/info", [&info](const Request& request) { return info.info(request); }, kAside),
  };
  info.list_routes(table);
  return table;
}

}  // namespace app
