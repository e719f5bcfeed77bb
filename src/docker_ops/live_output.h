#pragma once
// The opt-in streaming reply of POST /execute: docker's output as NDJSON
// lines while it runs, then one line with the outcome.

#include <memory>

#include "docker_ops/docker_run.h"
#include "frame/replies.h"
#include "frame/message.h"

namespace nimbrel::docker_ops {

inline constexpr std::string_view kNdjson = "application/x-ndjson";

// True when the request's Accept fields give application/x-ndjson, named
// itself, the highest non-zero weight (JSON, application/* and */* weigh
// against it).
bool wants_live_output(const frame::Request& request);

// A 200 reply with Content-Type application/x-ndjson whose body is produced
// while `run` goes on: one {"stream":"stdout"|"stderr","data":TEXT} line per
// piece docker writes, TEXT decoded as in the whole reply (CR LF and lone CR
// to LF, invalid UTF-8 to U+FFFD, never splitting a sequence or a CR LF pair
// between lines), then {"success","type","message","returncode"} classified
// as the whole reply would be. Nothing is collected, so no output limit
// applies; a reader that does not keep up makes docker wait.
frame::Reply live_output_reply(std::unique_ptr<DockerRun> run);

}  // namespace nimbrel::docker_ops
