#pragma once
// Which Host header values name this machine's loopback service. A page that
// rebinds its own DNS name to 127.0.0.1 reaches the service with that name in
// Host and without Origin on its same-origin requests; refusing every other
// name keeps such pages out.

#include <string_view>

namespace nimbrel::frame {

// True for 127.0.0.1, localhost, a name ending in ".localhost" (each label
// non-empty) and [::1], compared without regard to case, each with or without
// ":port" (digits only). False for everything else, including other loopback
// addresses and an unbracketed ::1.
bool is_loopback_host(std::string_view host);

}  // namespace nimbrel::frame
