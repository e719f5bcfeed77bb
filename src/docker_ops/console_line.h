#pragma once
// The one console line written for each command request.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace nimbrel::docker_ops {

// "Comando recibido:  " (two spaces) followed by the command text and "\n".
//  - `command` is the request's textoComando, nullptr when absent. An absent
//    member is written as `null`; a value that is not text as its JSON form.
//  - Control characters (C0, DEL and C1) in the text are written as escapes
//    (`\n`, `\r`, `\t`, otherwise `\xHH` with the code point in hex), so every
//    request yields exactly one line and no terminal escape sequence from a
//    request reaches the operator's terminal. A text without control
//    characters is written unchanged.
//  - In a `docker login` (also after global options such as `--debug` or
//    `-H HOST`), a password given on the command line (`-p V`, `-pV`,
//    `--password V`, `--password=V`) is written as `***`, also when the text
//    cannot be split. Other subcommands are untouched: `docker run -p 80:80`.
std::string console_line(const boost::json::value* command);

// The masking step alone, on the raw (valid UTF-8) text. The text is read as
// it would be run (trimmed of white space, split leniently); everything but
// the password spans is kept byte for byte.
std::string mask_login_password(std::string_view text);

}  // namespace nimbrel::docker_ops
