#pragma once
// Running docker to completion for one request, under the one-at-a-time rule,
// with both output streams collected in full and decoded as they arrive.
// Both endpoints run docker through here.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/output_text.h"
#include "service/run_slot.h"
#include "util/result.h"

namespace nimbrel::docker_ops {

// Collected output of one run, stdout and stderr together. Past it the run is
// ended and fails: memory stays bounded whatever a command prints.
inline constexpr std::size_t kOutputLimit = 64 * 1024 * 1024;

struct RunResult {
  int exit_status = 0;  // exit code, or the negated number of the ending signal
  OutputText stdout_text;
  OutputText stderr_text;
};

// Waits for `slot`, then starts `docker` (found on PATH) with `arguments`
// (the words after "docker"), reads stdout and stderr concurrently to their
// end and waits for the child's exit, all without blocking the loop. With
// `stdin_text`, stdin is a pipe that receives exactly those bytes and is then
// closed (a child that exits without reading them is no failure); without, it
// is /dev/null. When docker has ended, what is left of its process group is
// killed, so a helper that inherited the pipes cannot hold the reply open.
// Fails, saying why, when docker cannot be started or its output passes
// kOutputLimit. The slot is held until the child has been reaped.
boost::asio::awaitable<Result<RunResult>> run_docker(service::RunSlot& slot,
                                                     const std::vector<std::string>& arguments,
                                                     std::optional<std::string_view> stdin_text);

}  // namespace nimbrel::docker_ops
