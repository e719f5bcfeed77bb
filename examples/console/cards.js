// Commands and logins as cards, and the requests behind them.
//
// Every request is sent at once, even while others are pending: the service
// runs one docker child at a time and answers in arrival order, so the cards
// fill in one after another. Commands ask for live output, so a long `docker
// pull` or `docker logs -f` shows its lines as docker writes them, and a Stop
// button closes the connection, which makes the service end the command.
// All text from the service is put on the page as text, never as markup:
// docker output is whatever a container printed.

import { OutputBox } from "./output.js";
import { $, isObject, state } from "./state.js";
import { GRACE_SECONDS, SERVICE, T, formatCount, formatDuration, formatTime, say } from "./strings.js";
import { FINDS_CONTAINER, describeCommand, stopFollowUp } from "./words.js";

const MAX_RESULTS = 50;
const LIVE_TYPE = "application/x-ndjson";
const OUTCOME_TYPES = new Set(["success", "warning", "error", "success_without_output"]);
const STREAMS = ["stdout", "stderr"];
const UNFINISHED = new Set(["pending", "running"]);
// Finished cards are kept for a reload of the page (in this tab only), each
// with the end of its output.
const SAVED_KEY = "nimbrel.console.cards";
const SAVED_CARDS = 20;
const SAVED_OUTPUT_CHARS = 16 * 1024;

// What the page asks of the rest of it: running a follow-up command, a
// fresh look at the service after a reply that says it may be gone (resolves
// to what it found), and word of each card that has finished.
export const actions = { runText: null, serviceMayBeDown: null, checkHealth: null, cardFinished: null };

// A live reply that is not what the service sends; reading it stops.
class UnexpectedLine extends Error {}

const isOutcome = (data) => isObject(data) && OUTCOME_TYPES.has(data.type) && Number.isInteger(data.returncode);

// ---- Drawing ----------------------------------------------------------------

function newCard(request) {
  const element = $("result-template").content.firstElementChild.cloneNode(true);
  const record = {
    id: state.nextCard++, element, request, kind: "pending", status: undefined, ran: false,
    message: null, original: null, returncode: undefined, note: null, timeLabel: "sent", timeAt: Date.now(),
    startedAt: null, endedAt: null, live: false, stopping: false, cancelled: false, controller: null,
    finished: false, restored: false, findsContainer: request.startsWith(FINDS_CONTAINER), login: false,
    boxes: {},
  };
  element.dataset.id = String(record.id);
  for (const stream of STREAMS) {
    const block = element.querySelector(`.stream[data-stream=${stream}]`);
    record.boxes[stream] = new OutputBox(block.querySelector("pre"), () => drawCut(record, stream));
    block.querySelector(".copy").addEventListener("click", (event) => copyStream(record, stream, event.target));
    block.querySelector(".download").addEventListener("click", () => download(record, stream));
  }
  element.querySelector(".stop").addEventListener("click", () => stop(record));
  element.querySelector(".cancel").addEventListener("click", () => cancel(record));
  element.querySelector(".again").addEventListener("click", () => actions.runText(record.request));
  element.querySelector(".follow-up").addEventListener("click", () => {
    if (record.note?.followUp) actions.runText(record.note.followUp);
  });
  state.cards.set(record.id, record);
  const results = $("results");
  results.prepend(element);
  while (results.children.length > MAX_RESULTS) {
    const dropped = state.cards.get(Number(results.lastElementChild.dataset.id));
    dropped?.controller?.abort();
    results.lastElementChild.remove();
    state.cards.delete(dropped?.id);
  }
  $("no-results").hidden = true;
  return record;
}

