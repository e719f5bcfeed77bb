#pragma once
// Choosing between the reply formats a handler can produce from the media
// ranges a client lists in its Accept fields.

#include <string_view>
#include <vector>

namespace nimbrel::frame {

// True when the client names `wanted` itself (not through a wildcard) with a
// weight above zero and at least as high as the weight it gives `usual`,
// where `usual` also takes the weight of "type/*" ranges of its type and of
// "*/*". Media types compare case-insensitively; commas and semicolons inside
// quoted parameter values are part of the value. An entry with a weight that
// is not a valid qvalue is ignored. `accept_values` are the values of every
// Accept field, in order.
// REQUIRES: `wanted` and `usual` are "type/subtype" in lower case.
bool prefers_named(const std::vector<std::string_view>& accept_values, std::string_view wanted,
                   std::string_view usual);

}  // namespace nimbrel::frame
