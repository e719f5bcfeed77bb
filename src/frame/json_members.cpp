#include "frame/json_members.h"

#include <utility>

#include "frame/replies.h"

namespace nimbrel::frame {

void JsonMembers::name(std::string_view name) {
  if (!first_) open_ += ',';
  first_ = false;
  open_ += json_string(name);
  open_ += ':';
}

JsonMembers& JsonMembers::text(std::string_view name, std::string_view value) {
  this->name(name);
  open_ += json_string(value);
  return *this;
}

JsonMembers& JsonMembers::escaped_text(std::string_view name,
                                       std::vector<std::string> escaped_pieces) {
  this->name(name);
  open_ += '"';
  pieces_.push_back(std::exchange(open_, {}));
  for (auto& piece : escaped_pieces) {
    if (!piece.empty()) pieces_.push_back(std::move(piece));
  }
  open_ = '"';
  return *this;
}

JsonMembers& JsonMembers::boolean(std::string_view name, bool value) {
  this->name(name);
  open_ += value ? "true" : "false";
  return *this;
}

JsonMembers& JsonMembers::integer(std::string_view name, long long value) {
  this->name(name);
  open_ += std::to_string(value);
  return *this;
}

std::vector<std::string> JsonMembers::close(std::string_view after) {
  open_ += '}';
  open_ += after;
  pieces_.push_back(std::move(open_));
  return std::move(pieces_);
}

}  // namespace nimbrel::frame