// Draws a card from its record, in the page's language.
export function drawCard(record) {
  const element = record.element;
  element.dataset.kind = record.kind;
  if (record.status !== undefined) element.dataset.status = String(record.status);
  element.toggleAttribute("data-ran", record.ran);
  element.setAttribute("aria-label", record.request);
  element.querySelector(".request").textContent = record.request;
  const label = record.kind === "pending" && !record.live ? "sent" : record.kind;
  element.querySelector(".kind").textContent = T.kinds[label] ?? record.kind;
  element.querySelector(".status").textContent = record.status === undefined ? "–" : String(record.status);
  const message = element.querySelector(".message");
  message.textContent = say(record.message);
  // The service's own words, on hover, when the page said them its own way.
  if (record.original !== null && record.original !== message.textContent) {
    message.title = T.originalWords(record.original);
    message.dataset.original = record.original;
  } else {
    message.removeAttribute("title");
    delete message.dataset.original;
  }
  element.querySelector(".returncode-word").textContent = T.exitStatus;
  element.querySelector(".returncode").textContent = record.returncode === undefined ? "–" : String(record.returncode);
  const time = element.querySelector(".started");
  time.dateTime = new Date(record.timeAt).toISOString();
  time.textContent = T[record.timeLabel](formatTime(record.timeAt));
  drawDuration(record);
  const stopButton = element.querySelector(".stop");
  stopButton.hidden = record.kind !== "running";
  stopButton.disabled = record.stopping;
  stopButton.textContent = record.stopping ? T.stopping : T.stop;
  // Only a live request is known to wait until its reply begins.
  const cancelButton = element.querySelector(".cancel");
  cancelButton.hidden = record.kind !== "pending" || !record.live || record.cancelled;
  cancelButton.textContent = T.cancel;
  // A login's password is not kept, so only a command can run again.
  const again = element.querySelector(".again");
  again.hidden = UNFINISHED.has(record.kind) || record.login;
  again.textContent = T.runAgain;
  again.setAttribute("aria-label", T.runAgainLabel(record.request));
  const note = element.querySelector(".note");
  note.hidden = record.note === null;
  element.querySelector(".note-text").textContent = say(record.note?.text);
  const followUp = element.querySelector(".follow-up");
  followUp.hidden = !record.note?.followUp;
  followUp.textContent = record.note?.followUp ?? "";
  for (const stream of STREAMS) {
    const copy = element.querySelector(`.stream[data-stream=${stream}] .copy`);
    if (!copy.dataset.copied) copy.textContent = T.copy(stream);
    copy.setAttribute("aria-label", T.copyLabel(stream, record.request));
    drawCut(record, stream);
  }
  element.querySelector(".restored").hidden = !record.restored;
  element.querySelector(".restored").textContent = T.restored;
}

// How long a card ran: while it runs, the time so far.
function drawDuration(record) {
  const duration = record.element.querySelector(".duration");
  if (record.startedAt === null) duration.textContent = "";
  else if (record.endedAt !== null) duration.textContent = T.took(formatDuration(record.endedAt - record.startedAt));
  else if (record.kind === "running") duration.textContent = T.runningFor(formatDuration(performance.now() - record.startedAt));
  else duration.textContent = "";
}

// A running card's elapsed time, a few times a second; nothing when none runs.
let ticking = null;
function tick() {
  let running = 0;
  for (const record of state.cards.values()) {
    if (record.kind !== "running") continue;
    ++running;
    drawDuration(record);
  }
  if (running === 0) {
    clearInterval(ticking);
    ticking = null;
  }
}
function startTicking() {
  ticking ??= setInterval(tick, 250);
}

// The marker above a box that shows only the end of its output, with the
// download of the whole.
function drawCut(record, stream) {
  const box = record.boxes[stream];
  const block = record.element.querySelector(`.stream[data-stream=${stream}]`);
  block.hidden = box.empty;
  const cut = block.querySelector(".cut");
  cut.hidden = box.cutLines === 0;
  if (box.cutLines === 0) return;
  // Each says what the download holds, if there is one: the whole output,
  // its last 64 MiB, or nothing once a reload has kept only the end.
  const download = block.querySelector(".download");
  download.hidden = box.notKept > 0;
  if (box.notKept > 0) {
    block.querySelector(".cut-text").textContent = T.cutNotKept(formatCount(box.cutLines));
    download.textContent = "";
    return;
  }
  // The lines the box shows: its 5,000, or fewer when they are long.
  block.querySelector(".cut-text").textContent = T.cut(formatCount(box.cutLines), formatCount(box.shownLines));
  download.textContent = box.droppedChars > 0 ? T.cutDownloadTail : T.cutDownload;
}

