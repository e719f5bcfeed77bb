/*
 * Builds JSON replies: generic_failure goes through detail_reply, and that through json_reply,
 * which serializes the object into a single body piece; json_string stands apart and quotes one
 * text.
 */
#include "frame/replies.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace nimbrel::frame {

WholeReply json_reply(const boost::json::object& object, http::status status) {
  WholeReply reply;
  reply.status = status;
  reply.body.push_back(boost::json::serialize(object));
  return reply;
}

WholeReply detail_reply(http::status status, std::string_view detail) {
  // The serializer escapes `detail`, so a quote in it cannot break the JSON.
  return json_reply({{"detail", detail}}, status);
}

WholeReply generic_failure(std::string_view detail) {
  return detail_reply(http::status::internal_server_error, detail);
}

std::string json_string(std::string_view text) {
  return boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

}  // namespace nimbrel::frame
