#include "service/openapi.h"

namespace nimbrel::service {

std::string_view openapi_document() {
  return R"json({"openapi":"3.1.0","info":{"title":"Nimbrel","version":"0.1.0"},"paths":{}})json";
}

}  // namespace nimbrel::service
