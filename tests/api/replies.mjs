// Checks the served document against what the service really answers, with
// the end-to-end tests' fake docker first on the service's PATH, so every
// class of outcome can be had on demand:
// - each reply, whole or line by line, must be valid (JSON Schema 2020-12,
//   oneOf meaning exactly one branch) against the schema the document gives
//   for its path, status and media type, and an outcome must have the class
//   the fake docker was asked for;
// - a terminal's 101 headers and text messages must fit what the document
//   says of them, its close code what the description names;
// - the typed client (client.ts, as compiled by check.sh) must get through
//   openapi-fetch what its types promise, its login with a null registry
//   included.
//
// Usage: node replies.mjs DOCUMENT COMPILED_CLIENT, against the service on
// 127.0.0.1:5001.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import { pathToFileURL } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";
import WebSocket from "ws";

const [documentPath, clientPath] = process.argv.slice(2);
const document = JSON.parse(fs.readFileSync(documentPath, "utf8"));
const base = "http://127.0.0.1:5001";

// OpenAPI's own keywords (discriminator, example) are annotations here.
const ajv = new Ajv2020({ strict: false, allErrors: true });
ajv.addSchema(document, "nimbrel");

const pointer = (...names) => names.map((name) => `/${String(name).replaceAll("~", "~0").replaceAll("/", "~1")}`).join("");

// The validator of the schema documented for a reply, through a response
// given by reference.
function documentedSchema(urlPath, status, mediaType) {
  let where = pointer("paths", urlPath, "post", "responses", status);
  let response = document.paths[urlPath].post.responses[status];
  assert.ok(response, `${urlPath} documents ${status}`);
  if (response.$ref) {
    where = response.$ref.slice(1);
    response = response.$ref.split("/").slice(1).reduce((node, name) => node[name], document);
  }
  assert.ok(response.content?.[mediaType], `${urlPath} ${status} documents ${mediaType}`);
  return ajv.getSchema(`nimbrel#${where}${pointer("content", mediaType, "schema")}`);
}

