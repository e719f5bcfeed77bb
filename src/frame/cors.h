#pragma once
// The cross-origin policy as a pure decision, made before routing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::frame {

struct CorsRequest {
  std::string_view method;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> request_method;   // Access-Control-Request-Method
  std::optional<std::string_view> request_headers;  // Access-Control-Request-Headers
  bool several_origins = false;                     // more than one Origin field
};

struct CorsDecision {
  enum class Kind {
    kPass,       // go on to routing; add `headers` to whatever reply it gets
    kRefuse,     // 403 at once, no handler runs
    kPreflight,  // 200 at once with `headers`, no handler runs
  };
  Kind kind = Kind::kPass;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The reply fields a listed page may read beyond the CORS-safelisted ones.
inline constexpr std::string_view kExposedHeaders = "Retry-After, Allow";

// A request without Origin passes with no headers. An origin not listed (or a
// request with several Origin fields) is refused. A preflight (OPTIONS with
// Origin and Access-Control-Request-Method) from a listed origin is answered:
// the origin is named (never "*", since credentials are allowed), the
// requested method is granted by name (with credentials "*" would be taken
// literally), exactly the requested headers are granted. Anything else from a
// listed origin passes with the origin named and kExposedHeaders exposed.
CorsDecision decide_cors(const CorsRequest& request, const std::vector<std::string>& allow_origins);

}  // namespace nimbrel::frame
