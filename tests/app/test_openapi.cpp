// GET /openapi.json of the real binary describes exactly the routes the service has.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "app/routes.hpp"
#include "async_tasks/async_task.hpp"
#include "base/text.hpp"
#include "face/face.hpp"
#include "testing/server_process.hpp"
#include "testing/test_jobs.hpp"

namespace {

using nlohmann::json;

// A route rule as an OpenAPI path: "<name>" reads "{name}", the catch-all "/{path}".
std::string openapi_path(const std::string& rule) {
  if (rule == "<path:path>") return "/{path}";
  std::string path;
  for (const char c : rule) path += c == '<' ? '{' : c == '>' ? '}' : c;
  return path;
}

TEST(OpenApi, TheDocumentNamesEveryRouteAndMethodOfTheServiceAndNoOther) {
  test_support::TestJobs jobs;
  async_tasks::AsyncTask runner;
  app::TaskRoutes tasks(jobs.jobs, runner);
  app::Uploads uploads(app::UploadSettings{});
  app::ServiceInfo info(jobs.jobs, app::ServiceSettings{}, uploads);
  std::set<std::pair<std::string, std::string>> table;
  for (const app::Route& route : app::routes(tasks, uploads, info)) {
    for (const std::string& method : route.methods) table.emplace(openapi_path(route.rule), base::lower_case(method));
  }

  const test_support::ServerProcess server;
  const auto answer = server.client().Get("/openapi.json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  const json document = json::parse(answer->body);
  EXPECT_EQ(document["openapi"], "3.1.0");
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      if (method == "parameters") continue;
      described.emplace(path, method);
      EXPECT_FALSE(operation.value("responses", json::object()).empty()) << method << " " << path << " has no answers";
    }
  }
  EXPECT_EQ(described, table);
}

}  // namespace
