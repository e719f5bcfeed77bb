// The Terminal view: interactive commands over the service's WebSocket, each
// in a terminal of its own, as tabs (up to the service's limit), so that a
// new command never replaces one in use. The terminal emulator
// (@xterm/xterm, @xterm/addon-fit) is served beside the page from its npm
// packages and loaded when the first terminal opens.

import { $, isObject, state } from "./state.js";
import { TERMINAL_LIMIT, T, say } from "./strings.js";
import { describeCommand, stopFollowUp } from "./words.js";

const TERMINAL_URL = "ws://127.0.0.1:5001/terminal";
const OUTCOME_TYPES = new Set(["success", "warning", "error", "success_without_output"]);
// WebSocket close codes the service uses: docker ended, the service stops.
const CLOSE_NORMAL = 1000;
const CLOSE_GOING_AWAY = 1001;

// What the view asks of the rest of the page: the service's state after a
// refused upgrade, a fresh look after a dropped connection, and running a
// follow-up command.
export const terminalActions = { checkHealth: null, serviceMayBeDown: null, runText: null };

let emulator = null;
function loadEmulator() {
  emulator ??= Promise.all([
    import("./node_modules/@xterm/xterm/lib/xterm.mjs"),
    import("./node_modules/@xterm/addon-fit/lib/addon-fit.mjs"),
  ]).then(([xterm, fit]) => ({ Terminal: xterm.Terminal, FitAddon: fit.FitAddon }));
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
  $("terminal-close").disabled = session === null;
  $("terminal-close").setAttribute("aria-label", session ? T.closeTerminal(session.command) : T.close);
  $("terminal-tabs").hidden = state.terminals.length === 0;
  $("terminal-tabs").setAttribute("aria-label", T.terminalsLabel);
  for (const each of state.terminals) {
    const selected = each === session;
    each.tab.setAttribute("aria-selected", String(selected));
    each.tab.tabIndex = selected ? 0 : -1;
    each.tab.dataset.phase = each.phase;
    each.tab.title = each.command;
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

export function showSession(session, { focus = false } = {}) {
  state.activeTerminal = session.id;
  drawTerminals();
  // A terminal drawn while hidden may have missed its rows.
  session.fit?.fit();
  session.term?.refresh(0, session.term.rows - 1);
  if (focus) session.tab.focus();
}

// ---- Sessions -----------------------------------------------------------------

export async function openTerminal(text) {
  state.terminalRefusal = null;
  if (state.terminals.length >= TERMINAL_LIMIT) {
    // The page holds as many as the service allows: say so rather than ask
    // the service, and leave every one of them as it is.
    state.terminalRefusal = { key: "terminal.pageFull" };
    drawTerminals();
    return null;
  }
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
  tab.textContent = text.length > 40 ? `${text.slice(0, 39)}…` : text;
  const session = {
    id, command: text, described, element, tab, term: null, fit: null, socket: null, phase: "connecting",
    status: { state: "connecting", text: { key: "terminal.connecting" } }, note: null,
    seen: { opened: false, outcome: null, refusal: null, closedByUser: false },
  };
  tab.addEventListener("click", () => showSession(session));
  $("terminal-tabs").append(tab);
  $("terminal-screen").append(element);
  state.terminals.push(session);
  showSession(session);

  let Terminal;
  let FitAddon;
  try {
    ({ Terminal, FitAddon } = await loadEmulator());
  } catch {
    session.phase = "ended";
    setStatus(session, "missing", { key: "terminal.noEmulator" });
    return session;
  }
  const term = new Terminal({ cursorBlink: true, fontSize: 14, scrollback: 5000 });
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
    term.options.disableStdin = true;
    const stopIt = staysUp ? { text: { key: "terminal.stopIt" }, followUp: stopFollowUp(described) } : null;
    if (seen.outcome) {
      if (event.code === CLOSE_GOING_AWAY) {
        setStatus(session, seen.outcome.type, { key: "terminal.endedByStop", args: [seen.outcome.returncode] });
        terminalActions.serviceMayBeDown?.();
      } else {
        drawTerminals();
      }
    } else if (seen.refusal !== null) {
      drawTerminals();
    } else if (seen.closedByUser) {
      setStatus(session, "closed", { key: staysUp ? "terminal.closedStaysUp" : "terminal.closedByUser" }, stopIt);
    } else if (seen.opened) {
      setStatus(session, "broken", event.code === CLOSE_GOING_AWAY ? { key: "terminal.serviceStopped" }
        : { key: "terminal.brokeOff", args: [event.code] }, stopIt);
      terminalActions.serviceMayBeDown?.();
    } else {
      // The upgrade failed: a browser does not say why, but the page knows
      // whether the service answers and admits it, and how many terminals
      // it holds itself.
      const health = await terminalActions.checkHealth();
      if (health === "down") setStatus(session, "unreachable", { key: "terminal.unreachable" });
      else if (health === "refused") setStatus(session, "not-admitted", { key: "terminal.notAdmitted", args: [location.origin] });
      else setStatus(session, "no-terminal", { key: "terminal.full", args: [running().length] });
    }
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

// Fits the shown terminal to its box.
export function fitActive() {
  active()?.fit?.fit();
}

export const hasOpenTerminal = () => running().length > 0;
