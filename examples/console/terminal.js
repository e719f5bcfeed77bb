// The Terminal view: interactive commands over the service's WebSocket, each
// in a terminal of its own, as tabs (up to the service's limit), so that a
// new command never replaces one in use. The terminal emulator
// (@xterm/xterm, @xterm/addon-fit) is served beside the page from its npm
// packages and loaded when the first terminal opens.

import { $, isObject, state } from "./state.js";
import { TERMINAL_LIMIT, T, say } from "./strings.js";
import { SAFE_WORD, describeCommand, stopFollowUp } from "./words.js";

const TERMINAL_URL = "ws://127.0.0.1:5001/terminal";
const OUTCOME_TYPES = new Set(["success", "warning", "error", "success_without_output"]);
// WebSocket close codes the service uses: docker ended, the service stops.
const CLOSE_NORMAL = 1000;
const CLOSE_GOING_AWAY = 1001;

// A terminal whose connection ended this way may have left its container
// running: the page looks once it has had time to go.
const CHECK_AFTER_MS = 1500;
// How long a `docker run` without --name is looked for in the list of
// containers, to name its tab.
const LOOKUP_FOR_MS = 30_000;

// What the view asks of the rest of the page: the service's state after a
// refused upgrade, a fresh look after a dropped connection, running a
// follow-up command, a look at the containers soon, and a sentence for
// screen readers.
export const terminalActions = { checkHealth: null, serviceMayBeDown: null, runText: null, listSoon: null,
  announce: null };

// Loaded once; a failed load is tried again on the next terminal, so that a
// page left open while the packages are installed needs no reload.
let emulator = null;
function loadEmulator() {
  emulator ??= Promise.all([
    import("./node_modules/@xterm/xterm/lib/xterm.mjs"),
    import("./node_modules/@xterm/addon-fit/lib/addon-fit.mjs"),
  ]).then(([xterm, fit]) => ({ Terminal: xterm.Terminal, FitAddon: fit.FitAddon }), (error) => {
    emulator = null;
    throw error;
  });
  return emulator;
}

const active = () => state.terminals.find((session) => session.id === state.activeTerminal) ?? null;
const running = () => state.terminals.filter((session) => session.phase !== "ended");

// ---- Drawing ----------------------------------------------------------------

export function drawTerminals() {
  const session = active();
  const status = $("terminal-status");
  status.dataset.state = session?.status.state ?? "idle";
  status.textContent = session ? say(session.status.text) : T.terminal.idle;
  const note = $("terminal-note");
  note.hidden = !session?.note;
  $("terminal-note-text").textContent = say(session?.note?.text);
  const followUp = $("terminal-follow-up");
  followUp.hidden = !session?.note?.followUp;
  followUp.textContent = session?.note?.followUp ?? "";
  const reattach = $("terminal-reattach");
  reattach.hidden = !session?.note?.reattach;
  reattach.textContent = session?.note?.reattach ?? "";
  $("terminal-close").disabled = session === null;
  $("terminal-close").setAttribute("aria-label", session ? T.closeTerminal(session.command) : T.close);
  $("terminal-tabs").hidden = state.terminals.length === 0;
  $("terminal-tabs").setAttribute("aria-label", T.terminalsLabel);
  const labels = new Map();
  for (const each of state.terminals) {
    const selected = each === session;
    each.tab.setAttribute("aria-selected", String(selected));
    each.tab.tabIndex = selected ? 0 : -1;
    each.tab.dataset.phase = each.phase;
    each.tab.title = each.command;
    // Two tabs of one container are told apart by their number.
    let label = tabLabel(each);
    const seen = labels.get(label) ?? 0;
    labels.set(label, seen + 1);
    if (seen > 0) label += ` (${seen + 1})`;
    each.tab.textContent = label;
    each.element.hidden = !selected;
  }
  const refusal = $("terminal-refusal");
  refusal.hidden = !state.terminalRefusal;
  refusal.textContent = say(state.terminalRefusal);
  $("tab-terminal").textContent = state.terminals.length > 0 ? T.tabTerminalCount(state.terminals.length)
    : T.tabTerminal;
}

