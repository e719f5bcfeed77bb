#pragma once
// Sizes as the service's messages state them, so a text that names a limit is
// built from the limit itself and cannot drift from it.

#include <cstddef>
#include <string>

namespace nimbrel {

// "64 MiB", "8 KiB", or "1000 bytes": the largest binary unit that divides
// `bytes` exactly.
std::string size_text(std::size_t bytes);

}  // namespace nimbrel
