#pragma once

#include "app/application.hpp"

namespace app {

// GET /openapi.json: an OpenAPI 3.1 description of every route, its members, answers and headers.
Reply openapi_document(const Request& request);

}  // namespace app