function setStatus(session, stateName, text, note = session.note) {
  session.status = { state: stateName, text };
  session.note = note;
  drawTerminals();
}

// A tab is named after its container: the name it was given or docker gave
// it, else its number.
function tabLabel(session) {
  return session.container?.name ?? session.described.name ?? session.described.container ?? `#${session.id}`;
}

// `focus`: "tab" leaves the focus on the tab (arrow keys along the row),
// "terminal" puts it in the terminal, so that what is typed next goes there.
export function showSession(session, { focus = null } = {}) {
  state.activeTerminal = session.id;
  drawTerminals();
  // A terminal drawn while hidden may have missed its rows.
  session.fit?.fit();
  session.term?.refresh(0, session.term.rows - 1);
  if (focus === "tab") session.tab.focus();
  else if (focus === "terminal" && session.term) session.term.focus();
}

// ---- Sessions -----------------------------------------------------------------

// Opens a terminal for `text` in a tab of its own, or says why it cannot:
// the page holds as many as the service allows, or it has no terminal
// emulator (a refusal, not a tab that could never work).
export async function openTerminal(text) {
  state.terminalRefusal = null;
  const full = () => {
    if (state.terminals.length < TERMINAL_LIMIT) return false;
    // Said rather than asked of the service; every open one stays as it is.
    state.terminalRefusal = { key: "terminal.pageFull" };
    drawTerminals();
    return true;
  };
  if (full()) return null;
  let Terminal;
  let FitAddon;
  try {
    ({ Terminal, FitAddon } = await loadEmulator());
  } catch {
    state.terminalRefusal = { key: "terminal.noEmulator" };
    drawTerminals();
    return null;
  }
  if (full()) return null;
  const described = describeCommand(text);
  const id = state.nextTerminal++;
  const element = document.createElement("div");
  element.className = "session";
  element.id = `terminal-session-${id}`;
  element.setAttribute("role", "tabpanel");
  const tab = document.createElement("button");
  tab.type = "button";
  tab.setAttribute("role", "tab");
  tab.id = `terminal-tab-${id}`;
  tab.setAttribute("aria-controls", element.id);
  element.setAttribute("aria-labelledby", tab.id);
  const session = {
    id, command: text, described, element, tab, term: null, fit: null, socket: null, phase: "connecting",
    status: { state: "connecting", text: { key: "terminal.connecting" } }, note: null,
    seen: { opened: false, outcome: null, refusal: null, closedByUser: false },
    // The container it runs in, once known ({ name, id }), and what the
    // page still wants to learn from the list of containers.
    container: null, openedAt: 0, lookUntil: 0, checkFrom: null,
  };
  if (described.name && SAFE_WORD.test(described.name)) session.container = { name: described.name, id: null };
  else if (described.container && SAFE_WORD.test(described.container)) {
    session.container = { name: described.container, id: null };
  }
  tab.addEventListener("click", () => showSession(session, { focus: "terminal" }));
  $("terminal-tabs").append(tab);
  $("terminal-screen").append(element);
  state.terminals.push(session);
  showSession(session);

  // The screen-reader mode keeps an accessible copy of the rows, which
  // screen readers read and announce as the command writes.
  const term = new Terminal({ cursorBlink: true, fontSize: 14, scrollback: 5000, screenReaderMode: true });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(element);
  fit.fit();
  Object.assign(session, { term, fit });
  // Shift+Esc always leaves the terminal; once the command has ended, Tab
  // and Esc do what they do anywhere else on the page.
  term.attachCustomKeyEventHandler((event) => {
    if (event.key === "Escape" && event.shiftKey) {
      if (event.type === "keydown") {
        event.preventDefault();
        session.tab.focus();
      }
      return false;
    }
    if (session.phase === "ended" && (event.key === "Tab" || event.key === "Escape")) return false;
    return true;
  });
  connect(session);
  return session;
}

