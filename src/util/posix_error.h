#pragma once
// errno turned into a value that carries its context, e.g.
// "posix_spawnp docker: No such file or directory".

#include <string>
#include <string_view>

namespace nimbrel {

// The text "<context>: <strerror(error_number)>".
std::string posix_error(std::string_view context, int error_number);

}  // namespace nimbrel