function download(record, stream) {
  const blob = new Blob([record.boxes[stream].text], { type: "text/plain;charset=utf-8" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  const name = record.request.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 60) || "output";
  link.download = `${name}.${stream}.txt`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
}

// Copies a stream's whole text as it is shown, without colours.
async function copyStream(record, stream, button) {
  const text = record.boxes[stream].plainText();
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  button.textContent = T.copied;
  button.dataset.copied = "";
  setTimeout(() => {
    delete button.dataset.copied;
    button.textContent = T.copy(stream);
  }, 1500);
}

// Sets what a card shows and draws it. `fields` are record members.
function update(record, fields) {
  Object.assign(record, fields);
  if (!UNFINISHED.has(record.kind) && !record.finished) {
    record.finished = true;
    if (record.startedAt !== null) record.endedAt = performance.now();
    for (const box of Object.values(record.boxes)) box.finish();
    announce(T.finished(record.request, T.kinds[record.kind] ?? record.kind));
    save();
    queueMicrotask(() => actions.cardFinished?.(record));
  }
  // A card that no longer waits says nothing of waiting (a later note,
  // such as a stopped run's, is set after this).
  if (record.kind !== "pending" && record.note?.waiting) record.note = null;
  drawCard(record);
  describeWaiting();
}

// Says a command's start, stop and end in the live region, for screen
// readers.
export function announce(sentence) {
  $("announcer").textContent = sentence;
}

// Whether a card's command may still hold the service: unfinished, or
// stopped while it ran and still within the time the service gives it to end.
function holdsService(record) {
  if (record.cancelled) return false;
  return UNFINISHED.has(record.kind) || (record.stoppingUntil ?? 0) > performance.now();
}

// Whether a command of the user's holds the service or waits for it: what
// the page runs by itself (the lists of containers and images) waits then,
// so that it never goes ahead of the user in the service's queue.
export const userHoldsService = () => [...state.cards.values()].some(holdsService);

// Tells each waiting card what it waits behind: the newest earlier command
// of this page that has not ended, or some other program's.
function describeWaiting() {
  const inOrder = [...state.cards.values()];  // oldest first
  inOrder.forEach((record, n) => {
    if (record.kind !== "pending" || !record.live || record.cancelled) return;
    const ahead = inOrder.slice(0, n).filter((earlier) => holdsService(earlier));
    let text;
    if (ahead.length === 0) {
      text = { key: "waitsForService" };
    } else {
      // The one the service runs now is the oldest unfinished one.
      const first = ahead.find((earlier) => earlier.kind === "running" || earlier.stoppingUntil) ?? ahead[0];
      const stopping = first.stopping || first.stoppingUntil !== undefined;
      text = { key: stopping ? "waitsBehindStopping" : "waitsBehind", args: [first.request] };
      if (ahead.length > 1) text = { parts: [text, { key: "alsoWaiting", args: [ahead.length - 1] }] };
    }
    record.note = { text, waiting: true };
    drawCard(record);
  });
}

export function drawAll() {
  for (const record of state.cards.values()) drawCard(record);
  describeWaiting();
}

// ---- Requests ---------------------------------------------------------------

// POSTs a JSON body the way any front end should: JSON content type (which
// makes the browser ask the service first, in a preflight) and credentials.
// `live` asks for the output as it is written; the service never streams a
// login, so only commands ask.
function post(path, body, { live = false, signal } = {}) {
  const headers = { "Content-Type": "application/json" };
  if (live) headers.Accept = LIVE_TYPE;
  return fetch(SERVICE + path, { method: "POST", headers, credentials: "include", body: JSON.stringify(body), signal });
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
    return null;  // Not JSON: described as an unexpected reply.
  }
}

// The sentence for a finished run's outcome. A login names the registry it
// went to; the service's sentence always says Docker Hub.
function outcomeSentence(record, outcome) {
  const hasStderr = !record.boxes.stderr.empty || (typeof outcome.stderr === "string" && outcome.stderr !== "");
  if (record.registry !== undefined) {
    const registry = record.registry || T.dockerHub;
    return outcome.type === "success" ? { key: "outcome.loginSucceeded", args: [registry] }
      : { key: "outcome.loginFailed", args: [registry] };
  }
  if (outcome.type === "error") return { key: "outcome.error", args: [outcome.returncode, hasStderr] };
  return { key: `outcome.${outcome.type}` };
}

// What a whole reply means: the outcome record of a docker run, or a
// refusal or failure in one of the service's three other shapes ({"error"},
// {"success": false, "type": "error", "message"}, {"detail"}).
function interpret(record, status, data) {
  if (status === 200 && isOutcome(data)) {
    record.boxes.stdout.set(String(data.stdout ?? ""));
    record.boxes.stderr.set(String(data.stderr ?? ""));
    return {
      kind: data.type, ran: true, returncode: data.returncode,
      message: outcomeSentence(record, data), original: String(data.message ?? ""),
    };
  }
  const original = isObject(data) ? ["error", "detail", "message"].map((m) => data[m]).find((m) => typeof m === "string")
    : undefined;
  if (status === 503) actions.serviceMayBeDown?.();
  return {
    kind: status >= 400 && status < 500 ? "refused" : "failure", ran: false,
    message: original === undefined ? { key: "unexpectedReply" } : { service: original },
    original: original ?? null,
  };
}