function connect(session) {
  const { term, seen, described } = session;
  const ws = new WebSocket(TERMINAL_URL);
  session.socket = ws;
  ws.binaryType = "arraybuffer";
  const encoder = new TextEncoder();
  const sendBytes = (bytes) => {
    if (ws.readyState === WebSocket.OPEN && seen.opened) ws.send(bytes);
  };
  const listeners = [
    term.onData((data) => sendBytes(encoder.encode(data))),
    term.onBinary((data) => sendBytes(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff))),
    term.onResize(({ cols, rows }) => {
      if (ws.readyState === WebSocket.OPEN && seen.opened) ws.send(JSON.stringify({ resize: { cols, rows } }));
    }),
  ];
  // A hung-up docker run client ends, but its container only with it when
  // an init process passes the signals on to the command.
  const staysUp = described.subcommand === "run" && !described.detached && !described.init;
  ws.addEventListener("open", () => {
    seen.opened = true;
    session.phase = "running";
    session.openedAt = Date.now();
    terminalActions.announce?.(T.terminal.announceOpened(session.command));
    // A container docker names itself is found in the list by its image.
    if (described.subcommand === "run" && !session.container && described.image) {
      session.lookUntil = session.openedAt + LOOKUP_FOR_MS;
      setTimeout(() => terminalActions.listSoon?.(), CHECK_AFTER_MS);
    }
    ws.send(JSON.stringify({ textoComando: session.command, cols: term.cols, rows: term.rows }));
    setStatus(session, "running", { key: "terminal.running", args: [session.command] },
      staysUp ? { text: { key: "terminal.staysUp" } } : null);
    if (active() === session) {
      $("terminal-screen").scrollIntoView({ block: "nearest" });
      term.focus();
    }
  });
  ws.addEventListener("message", (event) => {
    if (event.data instanceof ArrayBuffer) {
      term.write(new Uint8Array(event.data));
      return;
    }
    let record = null;
    try {
      record = JSON.parse(event.data);
    } catch {
      // not a record: ignored
    }
    if (!isObject(record)) return;
    if (OUTCOME_TYPES.has(record.type) && Number.isInteger(record.returncode)) {
      seen.outcome = record;
      // The container's command has ended: nothing is left to stop.
      setStatus(session, record.type, outcomeStatus(record), null);
    } else {
      const message = [record.error, record.detail, record.message].find((m) => typeof m === "string");
      seen.refusal = message ?? null;
      setStatus(session, "refused", message === undefined ? { key: "unexpectedReply" }
        : { key: "terminal.refused", args: [{ service: message }] }, null);
    }
  });
  ws.addEventListener("close", async (event) => {
    for (const listener of listeners) listener.dispose();
    session.phase = "ended";
    session.lookUntil = 0;
    term.options.disableStdin = true;
    // Until the page has looked, the stop of a container that may be left.
    const stopIt = staysUp ? { text: { key: "terminal.stopIt" }, followUp: stopFollowUp(described) } : null;
    // An end that docker did not choose (a Close, a service that stopped, a
    // dropped connection) may leave the container running: the page looks,
    // once the service answers again, and offers a way back in.
    const lookLater = () => {
      if (!session.container && !(described.subcommand === "run" && described.image)) return;
      session.checkFrom = Date.now() + CHECK_AFTER_MS;
      setTimeout(() => terminalActions.listSoon?.(), CHECK_AFTER_MS + 50);
    };
    if (seen.outcome) {
      if (event.code === CLOSE_GOING_AWAY) {
        setStatus(session, seen.outcome.type, { key: "terminal.endedByStop", args: [seen.outcome.returncode] }, stopIt);
        terminalActions.serviceMayBeDown?.();
        lookLater();
      } else {
        drawTerminals();
      }
    } else if (seen.refusal !== null) {
      drawTerminals();
    } else if (seen.closedByUser) {
      setStatus(session, "closed", { key: staysUp ? "terminal.closedStaysUp" : "terminal.closedByUser" }, stopIt);
      lookLater();
    } else if (seen.opened) {
      setStatus(session, "broken", event.code === CLOSE_GOING_AWAY ? { key: "terminal.serviceStopped" }
        : { key: "terminal.brokeOff", args: [event.code] }, stopIt);
      terminalActions.serviceMayBeDown?.();
      lookLater();
    } else {
      // The upgrade failed: a browser does not say why, but the page knows
      // whether the service answers and admits it, and how many terminals
      // it holds itself.
      const health = await terminalActions.checkHealth();
      if (health === "down") setStatus(session, "unreachable", { key: "terminal.unreachable" });
      else if (health === "refused") setStatus(session, "not-admitted", { key: "terminal.notAdmitted", args: [location.origin] });
      else setStatus(session, "no-terminal", { key: "terminal.full", args: [running().length] });
    }
    terminalActions.announce?.(T.terminal.announceEnded(session.command, say(session.status.text)));
  });
}

