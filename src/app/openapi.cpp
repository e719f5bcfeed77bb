#include "app/openapi.h"

#include <string>

#include "app/routes.h"
#include "docker_ops/docker_run.h"
#include "docker_ops/run_slot.h"
#include "docker_ops/terminal.h"
#include "docker_ops/terminal_messages.h"
#include "frame/message.h"
#include "frame/session.h"
#include "util/size_text.h"

namespace nimbrel::app {
namespace {

// Written by hand and kept beside the code it describes; the browser tests
// validate it and compare the member order of real replies with its schemas,
// and the API tests lint it and compile a typed client against it. Each
// outcome record is a union of one closed branch per class, with type,
// message and success constant in each, so that a client narrowing on one
// knows the others; the browser tests read a union only one level deep, so
// a reply's schema is a branch or a oneOf of branches, never a oneOf of
// unions.
// The version comes from the build, so the document never lags the binary;
// the limits it names come from the code's own constants, filled in for
// each {name} below.
constexpr std::string_view kTemplate = R"json({
"openapi": "3.1.0",
"info": {
  "title": "Nimbrel",
  "version": ")json" NIMBREL_VERSION R"json(",
  "summary": "Runs docker client command lines for a front end on the same machine.",
  "description": "A local service on 127.0.0.1:5001 that runs the machine's docker client and answers with docker's exit status and its whole standard output and standard error. One docker child runs at a time for /execute and /docker-login; requests that need one wait in arrival order, everything else is answered at once. Terminals (GET /terminal) run beside that rule, at most {terminals} at once.\n\nWho may call it: no request carries credentials (security is empty); who may call is decided by the local user that owns the calling program, asked of the kernel when it connects, and for web pages by their origin. Programs of the user the service runs as, of root and of each --allow-user are served (with --allow-any-user, every user's); a program of another local user is answered 403 {\"detail\"} as soon as it connects. Web pages are served only when their origin is one of the --allow-origin origins. One user may hold at most {connections per user} connections open at once.\n\nCross-origin calls: a request without an Origin header is served and its reply carries no cross-origin headers. A request whose Origin is not one of the origins given with --allow-origin (compared as exact text: scheme, host and port) is refused with 403 and {\"detail\"} before anything runs. A preflight from a listed origin is answered at once; every other reply to a listed origin carries Access-Control-Allow-Origin naming it, Access-Control-Allow-Credentials: true, Access-Control-Expose-Headers (Retry-After and Allow, so that a page can read them) and Vary: Origin.\n\nThe frame's own replies share the shape {\"detail\": text}: 404 for other paths, 405 with Allow for other methods on a known path, 403 for an origin not listed, 400 for malformed HTTP, 413 for a body over {body limit}, 431 for header fields, a chunk line or trailer fields over {header limit}, 501 for a transfer coding other than chunked, 500 for the generic failure (a body that is not a JSON object, a textoComando that is not text), 503 while the service stops. The endpoints' own replies never have a detail member, so a client can tell the two apart.\n\nOutcome records are unions told apart by their type member: each branch fixes type, message and success, so a client that has checked type knows success, and the other way round.\n\nRequest bodies are read as JSON whatever their Content-Type; only /execute and /docker-login read theirs, and a body sent to another path is dropped unread.",
  "contact": {"name": "Nimbrel developers"},
  "license": {"name": "All rights reserved: no licence has been granted yet", "identifier": "LicenseRef-AllRightsReserved"}
},
"servers": [{"url": "http://127.0.0.1:5001", "description": "The only address the service listens on"}],
"security": [],
"tags": [
  {"name": "docker", "description": "docker client command lines, whole or as their output comes, and registry logins; one docker child at a time"},
  {"name": "terminal", "description": "A docker command line on a pseudo-terminal, over a WebSocket"},
  {"name": "cors", "description": "Preflights of cross-origin calls from the listed origins"},
  {"name": "document", "description": "This description of the service"}
],
"paths": {
  "/execute": {
    "post": {
      "operationId": "executeCommand",
      "tags": ["docker"],
      "summary": "Run a docker client command line",
      "description": "Writes the console line \"Comando recibido:  TEXT\" on the service's standard output, then checks the text: it must start with the word docker once white space is trimmed. The text is split into words by the quoting rules of the POSIX shell (single and double quotes, backslashes) and nothing else: no shell runs, and ; | & $ * > are ordinary characters of docker's arguments. docker is started with the words after the first as its arguments. Whatever docker's exit status, the reply is 200 with the outcome record.\n\nLive output: with Accept: application/x-ndjson the 200 reply is application/x-ndjson with chunked transfer encoding instead, sent while docker runs. Each line is one JSON object of the LiveLine schema followed by a line feed: one LiveChunk ({stream, data}) per piece of output as docker writes it, then exactly one outcome record ({success, type, message, returncode}) as the last line. Refusals and failures before docker starts are the same as without it. Closing the connection ends the command.",
      "requestBody": {
        "required": true,
        "content": {
          "application/json": {
            "schema": {"$ref": "#/components/schemas/CommandRequest"},
            "examples": {
              "ps": {"value": {"textoComando": "docker ps"}},
              "quoted": {"value": {"textoComando": "docker run --rm busybox sh -c 'echo hello; echo oops >&2'"}}
            }
          }
        }
      },
      "responses": {
        "200": {
          "description": "docker ran; its exit status, whole output and outcome class. Live: one line per piece of output, then the outcome.",
          "content": {
            "application/json": {
              "schema": {"$ref": "#/components/schemas/CommandOutcome"},
              "examples": {
                "success": {"value": {"success": true, "stdout": "CONTAINER ID   IMAGE   COMMAND   CREATED   STATUS   PORTS   NAMES\n", "stderr": "", "type": "success", "message": "Comando ejecutado correctamente.", "returncode": 0}},
                "error": {"value": {"success": false, "stdout": "", "stderr": "Error response from daemon: No such container: web\n", "type": "error", "message": "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ", "returncode": 1}}
              }
            },
            "application/x-ndjson": {
              "schema": {"$ref": "#/components/schemas/LiveLine"},
              "examples": {
                "output": {"summary": "A line of output (any number of them come first)", "value": {"stream": "stdout", "data": "Pulling from library/busybox\n"}},
                "outcome": {"summary": "The last line", "value": {"success": true, "type": "success", "message": "Comando ejecutado correctamente.", "returncode": 0}}
              }
            }
          }
        },
        "400": {
          "description": "textoComando is missing, null, false, 0, the empty text, [] or {} (error record), or the HTTP request is malformed (detail).",
          "content": {
            "application/json": {
              "schema": {"oneOf": [{"$ref": "#/components/schemas/ErrorRecord"}, {"$ref": "#/components/schemas/Detail"}]},
              "examples": {"noCommand": {"value": {"error": "No se recibió un comando"}}}
            }
          }
        },
        "403": {
          "description": "The text does not start with the word docker (error record), or the request's Origin is not listed, or the caller is a program of another local user (detail). Nothing runs.",
          "content": {
            "application/json": {
              "schema": {"oneOf": [{"$ref": "#/components/schemas/ErrorRecord"}, {"$ref": "#/components/schemas/Detail"}]},
              "examples": {
                "notDocker": {"value": {"error": "Solo se permiten comandos Docker"}},
                "origin": {"value": {"detail": "origin not allowed"}}
              }
            }
          }
        },
        "413": {"$ref": "#/components/responses/PayloadTooLarge"},
        "421": {"$ref": "#/components/responses/MisdirectedRequest"},
        "431": {"$ref": "#/components/responses/HeaderFieldsTooLarge"},
        "500": {
          "description": "The run failed: an unclosed quote, a word holding a NUL character, docker could not be started, or the output passed {output limit} (error record). Or the generic failure: the body is not a JSON object, or textoComando is given but is not text (detail).",
          "content": {
            "application/json": {
              "schema": {"oneOf": [{"$ref": "#/components/schemas/ErrorRecord"}, {"$ref": "#/components/schemas/Detail"}]},
              "examples": {
                "unclosedQuote": {"value": {"error": "unclosed double quote"}},
                "notAnObject": {"value": {"detail": "the request body must be a JSON object"}}
              }
            }
          }
        },
        "503": {"$ref": "#/components/responses/Stopping"}
      }
    },
    {preflight preflightExecute}
  },
  "/docker-login": {
    "post": {
      "operationId": "dockerLogin",
      "tags": ["docker"],
      "summary": "Log the docker client in to a registry",
      "description": "Runs docker login -u USERNAME --password-stdin [REGISTRY] and writes the password to docker's standard input exactly as received, with no line end added. The registry joins the command only when given; without it docker logs in to Docker Hub. Writes no console line. The password appears in no reply. Whatever docker's exit status, the reply is 200 with the outcome record; its two sentences name Docker Hub whichever registry was used.",
      "requestBody": {
        "required": true,
        "content": {
          "application/json": {
            "schema": {"$ref": "#/components/schemas/LoginRequest"},
            "examples": {
              "local": {"value": {"username": "me", "password": "secret", "registry": "127.0.0.1:5050"}},
              "dockerHub": {"value": {"username": "me", "password": "secret", "registry": null}}
            }
          }
        }
      },
      "responses": {
        "200": {
          "description": "docker ran; success is true exactly when it ended with exit status 0.",
          "content": {
            "application/json": {
              "schema": {"$ref": "#/components/schemas/LoginOutcome"},
              "examples": {
                "success": {"value": {"success": true, "type": "success", "message": "Login en Docker Hub Exitoso.", "stdout": "Login Succeeded\n", "stderr": "", "returncode": 0}},
                "rejected": {"value": {"success": false, "type": "error", "message": "Error al Iniciar Sesión en Docker Hub.", "stdout": "", "stderr": "Error response from daemon: login attempt to http://127.0.0.1:5050/v2/ failed with status: 401 Unauthorized\n", "returncode": 1}}
              }
            }
          }
        },
        "400": {
          "description": "username or password is missing, null, false, 0 or the empty text; nothing runs (login refusal). Or the HTTP request is malformed (detail).",
          "content": {
            "application/json": {
              "schema": {"oneOf": [{"$ref": "#/components/schemas/LoginRefusal"}, {"$ref": "#/components/schemas/Detail"}]},
              "examples": {"missing": {"value": {"success": false, "type": "error", "message": "Username y password son obligatorios"}}}
            }
          }
        },
        "403": {"$ref": "#/components/responses/OriginNotAllowed"},
        "413": {"$ref": "#/components/responses/PayloadTooLarge"},
        "421": {"$ref": "#/components/responses/MisdirectedRequest"},
        "431": {"$ref": "#/components/responses/HeaderFieldsTooLarge"},
        "500": {
          "description": "A member is given but is not text, a member holds a NUL character, docker could not be started, or the output passed {output limit} (login refusal shape, message describing the failure). Or the generic failure: the body is not a JSON object (detail).",
          "content": {
            "application/json": {
              "schema": {"oneOf": [{"$ref": "#/components/schemas/LoginRefusal"}, {"$ref": "#/components/schemas/Detail"}]},
              "examples": {"notText": {"value": {"success": false, "type": "error", "message": "username must be a text"}}}
            }
          }
        },
        "503": {"$ref": "#/components/responses/Stopping"}
      }
    },
    {preflight preflightDockerLogin}
  },
  "/terminal": {
    "get": {
      "operationId": "openTerminal",
      "tags": ["terminal"],
      "summary": "A docker command line on a terminal, over a WebSocket",
      "description": "A WebSocket upgrade (RFC 6455, version 13) that runs docker on a pseudo-terminal of its own, for docker run -it and docker exec -it. Terminals run beside the one-at-a-time rule of /execute and /docker-login, never waiting for it nor holding it up; at most {terminals} are open at once. Origins: browsers apply no CORS to WebSockets, so this check is the only guard against a foreign page driving a shell. A listed origin or no Origin header is upgraded; any other origin gets 403 {\"detail\": \"origin not allowed\"} and no upgrade. No subprotocol and no extension is chosen.\n\nMessages after the upgrade (described as the content of the 101 reply: text messages are JSON, TerminalClientMessage one way and TerminalServiceMessage the other; binary messages are the terminal's bytes). The client's first message is a text message TerminalFirstMessage, {\"textoComando\": \"docker ...\", \"cols\": N, \"rows\": N}, with cols and rows whole numbers from 1 to {max window side}. The console line is written and textoComando is checked exactly as POST /execute does. A refusal is one text message TerminalRefusal holding the body POST /execute would send ({\"error\": \"No se recibió un comando\"}, {\"error\": \"Solo se permiten comandos Docker\"}, {\"error\": TEXT} for a text that cannot be split or holds a NUL character, {\"detail\": TEXT} for a first message that is binary or not a JSON object, a textoComando that is not text, or a bad cols or rows), then a close with code 1008. A failure to start docker is one text message {\"error\": TEXT}, then a close with 1011.\n\nThen binary messages carry the terminal's bytes both ways, untouched: no UTF-8 repair and no line-end changes (the terminal emulator does those). A client text message TerminalResize, {\"resize\": {\"cols\": N, \"rows\": N}}, sets the window size (the program gets SIGWINCH); any other text message closes with 1008. Keystrokes are never logged.\n\nWhen docker ends: all its output first, then one text message TerminalOutcome, {\"success\", \"type\", \"message\", \"returncode\"} (members in this order; classes and sentences as /execute, the terminal's output counting as stdout and never as stderr, so never warning), then a close.\n\nClose codes the service sends: 1000 docker ended (after the outcome); 1001 docker ended while the service is stopping (after the outcome); 1002 a frame the protocol forbids; 1007 a text message that is not UTF-8; 1008 a refused first message (after the refusal), or a later text message that is not a resize; 1009 a client message over {terminal message limit}; 1011 docker could not be started (after the refusal).\n\nA client that goes away (a close, a reset, or no pong for 60 s to the pings sent after 30 s of silence) hangs the terminal up (docker's session gets SIGHUP), then docker's process group gets SIGTERM and SIGKILL 5 s later. There is no idle limit while docker runs.",
      "parameters": [
        {"name": "Connection", "in": "header", "required": true, "description": "Must hold the token upgrade, in any case; other tokens may come with it.", "schema": {"type": "string"}, "example": "Upgrade"},
        {"name": "Upgrade", "in": "header", "required": true, "schema": {"type": "string", "const": "websocket"}},
        {"name": "Sec-WebSocket-Version", "in": "header", "required": true, "description": "Any other version is answered 426 naming 13.", "schema": {"type": "string", "const": "13"}},
        {"name": "Sec-WebSocket-Key", "in": "header", "required": true, "description": "The base64 text of 16 bytes the client chose at random.", "schema": {"type": "string", "pattern": "^[A-Za-z0-9+/]{22}==$"}, "example": "dGhlIHNhbXBsZSBub25jZQ=="},
        {"name": "Origin", "in": "header", "required": false, "description": "Sent by browsers; must then be a listed origin.", "schema": {"type": "string"}, "example": "http://localhost:3000"}
      ],
      "responses": {
        "101": {
          "description": "Switching Protocols: the connection is a WebSocket from here on. What follows the 101 is not an HTTP body but the WebSocket's messages, described here by their kind: a text message is JSON, a binary message the terminal's bytes.",
          "headers": {
            "Upgrade": {"required": true, "schema": {"type": "string", "const": "websocket"}},
            "Connection": {"required": true, "schema": {"type": "string", "const": "upgrade"}},
            "Sec-WebSocket-Accept": {"required": true, "description": "The base64 text of the SHA-1 of the request's Sec-WebSocket-Key and the GUID of RFC 6455.", "schema": {"type": "string", "pattern": "^[A-Za-z0-9+/]{27}=$"}, "example": "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}
          },
          "content": {
            "application/json": {
              "schema": {
                "description": "A text message: the client's (first message, resizes) or the service's (a refusal, or the outcome as the last message).",
                "oneOf": [{"$ref": "#/components/schemas/TerminalClientMessage"}, {"$ref": "#/components/schemas/TerminalServiceMessage"}]
              },
              "examples": {
                "first": {"summary": "The client's first message", "value": {"textoComando": "docker run --rm -it busybox sh", "cols": 80, "rows": 24}},
                "resize": {"summary": "A new window size", "value": {"resize": {"cols": 120, "rows": 40}}},
                "outcome": {"summary": "The service's last message, then a close with 1000", "value": {"success": false, "type": "error", "message": "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ", "returncode": 130}},
                "refusal": {"summary": "A refused first message, then a close with 1008", "value": {"error": "Solo se permiten comandos Docker"}}
              }
            },
            "application/octet-stream": {
              "schema": {"description": "A binary message: the terminal's bytes, either way, untouched.", "type": "string", "contentMediaType": "application/octet-stream"}
            }
          }
        },
        "400": {"description": "The upgrade request lacks a Sec-WebSocket-Key that is the base64 text of 16 bytes, or the HTTP request is malformed.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}, "example": {"detail": "Sec-WebSocket-Key must be the base64 text of 16 bytes"}}}},
        "403": {"$ref": "#/components/responses/OriginNotAllowed"},
        "421": {"$ref": "#/components/responses/MisdirectedRequest"},
        "426": {
          "description": "The request is not a WebSocket upgrade (it lacks Connection: upgrade or Upgrade: websocket), or the upgrade is not of version 13.",
          "headers": {
            "Upgrade": {"description": "websocket, when the request is not an upgrade", "schema": {"type": "string", "const": "websocket"}},
            "Sec-WebSocket-Version": {"description": "13, when the upgrade is of another version", "schema": {"type": "string", "const": "13"}}
          },
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}, "example": {"detail": "GET /terminal takes a WebSocket upgrade"}}}
        },
        "503": {"description": "{terminals} terminals are open already, or the service is stopping.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}, "examples": {"full": {"value": {"detail": "at most {terminals} terminals may be open at once"}}}}}}
      }
    }
  },
  "/openapi.json": {
    "get": {
      "operationId": "getOpenapiDocument",
      "tags": ["document"],
      "summary": "This document",
      "description": "Served under the same cross-origin policy as the endpoints.",
      "responses": {
        "200": {
          "description": "The OpenAPI 3.1 document of the service.",
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/OpenApiDocument"}}}
        },
        "403": {"$ref": "#/components/responses/OriginNotAllowed"},
        "421": {"$ref": "#/components/responses/MisdirectedRequest"}
      }
    }
  }
},
"components": {
  "schemas": {
    "OpenApiDocument": {
      "type": "object",
      "description": "This OpenAPI 3.1 document. Only the members a client usually reads are described; every other member follows the OpenAPI 3.1 format.",
      "required": ["openapi", "info", "paths"],
      "properties": {
        "openapi": {"type": "string", "examples": ["3.1.0"]},
        "info": {
          "type": "object",
          "required": ["title", "version"],
          "properties": {
            "title": {"type": "string", "const": "Nimbrel"},
            "version": {"type": "string", "description": "The version of the service binary."},
            "summary": {"type": "string"},
            "description": {"type": "string"}
          },
          "additionalProperties": true
        },
        "servers": {"type": "array", "items": {"type": "object", "additionalProperties": true}},
        "paths": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": true}},
        "components": {"type": "object", "additionalProperties": true}
      },
      "additionalProperties": true
    },
    "CommandRequest": {
      "type": "object",
      "required": ["textoComando"],
      "properties": {
        "textoComando": {"type": "string", "description": "A docker client command line; after trimming white space it must start with the word docker.", "examples": ["docker ps", "docker run --rm busybox echo hello"]}
      },
      "description": "Other members are ignored."
    },
    "CommandOutcome": {
      "description": "The outcome of POST /execute, one branch per class. Members are always sent in this order. The class is decided by the first rule that holds: exit status not 0 gives error; stderr not empty gives warning; stdout not empty gives success; otherwise success_without_output. stdout and stderr are docker's whole output, CR LF and lone CR turned into LF.",
      "oneOf": [
        {"$ref": "#/components/schemas/CommandOutcomeSuccess"},
        {"$ref": "#/components/schemas/CommandOutcomeWarning"},
        {"$ref": "#/components/schemas/CommandOutcomeSuccessWithoutOutput"},
        {"$ref": "#/components/schemas/CommandOutcomeError"}
      ],
      "discriminator": {
        "propertyName": "type",
        "mapping": {
          "success": "#/components/schemas/CommandOutcomeSuccess",
          "warning": "#/components/schemas/CommandOutcomeWarning",
          "success_without_output": "#/components/schemas/CommandOutcomeSuccessWithoutOutput",
          "error": "#/components/schemas/CommandOutcomeError"
        }
      }
    },
    "CommandOutcomeSuccess": {
      "type": "object",
      "description": "Exit status 0, output on stdout only.",
      "required": ["success", "stdout", "stderr", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "stdout": {"type": "string", "minLength": 1},
        "stderr": {"type": "string", "const": ""},
        "type": {"type": "string", "const": "success"},
        "message": {"type": "string", "const": "Comando ejecutado correctamente."},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "CommandOutcomeWarning": {
      "type": "object",
      "description": "Exit status 0, output on stderr.",
      "required": ["success", "stdout", "stderr", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "stdout": {"type": "string"},
        "stderr": {"type": "string", "minLength": 1},
        "type": {"type": "string", "const": "warning"},
        "message": {"type": "string", "const": "Comando ejecutado correctamente, con advertencias"},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "CommandOutcomeSuccessWithoutOutput": {
      "type": "object",
      "description": "Exit status 0, no output at all.",
      "required": ["success", "stdout", "stderr", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "stdout": {"type": "string", "const": ""},
        "stderr": {"type": "string", "const": ""},
        "type": {"type": "string", "const": "success_without_output"},
        "message": {"type": "string", "const": "Comando ejecutado correctamente sin devolver una salida."},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "CommandOutcomeError": {
      "type": "object",
      "description": "Exit status not 0; docker's diagnostics are in stderr. The message ends with a colon and a space.",
      "required": ["success", "stdout", "stderr", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": false},
        "stdout": {"type": "string"},
        "stderr": {"type": "string"},
        "type": {"type": "string", "const": "error"},
        "message": {"type": "string", "const": "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: "},
        "returncode": {"$ref": "#/components/schemas/FailedReturnCode"}
      }
    },
    "FailedReturnCode": {
      "type": "integer",
      "not": {"const": 0},
      "description": "docker's exit code, or the negated number of the signal that ended it; never 0"
    },
    "LiveLine": {
      "description": "One line of a live reply (application/x-ndjson): a LiveChunk per piece of output, in the order docker wrote them, then exactly one outcome record as the last line. The outcome is the command outcome without the output, classified by the same rules; it is told from a chunk by having type instead of stream.",
      "oneOf": [
        {"$ref": "#/components/schemas/LiveChunk"},
        {"$ref": "#/components/schemas/OutcomeSuccess"},
        {"$ref": "#/components/schemas/OutcomeWarning"},
        {"$ref": "#/components/schemas/OutcomeSuccessWithoutOutput"},
        {"$ref": "#/components/schemas/OutcomeError"}
      ]
    },
    "LiveChunk": {
      "type": "object",
      "description": "A piece of docker's output as it was written, decoded as in the whole reply; a UTF-8 sequence or a CR LF pair is never split between two lines.",
      "required": ["stream", "data"],
      "additionalProperties": false,
      "properties": {
        "stream": {"type": "string", "enum": ["stdout", "stderr"]},
        "data": {"type": "string"}
      }
    },
    "OutcomeSuccess": {
      "type": "object",
      "description": "The outcome without the output: exit status 0, output on stdout only.",
      "required": ["success", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "type": {"type": "string", "const": "success"},
        "message": {"type": "string", "const": "Comando ejecutado correctamente."},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "OutcomeWarning": {
      "type": "object",
      "description": "The outcome without the output: exit status 0, output on stderr.",
      "required": ["success", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "type": {"type": "string", "const": "warning"},
        "message": {"type": "string", "const": "Comando ejecutado correctamente, con advertencias"},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "OutcomeSuccessWithoutOutput": {
      "type": "object",
      "description": "The outcome without the output: exit status 0, no output at all.",
      "required": ["success", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "type": {"type": "string", "const": "success_without_output"},
        "message": {"type": "string", "const": "Comando ejecutado correctamente sin devolver una salida."},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "OutcomeError": {
      "type": "object",
      "description": "The outcome without the output: exit status not 0.",
      "required": ["success", "type", "message", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": false},
        "type": {"type": "string", "const": "error"},
        "message": {"type": "string", "const": "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: "},
        "returncode": {"$ref": "#/components/schemas/FailedReturnCode"}
      }
    },
    "LoginRequest": {
      "type": "object",
      "required": ["username", "password"],
      "properties": {
        "username": {"type": "string", "minLength": 1},
        "password": {"type": "string", "minLength": 1, "description": "Written to docker's standard input as UTF-8, exactly as given"},
        "registry": {"type": ["string", "null"], "description": "host[:port] of the registry; Docker Hub when absent, null or empty", "examples": ["127.0.0.1:5050", null]}
      },
      "description": "Other members are ignored."
    },
    "LoginOutcome": {
      "description": "The outcome of POST /docker-login, one branch per class. Members are always sent in this order.",
      "oneOf": [
        {"$ref": "#/components/schemas/LoginOutcomeSuccess"},
        {"$ref": "#/components/schemas/LoginOutcomeError"}
      ],
      "discriminator": {
        "propertyName": "type",
        "mapping": {
          "success": "#/components/schemas/LoginOutcomeSuccess",
          "error": "#/components/schemas/LoginOutcomeError"
        }
      }
    },
    "LoginOutcomeSuccess": {
      "type": "object",
      "description": "docker login ended with exit status 0.",
      "required": ["success", "type", "message", "stdout", "stderr", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": true},
        "type": {"type": "string", "const": "success"},
        "message": {"type": "string", "const": "Login en Docker Hub Exitoso."},
        "stdout": {"type": "string"},
        "stderr": {"type": "string"},
        "returncode": {"type": "integer", "const": 0}
      }
    },
    "LoginOutcomeError": {
      "type": "object",
      "description": "docker login ended with another exit status: the login was rejected or could not be tried.",
      "required": ["success", "type", "message", "stdout", "stderr", "returncode"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": false},
        "type": {"type": "string", "const": "error"},
        "message": {"type": "string", "const": "Error al Iniciar Sesión en Docker Hub."},
        "stdout": {"type": "string"},
        "stderr": {"type": "string", "description": "docker's diagnostics of a rejected login"},
        "returncode": {"$ref": "#/components/schemas/FailedReturnCode"}
      }
    },
    "ErrorRecord": {
      "type": "object",
      "description": "The command endpoint's refusals (400, 403) and run failures (500).",
      "required": ["error"],
      "additionalProperties": false,
      "properties": {"error": {"type": "string"}}
    },
    "LoginRefusal": {
      "type": "object",
      "description": "The login endpoint's refusal (400) and failures (500).",
      "required": ["success", "type", "message"],
      "additionalProperties": false,
      "properties": {
        "success": {"type": "boolean", "const": false},
        "type": {"type": "string", "const": "error"},
        "message": {"type": "string"}
      }
    },
    "Detail": {
      "type": "object",
      "description": "The frame's own replies: not found, method not allowed, origin not listed, malformed or oversize request, generic failure, stopping.",
      "required": ["detail"],
      "additionalProperties": false,
      "properties": {"detail": {"type": "string"}}
    },
    "WindowSide": {
      "type": "integer",
      "minimum": 1,
      "maximum": {max window side},
      "description": "Character cells; a number written with a fraction (80.0) is refused."
    },
    "TerminalFirstMessage": {
      "type": "object",
      "description": "The client's first message on /terminal, a text message: the command line and the window size. Other members are ignored.",
      "required": ["textoComando", "cols", "rows"],
      "properties": {
        "textoComando": {"type": "string", "description": "Checked as POST /execute checks it.", "examples": ["docker run --rm -it busybox sh"]},
        "cols": {"$ref": "#/components/schemas/WindowSide"},
        "rows": {"$ref": "#/components/schemas/WindowSide"}
      }
    },
    "TerminalResize": {
      "type": "object",
      "description": "A later text message of the client on /terminal: the new window size. Any other text message closes with 1008.",
      "required": ["resize"],
      "properties": {
        "resize": {
          "type": "object",
          "required": ["cols", "rows"],
          "properties": {
            "cols": {"$ref": "#/components/schemas/WindowSide"},
            "rows": {"$ref": "#/components/schemas/WindowSide"}
          }
        }
      }
    },
    "TerminalRefusal": {
      "description": "The service's one text message on /terminal when the first message is refused (then a close with 1008) or docker cannot be started (an error record, then a close with 1011).",
      "oneOf": [{"$ref": "#/components/schemas/ErrorRecord"}, {"$ref": "#/components/schemas/Detail"}]
    },
    "TerminalClientMessage": {
      "description": "A text message of the client on /terminal: the first message, then only resizes.",
      "oneOf": [{"$ref": "#/components/schemas/TerminalFirstMessage"}, {"$ref": "#/components/schemas/TerminalResize"}]
    },
    "TerminalServiceMessage": {
      "description": "The one text message the service sends on /terminal, just before it closes: a refusal, or the outcome once docker has ended.",
      "oneOf": [{"$ref": "#/components/schemas/TerminalRefusal"}, {"$ref": "#/components/schemas/TerminalOutcome"}]
    },
    "TerminalOutcome": {
      "description": "The service's last text message on /terminal, after all of docker's output; then a close with 1000 (1001 when the service is stopping). Classes as POST /execute, the terminal's output counting as stdout, so never warning.",
      "oneOf": [
        {"$ref": "#/components/schemas/OutcomeSuccess"},
        {"$ref": "#/components/schemas/OutcomeSuccessWithoutOutput"},
        {"$ref": "#/components/schemas/OutcomeError"}
      ],
      "discriminator": {
        "propertyName": "type",
        "mapping": {
          "success": "#/components/schemas/OutcomeSuccess",
          "success_without_output": "#/components/schemas/OutcomeSuccessWithoutOutput",
          "error": "#/components/schemas/OutcomeError"
        }
      }
    }
  },
  "responses": {
    "OriginNotAllowed": {
      "description": "The request's Origin is not one of the listed origins, or the caller is a program of another local user; nothing runs. The reply carries no Access-Control-Allow-Origin, so a browser reports a failed fetch.",
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}, "example": {"detail": "origin not allowed"}}}
    },
    "PayloadTooLarge": {
      "description": "The request body is larger than {body limit}; the connection is closed.",
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}}}
    },
    "HeaderFieldsTooLarge": {
      "description": "The request's header fields are larger than {header limit}; the connection is closed.",
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}}}
    },
    "Stopping": {
      "description": "The service was stopped while the request waited or ran, or {waiting} requests already wait for the docker slot, or the bodies of the requests being read or served would take more than {bodies limit} (both then with Retry-After: 1; after the latter the connection is closed).",
      "headers": {"Retry-After": {"description": "1, when the service is not stopping: try again in a second", "schema": {"type": "string", "const": "1"}}},
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}}}
    },
    "MisdirectedRequest": {
      "description": "The Host header (or, for a target in absolute form, its authority, which takes the place of Host) names something other than 127.0.0.1, localhost, a name ending in .localhost, or [::1]. Nothing runs.",
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}}}
    },
    "MethodNotAllowed": {
      "description": "A method the path does not serve (an OPTIONS without Access-Control-Request-Method is not a preflight and gets this too).",
      "headers": {"Allow": {"description": "The path's methods", "schema": {"type": "string"}}},
      "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Detail"}, "example": {"detail": "method not allowed"}}}
    },
    "Preflight": {
      "description": "A preflight from a listed origin, answered at once with an empty body; no handler runs.",
      "headers": {
        "Access-Control-Allow-Origin": {"description": "The request's origin", "schema": {"type": "string"}},
        "Access-Control-Allow-Credentials": {"schema": {"type": "string", "const": "true"}},
        "Access-Control-Allow-Methods": {"description": "The requested method", "schema": {"type": "string"}},
        "Access-Control-Allow-Headers": {"description": "Exactly the requested headers, when some were requested", "schema": {"type": "string"}},
        "Access-Control-Max-Age": {"schema": {"type": "string", "const": "600"}},
        "Vary": {"schema": {"type": "string", "const": "Origin"}}
      }
    }
  },
  "parameters": {
    "Origin": {"name": "Origin", "in": "header", "required": true, "schema": {"type": "string"}, "examples": {"console": {"value": "http://localhost:3000"}}},
    "AccessControlRequestMethod": {"name": "Access-Control-Request-Method", "in": "header", "required": true, "schema": {"type": "string"}, "examples": {"post": {"value": "POST"}}},
    "AccessControlRequestHeaders": {"name": "Access-Control-Request-Headers", "in": "header", "required": false, "schema": {"type": "string"}, "examples": {"json": {"value": "content-type"}}}
  }
}
})json";

