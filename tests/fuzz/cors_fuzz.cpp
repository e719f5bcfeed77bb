// The cross-origin decision on any request fields and allowed list: no
// Origin passes untouched, an unlisted or repeated one is refused without
// headers, and a listed one is named exactly (never "*"), with the preflight
// granting just the method and headers asked for.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "frame/cors.h"

namespace {

using nimbrel::fuzz::check;
using nimbrel::frame::CorsDecision;
using nimbrel::frame::CorsRequest;
using nimbrel::frame::decide_cors;

// Value of the first header of that name, if any.
std::optional<std::string> header(const CorsDecision& decision, const std::string& name) {
  for (const auto& [key, value] : decision.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string method = input.ConsumeBool() ? "OPTIONS" : input.ConsumeRandomLengthString(10);
  const std::optional<std::string> origin =
      input.ConsumeBool() ? std::optional(input.ConsumeRandomLengthString(40)) : std::nullopt;
  const std::optional<std::string> request_method =
      input.ConsumeBool() ? std::optional(input.ConsumeRandomLengthString(10)) : std::nullopt;
  const std::optional<std::string> request_headers =
      input.ConsumeBool() ? std::optional(input.ConsumeRandomLengthString(60)) : std::nullopt;
  const bool several_origins = input.ConsumeBool();
  const bool list_the_origin = input.ConsumeBool();
  std::vector<std::string> allowed(input.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (std::string& a : allowed) a = input.ConsumeRandomLengthString(40);
  if (origin && list_the_origin) {
    allowed.insert(
        allowed.begin() + static_cast<std::ptrdiff_t>(
                              input.ConsumeIntegralInRange<std::size_t>(0, allowed.size())),
        *origin);
  }

  CorsRequest request;
  request.method = method;
  if (origin) request.origin = *origin;
  if (request_method) request.request_method = *request_method;
  if (request_headers) request.request_headers = *request_headers;
  request.several_origins = several_origins;
  const CorsDecision decision = decide_cors(request, allowed);

  if (!origin) {
    check(decision.kind == CorsDecision::Kind::kPass && decision.headers.empty(),
          "a request without Origin was not passed untouched");
    return 0;
  }
  const bool listed = std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
  if (!listed || several_origins) {
    check(decision.kind == CorsDecision::Kind::kRefuse && decision.headers.empty(),
          "an unlisted or repeated Origin was not refused");
    return 0;
  }
  check(decision.kind != CorsDecision::Kind::kRefuse, "a listed origin was refused");
  check(header(decision, "Access-Control-Allow-Origin") == *origin, "the origin is not named");
  check(header(decision, "Access-Control-Allow-Credentials") == "true", "credentials not allowed");
  check(header(decision, "Vary") == "Origin", "no Vary: Origin");
  const bool preflight = method == "OPTIONS" && request_method.has_value();
  check((decision.kind == CorsDecision::Kind::kPreflight) == preflight, "preflight misjudged");
  if (preflight) {
    check(header(decision, "Access-Control-Allow-Methods") == *request_method,
          "another method granted");
    check(header(decision, "Access-Control-Allow-Headers") == request_headers,
          "other headers granted");
    check(header(decision, "Access-Control-Max-Age") == "600", "no Max-Age");
  } else {
    check(header(decision, "Access-Control-Expose-Headers") == "Retry-After, Allow",
          "Retry-After and Allow not exposed");
    check(decision.headers.size() == 4, "preflight headers on a request that is none");
  }
  return 0;
}
