// The Host rule on any text: whatever passes names the loopback service, by
// one of the four accepted names, with nothing but a port of digits after.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "frame/loopback_host.h"

// Input the rule rejects ends the run at once; accepted input loses its port, is lowercased, and
// must then equal a fixed name or be a well-formed subdomain, or the run aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  if (!nimbrel::frame::is_loopback_host(host)) return 0;

  std::string name = host;
  const auto colon = name.rfind(':');
  // A closing bracket at the end means the last colon is inside the address: "[::1]:80" is cut to
  // "[::1]", but a bare "[::1]" would become "[:".
  if (colon != std::string::npos && name != "[::1]" && name.back() != ']') {
    const std::string port = name.substr(colon + 1);
    // An empty port, as in "localhost:", passes: all_of is true on an empty range.
    nimbrel::fuzz::check(
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }),
        "a port that is not digits passed");
    name.erase(colon);
  }
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  const std::string suffix = ".localhost";
  // The size test comes first so the subtraction below cannot wrap; "a.localhost" qualifies,
  // ".localhost" and "a..localhost" do not.
  const bool subdomain =
      name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
      name.front() != '.' && name.find("..") == std::string::npos &&
      std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
      });
  nimbrel::fuzz::check(name == "127.0.0.1" || name == "localhost" || name == "[::1]" || subdomain,
                       "a name other than the loopback ones passed");
  return 0;
}
