#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/application.hpp"
#include "app/model_facts.hpp"
#include "app/settings.hpp"
#include "app/uploads.hpp"
#include "base/whole_file.hpp"
#include "face/face.hpp"

namespace app {

// GET /info: what this service is and takes, for a user interface to adapt to:
// the version, whether the models are loaded and, for each, its file, digest and
// the providers its nodes run on, the settings that bound what it takes, its
// formats and its routes. The jobs, the uploads and the settings must outlive it.
class ServiceInfo {
 public:
  // `settings` as read at start-up, before any model was loaded (loading writes
  // the engine's model paths, which a request must not read while it happens).
  ServiceInfo(face::Jobs& jobs, const ServiceSettings& settings, const Uploads& uploads)
      : _jobs(jobs), _settings(settings), _uploads(uploads), _models(engine_models(jobs.engine)) {}
  ServiceInfo(const ServiceInfo&) = delete;
  ServiceInfo& operator=(const ServiceInfo&) = delete;

  // The routes the answer lists, each method and rule; set once, before serving.
  void list_routes(const std::vector<Route>& routes);

  Reply info(const Request& request) const;

 private:
  Json model(const EngineModel& model) const;
  // The file's digest, read again only when the file changed (a model takes seconds to read).
  std::optional<ModelFileDigest> digest(const pelora::ModelFile& file, const std::string& path) const;

  face::Jobs& _jobs;
  const ServiceSettings _settings;
  const Uploads& _uploads;
  const std::vector<EngineModel> _models;
  std::vector<std::pair<std::string, std::string>> _routes;  // method, rule
  mutable std::mutex _mutex;
  mutable std::map<std::string, std::pair<base::FileStamp, ModelFileDigest>> _digests;
};

}  // namespace app
