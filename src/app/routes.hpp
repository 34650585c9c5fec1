#pragma once

#include <vector>

#include "app/application.hpp"
#include "app/service_info.hpp"
#include "app/task_routes.hpp"
#include "app/uploads.hpp"

namespace app {

// GET and OPTIONS of any path: the fixed text, so that a browser's pre-flight to
// any path succeeds and a stray GET shows what answers here.
Reply handle_options(const Request& request);

// GET /status: {"status": "running"}.
Reply status(const Request& request);

// The service's route table, in registration order: the task records' GET
// routes, the catch-all, GET /status, then the task routes of `tasks`. POST
// /prepare, POST /task and POST /faces are job routes; the others are answered
// at once, also while a job runs. POST /faces hands out thumbnails, so only
// local pages may call it. `info` is told the table's routes.
std::vector<Route> routes(TaskRoutes& tasks, Uploads& uploads, ServiceInfo& info);

}  // namespace app
