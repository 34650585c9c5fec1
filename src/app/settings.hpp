#pragma once

#include <span>
#include <string>

#include "app/application.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "face/face.hpp"
#include "pelora/config.hpp"

// The service's settings: every record that the programs hand down, and the one
// table that both reads them from the environment and lists them in --help.
namespace app {

// The HTTP service's own settings.
struct ServerSettings {
  std::string host = "0.0.0.0";           // FACE_SERVER_HOST; empty: the default
  long long port = 8023;                  // FACE_SERVER_PORT
  double request_timeout_seconds = 10.0;  // FACE_SERVER_REQUEST_TIMEOUT, per request
  std::string allowed_origins;            // FACE_SERVER_ALLOWED_ORIGINS, comma-separated origins
  long long max_queued = 64;              // FACE_SERVER_MAX_QUEUED, jobs waiting for their turn
  double memory_release_seconds = 10.0;   // FACE_MEMORY_RELEASE_SECONDS; negative: never
  std::string uploads_folder;             // FACE_UPLOADS_DIR; empty: $XDG_DATA_HOME/lumaris/uploads
  long long max_upload_mib = 2048;        // FACE_MAX_UPLOAD_MB, per upload
  long long uploads_budget_mib = 10240;   // FACE_UPLOADS_BUDGET_MB, for the uploads folder
};

// Everything a program reads from its environment, once, at start-up.
struct ServiceSettings {
  pelora::GlobalConfig engine;
  face::JobSettings jobs;
  ServerSettings server;
  base::LogSettings log;
};

// The intake's settings from the server's: the request timeout in seconds (not
// above 0 or not finite: 10), the comma-separated allowed origins (empty:
// every origin) and the queue's bound (not above 0: 64).
IntakeSettings intake_settings(const ServerSettings& server);

// The settings, one row each: the field, its variable, its default and what it means.
std::span<const base::Setting<ServiceSettings>> settings_table();

// The records as `environment` sets them, through the table. An unset or
// unparsable value keeps its default; nothing is range-checked. The user's
// folders (XDG_STATE_HOME, XDG_CACHE_HOME, HOME) go to the engine's downloads
// and to the log.
ServiceSettings read_service_settings(const base::Environment& environment);

}  // namespace app
