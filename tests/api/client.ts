// A small typed client of nimbrel, written as a front end would write one:
// types generated from the served document by openapi-typescript, calls
// made through openapi-fetch. It is compiled with tsc --strict, which proves
// that the document lets the type checker follow the replies, and then run
// against the service (replies.mjs). Each `@ts-expect-error` line states
// what the document must rule out; when the document no longer does, the
// line compiles and tsc fails on the unused directive.

import createClient from "openapi-fetch";
import type { components, paths } from "./nimbrel";

type Schemas = components["schemas"];
type LiveLine = paths["/execute"]["post"]["responses"][200]["content"]["application/x-ndjson"];
type TerminalText = paths["/terminal"]["get"]["responses"][101]["content"]["application/json"];

const baseUrl = "http://127.0.0.1:5001";

// Compiles only when `value` has type T; the checks below lean on it.
function expectType<T>(value: T): T {
  return value;
}

// Every class of the whole outcome, and nothing else: a class the document
// stops listing, or a new one it adds, breaks the switch.
function describe(outcome: Schemas["CommandOutcome"]): string {
  switch (outcome.type) {
    case "success":
      expectType<true>(outcome.success);
      expectType<0>(outcome.returncode);
      expectType<"">(outcome.stderr);
      return outcome.stdout;
    case "warning":
      expectType<true>(outcome.success);
      return outcome.stderr;
    case "success_without_output":
      expectType<"">(outcome.stdout);
      return outcome.message;
    case "error":
      expectType<false>(outcome.success);
      expectType<"Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ">(outcome.message);
      // @ts-expect-error after type "error", success is known to be false
      expectType<true>(outcome.success);
      return `${outcome.message}${outcome.stderr} (${outcome.returncode})`;
    default:
      return expectType<never>(outcome);
  }
}

export async function execute(commandLine: string): Promise<string> {
  const nimbrel = createClient<paths, "application/json">({ baseUrl });
  const { data, error } = await nimbrel.POST("/execute", { body: { textoComando: commandLine } });
  if (error !== undefined) {
    // A refusal is an error record or the frame's detail, never an outcome.
    // @ts-expect-error a refusal has no type member
    void error.type;
    return "error" in error ? error.error : error.detail;
  }
  if (data.success) {
    // @ts-expect-error a successful outcome is never of type "error"
    expectType<"error">(data.type);
    return describe(data);
  }
  expectType<"error">(data.type);
  return describe(data);
}

export async function logIn(username: string, password: string): Promise<boolean> {
  const nimbrel = createClient<paths, "application/json">({ baseUrl });
  // No registry: Docker Hub. The service takes null as well as no member.
  const { data, error } = await nimbrel.POST("/docker-login", {
    body: { username, password, registry: null },
  });
  if (error !== undefined) {
    if ("detail" in error) return false;
    expectType<false>(error.success);
    expectType<"error">(error.type);
    return false;
  }
  if (data.type === "success") {
    expectType<true>(data.success);
    expectType<"Login en Docker Hub Exitoso.">(data.message);
    return data.success;
  }
  expectType<false>(data.success);
  expectType<"Error al Iniciar Sesión en Docker Hub.">(data.message);
  // @ts-expect-error a login outcome has only the classes success and error
  expectType<"warning">(data.type);
  return data.success;
}

// The lines of a live reply as they come: each line is one JSON object.
async function* liveLines(body: ReadableStream<Uint8Array>): AsyncGenerator<LiveLine> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffered = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return;
    buffered += decoder.decode(value, { stream: true });
    for (let end; (end = buffered.indexOf("\n")) >= 0; buffered = buffered.slice(end + 1)) {
      yield JSON.parse(buffered.slice(0, end)) as LiveLine;
    }
  }
}

export async function executeLive(
  commandLine: string,
  onOutput: (stream: "stdout" | "stderr", text: string) => void,
): Promise<Exclude<LiveLine, Schemas["LiveChunk"]>> {
  const nimbrel = createClient<paths>({ baseUrl });
  const { data, error } = await nimbrel.POST("/execute", {
    body: { textoComando: commandLine },
    headers: { Accept: "application/x-ndjson" },
    parseAs: "stream",
  });
  if (error !== undefined || data === null) throw new Error("refused before docker ran");
  for await (const line of liveLines(data)) {
    if ("stream" in line) {
      onOutput(line.stream, line.data);
      continue;
    }
    // The last line: an outcome, narrowed by its type like the whole one.
    if (line.type === "error") {
      expectType<false>(line.success);
      // @ts-expect-error a failed command's return code is a number, not 0
      expectType<0>(line.returncode);
    } else {
      expectType<true>(line.success);
      expectType<0>(line.returncode);
    }
    return line;
  }
  throw new Error("the reply ended without an outcome");
}

// The terminal's text messages, as a WebSocket client builds and reads them.
export function firstMessage(commandLine: string, cols: number, rows: number): Schemas["TerminalFirstMessage"] {
  return { textoComando: commandLine, cols, rows };
}

export function resizeMessage(cols: number, rows: number): Schemas["TerminalResize"] {
  return { resize: { cols, rows } };
}

export function readServiceMessage(text: string): string {
  const message = JSON.parse(text) as Schemas["TerminalServiceMessage"];
  expectType<TerminalText>(message);
  if ("error" in message) return message.error;
  if ("detail" in message) return message.detail;
  expectType<Schemas["TerminalOutcome"]>(message);
  // @ts-expect-error a terminal's output is never stderr, so never a warning
  if (message.type === "warning") return message.message;
  return message.success ? "ended" : `failed with ${message.returncode}`;
}
