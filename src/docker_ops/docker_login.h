#pragma once
// POST /docker-login: logs the machine's docker client in to a registry, the
// password handed to docker on its stdin and nowhere else.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "frame/replies.h"
#include "docker_ops/run_slot.h"
#include "frame/message.h"

namespace nimbrel::docker_ops {

inline constexpr std::string_view kCredentialsRequired = "Username y password son obligatorios";
inline constexpr std::string_view kLoginSucceeded = "Login en Docker Hub Exitoso.";
inline constexpr std::string_view kLoginFailed = "Error al Iniciar Sesión en Docker Hub.";

// Refuses (400) when username or password is not given, without starting
// anything. Otherwise runs `docker login -u USER --password-stdin [-- REGISTRY]`
// with the password's UTF-8 bytes, exactly as received, on stdin, and answers
// 200 with success, type, message, stdout, stderr, returncode in that order,
// whatever docker's exit status. A member given but not text, a docker that
// cannot start or any other failure of the run is a 500 with success false,
// type "error" and a description that never contains the password. Writes no
// console line. A body that is not a JSON object gets the generic failure.
boost::asio::awaitable<frame::Reply> docker_login(const frame::Request& request,
                                                    RunSlot& slot);

}  // namespace nimbrel::docker_ops