async function post(urlPath, body, headers = {}) {
  const response = await fetch(`${base}${urlPath}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: response.status, mediaType: response.headers.get("content-type"), text: await response.text() };
}

const live = { Accept: "application/x-ndjson" };
const ran = (textoComando) => ({ textoComando });
const credentials = { username: "me", password: "secret" };

// [path, body, headers, status, class of the outcome (of the last line when
// live), when the reply is an outcome]
const cases = [
  ["/execute", ran("docker stdout hello"), {}, 200, "success"],
  ["/execute", ran("docker stderr careful"), {}, 200, "warning"],
  ["/execute", ran("docker both out err"), {}, 200, "warning"],
  ["/execute", ran("docker exit 0"), {}, 200, "success_without_output"],
  ["/execute", ran("docker exit 3"), {}, 200, "error"],
  ["/execute", ran("docker signal TERM"), {}, 200, "error"],
  ["/execute", ran("docker pieces 0.1 'out:a\\n' 'err:b\\n'"), live, 200, "warning"],
  ["/execute", ran("docker stdout hello"), live, 200, "success"],
  ["/execute", ran("docker exit 0"), live, 200, "success_without_output"],
  ["/execute", ran("docker pieces 0 'out:a\\n'"), live, 200, "success"],
  ["/execute", ran("docker exit 2"), live, 200, "error"],
  ["/execute", {}, {}, 400],
  ["/execute", ran("ls"), {}, 403],
  ["/execute", ran("ls"), live, 403],
  ["/execute", ran("docker 'open"), {}, 500],
  ["/execute", "[1]", {}, 500],
  ["/docker-login", { ...credentials, registry: null }, {}, 200, "success"],
  ["/docker-login", { ...credentials, registry: "127.0.0.1:5050" }, {}, 200, "success"],
  ["/docker-login", { ...credentials, username: "wrong" }, {}, 200, "error"],
  ["/docker-login", { username: "" }, {}, 400],
  ["/docker-login", { username: 5, password: "x" }, {}, 500],
  ["/docker-login", "not json", {}, 500],
];

test("every reply fits the schema documented for its status and media type", async () => {
  for (const [urlPath, body, headers, status, outcomeClass] of cases) {
    const where = `POST ${urlPath} ${JSON.stringify(body)} ${JSON.stringify(headers)}`;
    const reply = await post(urlPath, body, headers);
    assert.equal(reply.status, status, `${where}: ${reply.text}`);
    const validate = documentedSchema(urlPath, String(status), reply.mediaType);
    const items = reply.mediaType === "application/x-ndjson"
      ? reply.text.split("\n").filter((line) => line !== "").map((line) => JSON.parse(line))
      : [JSON.parse(reply.text)];
    for (const item of items) {
      assert.ok(validate(item), `${where}: ${JSON.stringify(item)}: ${JSON.stringify(validate.errors)}`);
    }
    if (outcomeClass) assert.equal(items.at(-1).type, outcomeClass, where);
  }
});

test("the typed client gets what its types promise", async () => {
  const client = await import(pathToFileURL(clientPath).href);
  assert.equal(await client.execute("docker stdout hello"), "hello");
  assert.equal(await client.execute("docker exit 0"), "Comando ejecutado correctamente sin devolver una salida.");
  assert.equal(await client.execute("ls"), "Solo se permiten comandos Docker");
  assert.equal(await client.logIn("me", "secret"), true);
  assert.equal(await client.logIn("wrong", "secret"), false);

  const output = [];
  const outcome = await client.executeLive("docker pieces 0.1 'out:a\\n' 'err:b\\n'", (stream, text) => output.push([stream, text]));
  assert.deepEqual(output, [["stdout", "a\n"], ["stderr", "b\n"]]);
  assert.deepEqual(outcome, {
    success: true, type: "warning", message: "Comando ejecutado correctamente, con advertencias", returncode: 0,
  });
});

// One terminal: sends `first`, then collects the 101's headers, the
// service's text messages and the close code.
function terminal(first) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket("ws://127.0.0.1:5001/terminal");
    const texts = [];
    let headers = null;
    socket.on("upgrade", (response) => { headers = response.headers; });
    socket.on("open", () => socket.send(JSON.stringify(first)));
    socket.on("message", (data, isBinary) => { if (!isBinary) texts.push(JSON.parse(data.toString())); });
    socket.on("close", (code) => resolve({ headers, texts, code }));
    socket.on("error", reject);
  });
}

test("a terminal's handshake and text messages fit the document", async () => {
  const upgraded = document.paths["/terminal"].get.responses["101"];
  const textMessage = ajv.getSchema(`nimbrel#${pointer("paths", "/terminal", "get", "responses", "101", "content", "application/json", "schema")}`);
  const serviceMessage = ajv.getSchema("nimbrel#/components/schemas/TerminalServiceMessage");
  const firstMessage = ajv.getSchema("nimbrel#/components/schemas/TerminalFirstMessage");
  const opened = (textoComando, cols = 80) => ({ textoComando, cols, rows: 24 });
  // [first message, class of the outcome or the refusal's member, close code]
  const terminals = [
    [opened("docker stdout hello"), "success", 1000],
    [opened("docker stderr careful"), "success", 1000], // stderr is the terminal too: never a warning
    [opened("docker exit 0"), "success_without_output", 1000],
    [opened("docker exit 3"), "error", 1000],
    [opened("ls"), "error record", 1008],
    [opened("docker ps", 0), "detail", 1008],
  ];
  for (const [first, expected, code] of terminals) {
    const where = JSON.stringify(first);
    if (first.cols > 0) assert.ok(firstMessage(first), `${where}: a valid first message`);
    else assert.equal(firstMessage(first), false, `${where}: not a valid first message`);
    const ended = await terminal(first);
    for (const [name, header] of Object.entries(upgraded.headers)) {
      const value = ended.headers[name.toLowerCase()];
      assert.ok(ajv.validate(header.schema, value), `${where}: 101 ${name}: ${value}`);
    }
    assert.equal(ended.texts.length, 1, `${where}: one text message`);
    const [message] = ended.texts;
    assert.ok(textMessage(message) && serviceMessage(message), `${where}: ${JSON.stringify(message)}: ${JSON.stringify(serviceMessage.errors)}`);
    const kind = "type" in message ? message.type : "error" in message ? "error record" : "detail";
    assert.equal(kind, expected, `${where}: ${JSON.stringify(message)}`);
    assert.equal(ended.code, code, where);
  }
});