// Reads a live reply as it comes: one JSON object a line, each output line
// put on the card, then the outcome line. A line may be cut anywhere between
// two reads, even inside a UTF-8 sequence, so bytes are decoded in stream
// mode and only whole lines are parsed. Resolves to the outcome line, or null
// when the reply ended without one.
async function readLive(response, record) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let outcome = null;
  let rest = "";
  const take = (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      throw new UnexpectedLine("lineNotJson");
    }
    if (isObject(line) && STREAMS.includes(line.stream) && typeof line.data === "string") {
      if (outcome === null) record.boxes[line.stream].append(line.data);
    } else if (isOutcome(line)) {
      outcome = line;
    } else {
      throw new UnexpectedLine("lineUnknown");
    }
  };
  try {
    for (;;) {
      const { value, done } = await reader.read();
      const text = rest + (done ? decoder.decode() : decoder.decode(value, { stream: true }));
      let start = 0;
      for (let end = text.indexOf("\n"); end >= 0; start = end + 1, end = text.indexOf("\n", start)) {
        if (end > start) take(text.slice(start, end));
      }
      rest = text.slice(start);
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

// After Stop: says so, and for a `docker run` that may have left its
// container up, offers the command that stops it.
function stopped(record, status, ran, answered) {
  update(record, { kind: "stopped", status, ran, message: { key: answered ? "stoppedRunning" : "stoppedUnanswered" },
    original: null });
  const followUp = ran ? stopFollowUp(describeCommand(record.request)) : null;
  if (followUp) update(record, { note: { text: { key: "containerMayRun" }, followUp } });
}

async function send(record, path, body) {
  const signal = record.controller.signal;
  let response;
  try {
    response = await post(path, body, { live: record.live, signal });
  } catch {
    if (!signal.aborted) {
      update(record, { kind: "unreachable", message: { key: "unreachable", args: [location.origin] } });
      actions.serviceMayBeDown?.();
    } else if (record.cancelled) {
      update(record, { kind: "cancelled", message: { key: "cancelled" } });
    } else {
      stopped(record, undefined, false, false);
    }
    return;
  }
  if (!isLive(response)) {
    const data = await readJson(response);
    if (signal.aborted) stopped(record, response.status, false, true);
    else update(record, { status: response.status, ...interpret(record, response.status, data) });
    return;
  }
  // The command runs from here on; its output comes in as it is written.
  update(record, { kind: "running", status: 200, ran: true, message: null, note: null, startedAt: performance.now(),
    timeLabel: "started", timeAt: Date.now() });
  announce(T.startedCommand(record.request));
  startTicking();
  let outcome;
  try {
    outcome = await readLive(response, record);
  } catch (error) {
    if (signal.aborted) {
      stopped(record, 200, true, true);
    } else if (error instanceof UnexpectedLine) {
      update(record, { kind: "failure", message: { key: "unexpectedLine", args: [T[error.message]] } });
    } else {
      update(record, { kind: "failure", message: { key: "brokeOff" } });
      actions.serviceMayBeDown?.();
    }
    return;
  }
  if (outcome === null) {
    update(record, { kind: "failure", message: { key: "endedEarly" } });
    return;
  }
  // A signal's exit status with no Stop of the user's may be the service's
  // own stop: it ends what runs when it stops. The page asks, and says which.
  if (outcome.type === "error" && (outcome.returncode < 0 || outcome.returncode >= 128) &&
      await actions.checkHealth?.() === "down") {
    stoppedByService(record, outcome);
    return;
  }
  update(record, { kind: outcome.type, returncode: outcome.returncode, message: outcomeSentence(record, outcome),
    original: String(outcome.message ?? "") });
  // The id of the container a Stop may have left running: stopping it is
  // one more click; none found says so.
  const stdout = record.boxes.stdout.text;
  if (record.findsContainer && /^[0-9a-f]{12,64}\n$/.test(stdout)) {
    update(record, { note: { text: { key: "containerFound" }, followUp: `docker stop ${stdout.trim()}` } });
  } else if (record.findsContainer && outcome.type === "success_without_output") {
    update(record, { note: { text: { key: "noContainerFound" } } });
  }
}

// A command the service ended as it stopped: said as such, with the stop
// of a container its `docker run` may have left running.
function stoppedByService(record, outcome) {
  update(record, { kind: "stopped", returncode: outcome.returncode, original: String(outcome.message ?? ""),
    message: { key: "endedByService", args: [outcome.returncode] } });
  const followUp = stopFollowUp(describeCommand(record.request));
  if (followUp) update(record, { note: { text: { key: "containerMayRun" }, followUp } });
}

// Focus stays on the card when its button goes away.
function keepFocus(record) {
  record.element.focus();
}

function stop(record) {
  record.stopping = true;
  // The service may take its grace period to end it: what waits behind it
  // waits for that, and says so.
  record.stoppingUntil = performance.now() + GRACE_SECONDS * 1000;
  setTimeout(describeWaiting, GRACE_SECONDS * 1000 + 50);
  drawCard(record);
  describeWaiting();
  announce(T.stoppingCommand(record.request));
  keepFocus(record);
  record.controller.abort();
}

function cancel(record) {
  record.cancelled = true;
  drawCard(record);
  keepFocus(record);
  record.controller.abort();
}

// Sends one request for a new card, and returns the card's record at once
// (its `ended` resolves when the request has ended). A live request can be
// cancelled while it waits and stopped while it runs.
export function start(request, path, body, { live = false, registry } = {}) {
  const record = newCard(request);
  record.live = live;
  record.controller = new AbortController();
  if (registry !== undefined) {
    record.registry = registry;
    record.login = true;
  }
  if (!live) record.startedAt = performance.now();
  drawCard(record);
  describeWaiting();
  record.ended = (async () => {
    try {
      await send(record, path, body);
    } finally {
      record.stopping = false;
      drawCard(record);
      describeWaiting();
    }
  })();
  return record;
}

export function clearFinished() {
  for (const record of [...state.cards.values()]) {
    if (UNFINISHED.has(record.kind)) continue;
    record.element.remove();
    state.cards.delete(record.id);
  }
  $("no-results").hidden = state.cards.size > 0;
  save();
}

// ---- Kept across a reload -----------------------------------------------------

function save() {
  const finished = [...state.cards.values()].filter((record) => !UNFINISHED.has(record.kind)).slice(-SAVED_CARDS);
  // Each stream's end, at whole lines, with the count of the lines before it.
  const saved = finished.map((record) => ({
    request: record.request, kind: record.kind, status: record.status, ran: record.ran, message: record.message,
    original: record.original, returncode: record.returncode, note: record.note, timeLabel: record.timeLabel,
    timeAt: record.timeAt, took: record.endedAt !== null && record.startedAt !== null ? record.endedAt - record.startedAt : null,
    login: record.login,
    output: Object.fromEntries(STREAMS.map((stream) => [stream, record.boxes[stream].tail(SAVED_OUTPUT_CHARS)])),
  }));
  try {
    sessionStorage.setItem(SAVED_KEY, JSON.stringify(saved));
  } catch {
    // storage full or disabled: the cards last as long as the page
  }
}

export function restore() {
  let saved = [];
  try {
    saved = JSON.parse(sessionStorage.getItem(SAVED_KEY) ?? "[]");
  } catch {
    return;
  }
  if (!Array.isArray(saved)) return;
  for (const entry of saved) {
    if (!isObject(entry) || typeof entry.request !== "string") continue;
    const record = newCard(entry.request);
    Object.assign(record, {
      kind: String(entry.kind), status: entry.status ?? undefined, ran: Boolean(entry.ran), message: entry.message,
      original: entry.original ?? null, returncode: entry.returncode ?? undefined, note: entry.note ?? null,
      timeLabel: entry.timeLabel === "started" ? "started" : "sent", timeAt: Number(entry.timeAt) || Date.now(),
      restored: true, finished: true, login: Boolean(entry.login),
    });
    if (typeof entry.took === "number") {
      record.startedAt = 0;
      record.endedAt = entry.took;
    }
    for (const stream of STREAMS) {
      const kept = entry.output?.[stream];
      if (isObject(kept)) record.boxes[stream].restore(String(kept.text ?? ""), Math.max(0, Number(kept.earlierLines) || 0));
      else record.boxes[stream].set(String(kept ?? ""));
    }
    drawCard(record);
  }
}
