#include "frame/cors.h"

#include <algorithm>

namespace nimbrel::frame {

CorsDecision decide_cors(const CorsRequest& request, const std::vector<std::string>& allow_origins) {
  CorsDecision decision;
  if (!request.origin) return decision;

  const bool listed = std::find(allow_origins.begin(), allow_origins.end(), *request.origin) !=
                      allow_origins.end();
  if (!listed || request.several_origins) {
    decision.kind = CorsDecision::Kind::kRefuse;
    return decision;
  }

  auto& headers = decision.headers;
  headers.emplace_back("Access-Control-Allow-Origin", std::string(*request.origin));
  headers.emplace_back("Access-Control-Allow-Credentials", "true");
  headers.emplace_back("Vary", "Origin");

  if (request.method == "OPTIONS" && request.request_method) {
    decision.kind = CorsDecision::Kind::kPreflight;
    headers.emplace_back("Access-Control-Allow-Methods", std::string(*request.request_method));
    if (request.request_headers) {
      headers.emplace_back("Access-Control-Allow-Headers", std::string(*request.request_headers));
    }
    headers.emplace_back("Access-Control-Max-Age", "600");
    return decision;
  }
  // A page reads only the safelisted reply fields unless told otherwise, and
  // it is meant to act on these two (a 503's wait, a 405's methods).
  headers.emplace_back("Access-Control-Expose-Headers", std::string(kExposedHeaders));
  return decision;
}

}  // namespace nimbrel::frame
