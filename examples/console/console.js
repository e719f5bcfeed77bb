// The Nimbrel console: posts docker command lines and registry logins to the
// local service and shows each reply as a card. No dependencies, no build.
//
// Every request is sent at once, even while others are pending: the service
// runs one docker child at a time and answers in arrival order, so the cards
// fill in one after another. Commands ask for live output, so a long `docker
// pull` or `docker logs -f` shows its lines as docker writes them, and a Stop
// button closes the connection, which makes the service end the command.
// All text from the service is put on the page as text, never as markup:
// docker output is whatever a container printed.
"use strict";

(() => {
  const SERVICE = "http://127.0.0.1:5001";
  const MAX_RESULTS = 50;
  const LIVE_TYPE = "application/x-ndjson";
  // A command can write for days (`docker logs -f`): each output box keeps
  // the newest this many characters, in text nodes of about this size.
  const MAX_KEPT_CHARS = 1_000_000;
  const TEXT_NODE_CHARS = 64 * 1024;

  const LABELS = {
    pending: "waiting",
    running: "running",
    stopped: "stopped",
    success: "success",
    warning: "warning",
    error: "error",
    success_without_output: "success, no output",
    refused: "refused",
    failure: "failure",
    unreachable: "unreachable",
  };
  const OUTCOME_TYPES = new Set(["success", "warning", "error", "success_without_output"]);
  const STREAMS = new Set(["stdout", "stderr"]);

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

  // What ends each running request early: the card's Stop button, or the
  // card being dropped from the list.
  const stoppers = new WeakMap();
  // How many characters each output box holds.
  const keptChars = new WeakMap();

  // A live reply that is not what the service sends; reading it stops.
  class UnexpectedLine extends Error {}

  // POSTs a JSON body the way any front end should: JSON content type (which
  // makes the browser ask the service first, in a preflight) and credentials.
  // `live` asks for the output as it is written; the service never streams a
  // login, so only commands ask.
  function post(path, body, { live = false, signal } = {}) {
    const headers = { "Content-Type": "application/json" };
    if (live) headers.Accept = LIVE_TYPE;
    return fetch(SERVICE + path, {
      method: "POST",
      headers,
      credentials: "include",
      body: JSON.stringify(body),
      signal,
    });
  }

  // A live reply is a 200 of the NDJSON type; refusals and failures (400,
  // 403, 500) always come whole, as JSON.
  function isLive(response) {
    const type = (response.headers.get("Content-Type") ?? "").split(";")[0].trim().toLowerCase();
    return response.status === 200 && type === LIVE_TYPE;
  }

  async function readJson(response) {
    try {
      return await response.json();
    } catch {
      return null;  // Not JSON: described below as an unexpected reply.
    }
  }

  // What a whole reply means for the user: the outcome record of a docker
  // run, or a refusal or failure in one of the service's three other shapes
  // ({"error"}, {"success": false, "type": "error", "message"}, {"detail"}).
  function interpret(status, data) {
    if (status === 200 && isObject(data) && OUTCOME_TYPES.has(data.type) && Number.isInteger(data.returncode)) {
      return {
        kind: data.type,
        ran: true,
        message: String(data.message ?? ""),
        stdout: String(data.stdout ?? ""),
        stderr: String(data.stderr ?? ""),
        returncode: data.returncode,
      };
    }
    let message = "Unexpected reply from the service.";
    if (isObject(data)) {
      for (const member of ["error", "detail", "message"]) {
        if (typeof data[member] === "string") {
          message = data[member];
          break;
        }
      }
    }
    return { kind: status >= 400 && status < 500 ? "refused" : "failure", ran: false, message };
  }

  function newCard(requestText) {
    const card = $("result-template").content.firstElementChild.cloneNode(true);
    card.querySelector(".request").textContent = requestText;
    const results = $("results");
    results.prepend(card);
    while (results.children.length > MAX_RESULTS) {
      const dropped = results.lastElementChild;
      stoppers.get(dropped)?.abort();
      dropped.remove();
    }
    $("no-results").hidden = true;
    return card;
  }

  // Shows `outcome` on the card. Members left undefined keep what the card
  // shows: a live card already holds its output when the outcome comes.
  function fill(card, status, outcome) {
    card.dataset.kind = outcome.kind;
    if (status !== undefined) card.dataset.status = String(status);
    if (outcome.ran) card.dataset.ran = "";
    card.querySelector(".kind").textContent = LABELS[outcome.kind] ?? outcome.kind;
    card.querySelector(".status").textContent = status === undefined ? "none" : String(status);
    card.querySelector(".message").textContent = outcome.message;
    if (outcome.returncode !== undefined) card.querySelector(".returncode").textContent = String(outcome.returncode);
    if (outcome.stdout !== undefined) setOutput(card.querySelector(".stdout"), outcome.stdout);
    if (outcome.stderr !== undefined) setOutput(card.querySelector(".stderr"), outcome.stderr);
  }

  function setOutput(box, text) {
    box.textContent = text;
    keptChars.set(box, text.length);
  }

  // Adds live output at the end of a box, as text. Keeps the box scrolled to
  // its end unless the user scrolled up to read, and drops the oldest output
  // beyond MAX_KEPT_CHARS (the box then says so).
  function appendOutput(box, text) {
    if (text === "") return;
    const following = box.scrollHeight - box.scrollTop - box.clientHeight < 8;
    const last = box.lastChild;
    if (last !== null && last.nodeType === Node.TEXT_NODE && last.length + text.length <= TEXT_NODE_CHARS) {
      last.appendData(text);
    } else {
      box.append(document.createTextNode(text));
    }
    let kept = (keptChars.get(box) ?? 0) + text.length;
    while (kept > MAX_KEPT_CHARS && box.firstChild !== box.lastChild) {
      kept -= box.firstChild.length;
      box.firstChild.remove();
      box.dataset.dropped = "";
    }
    keptChars.set(box, kept);
    if (following) box.scrollTop = box.scrollHeight;
  }

  // Reads a live reply as it comes: one JSON object a line, each output line
  // put on the card at once, then the outcome line. A line may be cut
  // anywhere between two reads, even inside a UTF-8 sequence, so bytes are
  // decoded in stream mode and only whole lines are parsed. Resolves to the
  // outcome line, or null when the reply ended without one.
  async function readLive(response, card) {
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const boxes = { stdout: card.querySelector(".stdout"), stderr: card.querySelector(".stderr") };
    let outcome = null;
    let rest = "";
    const take = (text) => {
      let line;
      try {
        line = JSON.parse(text);
      } catch {
        throw new UnexpectedLine("a line of the live reply is not JSON");
      }
      if (isObject(line) && STREAMS.has(line.stream) && typeof line.data === "string") {
        if (outcome === null) appendOutput(boxes[line.stream], line.data);
      } else if (isObject(line) && OUTCOME_TYPES.has(line.type) && Number.isInteger(line.returncode)) {
        outcome = line;
      } else {
        throw new UnexpectedLine("a line of the live reply is neither output nor an outcome");
      }
    };
    try {
      for (;;) {
        const { value, done } = await reader.read();
        const lines = (rest + (done ? decoder.decode() : decoder.decode(value, { stream: true }))).split("\n");
        rest = lines.pop();
        for (const line of lines) if (line !== "") take(line);
        if (done) break;
      }
      if (rest !== "") take(rest);
    } catch (error) {
      // Closing the connection is also what ends the command.
      if (error instanceof UnexpectedLine) reader.cancel().catch(() => {});
      // Once the outcome is in, the command has ended, whatever came after.
      if (outcome === null) throw error;
    }
    return outcome;
  }

  function stopped(card, status, ran, answered) {
    fill(card, status, {
      kind: "stopped",
      ran,
      message: answered
        ? "Stopped: the connection was closed, so the service ends the command (SIGTERM, then SIGKILL " +
          "after a grace period). A container whose main process ignores SIGTERM may keep running: " +
          "see docker ps."
        : "Stopped before the service answered.",
    });
  }

  function unreachable(card) {
    // A browser tells a page nothing more than this, on purpose: the service
    // is down, or it refused this page's origin (no CORS headers, so the
    // reply cannot be read), or the browser blocked the request itself.
    fill(card, undefined, {
      kind: "unreachable",
      ran: false,
      message: `No readable reply from ${SERVICE}: the service is not running, or it was not ` +
        `started with --allow-origin ${location.origin}, or the browser blocked the request.`,
    });
  }

  async function send(card, path, body, { live, signal }) {
    let response;
    try {
      response = await post(path, body, { live, signal });
    } catch {
      if (signal.aborted) stopped(card, undefined, false, false);
      else unreachable(card);
      return;
    }
    if (!isLive(response)) {
      const data = await readJson(response);
      if (signal.aborted) stopped(card, response.status, false, true);
      else fill(card, response.status, interpret(response.status, data));
      return;
    }
    // The command runs from here on; its output comes in as it is written.
    fill(card, 200, { kind: "running", ran: true, message: "" });
    let outcome;
    try {
      outcome = await readLive(response, card);
    } catch (error) {
      if (signal.aborted) {
        stopped(card, 200, true, true);
      } else if (error instanceof UnexpectedLine) {
        fill(card, 200, { kind: "failure", ran: true, message: `Unexpected reply from the service: ${error.message}.` });
      } else {
        fill(card, 200, { kind: "failure", ran: true, message: "The connection broke before the command's outcome came." });
      }
      return;
    }
    if (outcome === null) {
      fill(card, 200, { kind: "failure", ran: true, message: "The live reply ended without the command's outcome." });
      return;
    }
    fill(card, 200, {
      kind: outcome.type,
      ran: true,
      message: String(outcome.message ?? ""),
      returncode: outcome.returncode,
    });
  }

  // Sends one request for a new card; `live` requests get a Stop button
  // for as long as they run.
  async function start(requestText, path, body, { live = false } = {}) {
    const card = newCard(requestText);
    const controller = new AbortController();
    stoppers.set(card, controller);
    const stop = card.querySelector(".stop");
    if (live) {
      stop.hidden = false;
      stop.addEventListener("click", () => {
        stop.disabled = true;
        stop.textContent = "Stopping…";
        controller.abort();
      }, { once: true });
    }
    try {
      await send(card, path, body, { live, signal: controller.signal });
    } finally {
      stop.hidden = true;
      stoppers.delete(card);
    }
    return card;
  }

  function runCommand(event) {
    event.preventDefault();
    const text = $("command").value;
    start(text, "/execute", { textoComando: text }, { live: true });
  }

  function logIn(event) {
    event.preventDefault();
    const username = $("username").value;
    const password = $("password").value;
    const registry = $("registry").value.trim();
    const body = { username, password };
    if (registry !== "") body.registry = registry;
    // The password goes into the request body only: not on the card, and not
    // left in the field once sent.
    $("password").value = "";
    start(`docker login -u ${username}${registry ? " " + registry : ""}`, "/docker-login", body);
  }

  $("page-origin").textContent = location.origin;
  $("allow-origin-hint").textContent = `nimbrel --allow-origin ${location.origin}`;
  $("service-url").textContent = SERVICE;
  $("command-form").addEventListener("submit", runCommand);
  $("login-form").addEventListener("submit", logIn);
})();
