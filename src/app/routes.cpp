#include "app/routes.hpp"

#include "app/task_routes.hpp"

namespace app {

Reply handle_options(const Request&) { return {200, std::string("Lumaris ✨")}; }

Reply status(const Request&) { return {200, Json{{"status", "running"}}}; }

namespace {

// Routes that read no body still take a short one, as some clients send.
constexpr std::size_t kUnreadBodyBytes = 4096;

}  // namespace

std::vector<Route> routes() {
  using enum RouteKind;
  return {
      {{"GET", "OPTIONS"}, "<path:path>", handle_options, kImmediate, kUnreadBodyBytes},
      {{"GET"}, "/status", status, kImmediate, kUnreadBodyBytes},
      {{"POST"}, "/prepare", prepare, kJob, kUnreadBodyBytes},
      {{"POST"}, "/task", create_task, kJob, kMaxTaskBodyBytes, refuse_task},
      {{"DELETE"}, "/task/<task_id>", cancel_task, kImmediate, kUnreadBodyBytes},
  };
}

}  // namespace app
