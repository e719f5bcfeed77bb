#include "util/posix_error.h"

#include <cstring>

namespace nimbrel {

std::string posix_error(std::string_view context, int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  std::string text(context);
  text += ": ";
  text += message;
  return text;
}

}  // namespace nimbrel