// What a finished terminal says: the outcome in the page's words, and for a
// failure where its explanation is (on the terminal, above).
function outcomeStatus(record) {
  if (record.type === "error") return { key: "terminal.endedError", args: [record.returncode] };
  return { key: "terminal.ended", args: [{ key: `outcome.${record.type}` }, record.returncode] };
}

// Close: hangs up a running terminal (its tab stays, with what it showed);
// takes away the tab of one that has ended.
export function closeActive() {
  const session = active();
  if (!session) return;
  if (session.phase !== "ended" && session.socket) {
    session.seen.closedByUser = true;
    session.socket.close(CLOSE_NORMAL);
    return;
  }
  const at = state.terminals.indexOf(session);
  state.terminals.splice(at, 1);
  session.term?.dispose();
  session.element.remove();
  session.tab.remove();
  state.terminalRefusal = null;
  const next = state.terminals[Math.min(at, state.terminals.length - 1)] ?? null;
  state.activeTerminal = next?.id ?? null;
  drawTerminals();
  if (next) next.tab.focus();
  else $("terminal-command").focus();
}

export function followUp() {
  const command = active()?.note?.followUp;
  if (command) terminalActions.runText(command);
}

export function reattach() {
  const command = active()?.note?.reattach;
  if (command) terminalActions.runText(command);
}

// Whether a terminal waits for the list of containers: to name its tab, or
// to learn whether its container outlived it.
export const terminalsWantList = () => state.terminals.some((session) =>
  session.lookUntil > Date.now() || (session.checkFrom !== null && session.checkFrom <= Date.now()));

// Takes a fresh list of containers (docker ps --all, one record each):
// names the tabs of containers docker named, and offers a way back into a
// container that still runs after its terminal ended.
export function takeContainerList(containers) {
  const now = Date.now();
  const claimed = new Set(state.terminals.map((session) => session.container?.name).filter(Boolean));
  for (const session of state.terminals) {
    if (session.lookUntil > now && !session.container) {
      const found = newestOfImage(containers, session, claimed);
      if (found) {
        session.container = { name: found.name, id: found.id };
        claimed.add(found.name);
        session.lookUntil = 0;
      }
    }
    if (session.checkFrom === null || session.checkFrom > now) continue;
    session.checkFrom = null;
    const container = session.container && containers.find((each) =>
      each.name === session.container.name || (session.container.id && each.id === session.container.id));
    if (!session.container) continue;  // never found: nothing to say of it
    const name = session.container.name;
    if (container?.state === "running") {
      // Back in the way it was started: attached to its main process, or
      // the same exec once more.
      const back = session.described.subcommand === "exec" ? session.command : `docker attach ${name}`;
      session.note = { text: { key: "terminal.stillRuns", args: [name] }, followUp: `docker stop ${name}`, reattach: back };
    } else {
      session.note = { text: { key: "terminal.containerEnded", args: [name] } };
    }
  }
  drawTerminals();
}

// The container a `docker run` without --name started: of its image,
// created since its terminal opened, and not another tab's; the oldest such.
function newestOfImage(containers, session, claimed) {
  const image = normaliseImage(session.described.image);
  const since = Math.floor(session.openedAt / 1000) * 1000 - 1000;
  return containers
    .filter((each) => normaliseImage(each.image) === image && each.createdAt >= since && !claimed.has(each.name))
    .sort((a, b) => a.createdAt - b.createdAt)[0] ?? null;
}

const normaliseImage = (image) => String(image ?? "").replace(/:latest$/, "");

// Fits the shown terminal to its box.
export function fitActive() {
  active()?.fit?.fit();
}

export const hasOpenTerminal = () => running().length > 0;
