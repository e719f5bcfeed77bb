#pragma once
// Writes a JSON object member by member, as the pieces of a reply body: short
// members are gathered into one piece, and text already escaped elsewhere
// (docker's output) is spliced in as its own pieces, never copied again. A
// record's member order is then the order of the calls, written once:
//
//   JsonMembers().boolean("success", true).text("type", "success").close()

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::frame {

class JsonMembers {
 public:
  // A member whose value is `value` as a JSON string. REQUIRES: valid UTF-8.
  JsonMembers& text(std::string_view name, std::string_view value);
  // A member whose value is a JSON string whose inside, already escaped, is
  // the concatenation of `escaped_pieces`.
  JsonMembers& escaped_text(std::string_view name, std::vector<std::string> escaped_pieces);
  JsonMembers& boolean(std::string_view name, bool value);
  JsonMembers& integer(std::string_view name, long long value);

  // Ends the object ("}" and then `after`, e.g. a line end) and hands out
  // its pieces. REQUIRES: called once, last.
  std::vector<std::string> close(std::string_view after = {});

 private:
  // Starts a member: the separator, the quoted name and the colon.
  void name(std::string_view name);

  std::vector<std::string> pieces_;
  std::string open_ = "{";  // the piece being gathered
  bool first_ = true;
};

}  // namespace nimbrel::frame