// The CORS preflight, the same operation under each path that has one.
constexpr std::string_view kPreflight = R"json(    "options": {
      "operationId": "{operation id}",
      "tags": ["cors"],
      "summary": "CORS preflight",
      "description": "Answered by the frame before routing: a listed origin gets the cross-origin headers for the requested method and headers, any other origin 403.",
      "parameters": [
        {"$ref": "#/components/parameters/Origin"},
        {"$ref": "#/components/parameters/AccessControlRequestMethod"},
        {"$ref": "#/components/parameters/AccessControlRequestHeaders"}
      ],
      "responses": {
        "200": {"$ref": "#/components/responses/Preflight"},
        "403": {"$ref": "#/components/responses/OriginNotAllowed"},
        "405": {"$ref": "#/components/responses/MethodNotAllowed"},
        "421": {"$ref": "#/components/responses/MisdirectedRequest"}
      }
    }
)json";

void replace_all(std::string& text, std::string_view name, std::string_view value) {
  for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

std::string filled_document() {
  std::string text(kTemplate);
  for (const std::string_view operation : {"preflightExecute", "preflightDockerLogin"}) {
    std::string preflight(kPreflight);
    replace_all(preflight, "{operation id}", operation);
    preflight.pop_back();  // its last line end; the template has its own
    replace_all(text, "    {preflight " + std::string(operation) + "}", preflight);
  }
  replace_all(text, "{body limit}", size_text(frame::kBodyLimit));
  replace_all(text, "{header limit}", size_text(frame::kHeaderLimit));
  replace_all(text, "{bodies limit}", size_text(frame::body_memory_limit(kRunQueueCapacity)));
  replace_all(text, "{connections per user}", std::to_string(frame::kConnectionsPerUser));
  replace_all(text, "{output limit}", size_text(docker_ops::kOutputLimit));
  replace_all(text, "{terminals}", std::to_string(docker_ops::kTerminalLimit));
  replace_all(text, "{terminal message limit}", size_text(docker_ops::kTerminalMessageLimit));
  replace_all(text, "{waiting}", std::to_string(docker_ops::kWaitLimit));
  replace_all(text, "{max window side}", std::to_string(docker_ops::kMaxWindowSide));
  return text;
}

}  // namespace

std::string_view openapi_document() {
  static const std::string document = filled_document();
  return document;
}

}  // namespace nimbrel::app
