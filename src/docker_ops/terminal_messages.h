#pragma once
// The text messages a terminal's client sends, read as pure values. Binary
// messages carry keystrokes and are never parsed.

#include <boost/json/object.hpp>
#include <string_view>

#include "process/pty_child.h"
#include "util/result.h"

namespace nimbrel::docker_ops {

using process::WindowSize;

// Either side of a window, in character cells. A terminal is never empty, and
// a program may allocate a screen of cols * rows cells, so both are bounded.
inline constexpr unsigned kMaxWindowSide = 1000;

// The first message, {"textoComando": TEXT, "cols": N, "rows": N}, as the
// object it must be (parsed as a request body is: nesting bounded, a member
// named twice keeps its last value, other members ignored). Fails, saying
// why, when it is not JSON or not an object. textoComando is checked by the
// caller as POST /execute checks it; the size by window_size_of.
Result<boost::json::object> parse_first_message(std::string_view text);

// The members "cols" and "rows" of `message`: whole numbers from 1 to
// kMaxWindowSide (a number written with a fraction, such as 80.0, is not).
// Fails, saying which member is wrong, when either is missing or is not
// such a number.
Result<WindowSize> window_size_of(const boost::json::object& message);

// A later text message, {"resize": {"cols": N, "rows": N}}: the new size.
// Fails, saying why, on anything else.
Result<WindowSize> parse_resize(std::string_view text);

}  // namespace nimbrel::docker_ops
