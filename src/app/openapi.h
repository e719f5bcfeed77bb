#pragma once
// The machine-readable description of the service's endpoints, served as
// GET /openapi.json.

#include <string_view>

namespace nimbrel::app {

// An OpenAPI 3.1 document titled after the service, describing its four
// paths (/execute, /docker-login, /terminal and /openapi.json itself), their
// request bodies, replies and statuses, and the terminal's messages. Each
// outcome record is a union told apart by its type member. Valid UTF-8
// JSON.
std::string_view openapi_document();

}  // namespace nimbrel::app
