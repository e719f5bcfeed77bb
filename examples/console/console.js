// The Nimbrel console: posts docker command lines and registry logins to the
// local service and shows each reply as a card (cards.js); interactive
// commands run in terminals over the service's WebSocket (terminal.js); the
// containers and images are tables with their actions (containers.js). This
// module starts the page: its language, the command box and its history, the
// view tabs, and the line that says whether the service answers.

import { actions, announce, clearFinished, drawAll, restore, start } from "./cards.js";
import { cardFinished, drawLists, listActions, listSoon, setUpLists, watchLists } from "./containers.js";
import { $, state } from "./state.js";
import { LANGUAGES, SERVICE, T, language, setLanguage } from "./strings.js";
import { closeActive, drawTerminals, fitActive, followUp, hasOpenTerminal, openTerminal, reattach, showSession,
  terminalActions } from "./terminal.js";
import { describeCommand } from "./words.js";

const HISTORY_KEY = "nimbrel.console.history";
const HISTORY_SIZE = 100;
const INTRO_KEY = "nimbrel.console.introSeen";
// While the page is shown it asks the service this often whether it still
// answers, so the line follows a service that stops or comes back.
const HEALTH_EVERY_MS = 4000;

// ---- Running what the user typed ----------------------------------------------

// Runs a command line: an interactive one in a terminal, any other as a
// card, shown unless `stay` keeps the view the user is in. Returns the
// card's record (null for a terminal or nothing to run).
function runText(text, { stay = false } = {}) {
  const described = describeCommand(text);
  if (described.empty) {
    $("command-hint").textContent = T.typeCommand;
    $("command-hint").hidden = false;
    return null;
  }
  $("command-hint").hidden = true;
  remember(text);
  if (described.interactive) {
    showView("terminal");
    $("terminal-command").value = text;
    openTerminal(text);
    return null;
  }
  if (!stay) showView("commands");
  return start(text, "/execute", { textoComando: text }, { live: true });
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
  start(`docker login -u ${username}${registry ? " " + registry : ""}`, "/docker-login", body, { registry });
}

// ---- History ------------------------------------------------------------------

function loadHistory() {
  try {
    const stored = JSON.parse(localStorage.getItem(HISTORY_KEY) ?? "[]");
    return Array.isArray(stored) ? stored.filter((entry) => typeof entry === "string") : [];
  } catch {
    return [];
  }
}

function remember(text) {
  const history = state.history;
  history.entries = loadHistory();  // another tab may have added some
  if (history.entries.at(-1) !== text) history.entries.push(text);
  history.entries = history.entries.slice(-HISTORY_SIZE);
  try {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(history.entries));
  } catch {
    // Storage full or disabled: the history lasts as long as the page.
  }
  history.at = history.entries.length;
}

function stepHistory(event) {
  if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
  const input = event.target;
  const history = state.history;
  const { entries } = history;
  if (event.key === "ArrowUp" && history.at > 0) {
    if (history.at === entries.length) history.draft = input.value;
    input.value = entries[--history.at];
  } else if (event.key === "ArrowDown" && history.at < entries.length) {
    ++history.at;
    // Past the newest entry: what was typed before, or an empty line when
    // that was the newest entry itself (the box still holds what just ran).
    const draft = history.draft === entries.at(-1) ? "" : history.draft;
    input.value = history.at === entries.length ? draft : entries[history.at];
  } else {
    return;
  }
  event.preventDefault();
  input.setSelectionRange(input.value.length, input.value.length);
}

// Ctrl+R in the command box searches the history, newest first, as a shell
// does: what is typed narrows it, Ctrl+R again goes to an older match, Enter
// puts the match in the box (to run with one more Enter), Esc leaves the box
// as it was.
const search = { at: -1, open: false };

function findMatch(before) {
  const query = $("history-query").value.toLowerCase();
  const { entries } = state.history;
  for (let at = Math.min(before, entries.length) - 1; at >= 0; --at) {
    if (entries[at].toLowerCase().includes(query)) return at;
  }
  return -1;
}

function drawSearch() {
  $("history-search").hidden = !search.open;
  const match = $("history-match");
  const query = $("history-query").value;
  if (search.at >= 0) match.textContent = state.history.entries[search.at];
  else match.textContent = state.history.entries.length === 0 ? T.historyEmpty : T.historyNoMatch(query);
  match.dataset.found = String(search.at >= 0);
}

function openSearch() {
  state.history.entries = loadHistory();
  search.open = true;
  $("history-query").value = "";
  search.at = findMatch(Infinity);
  drawSearch();
  $("history-query").focus();
}

function closeSearch(take) {
  if (take && search.at >= 0) {
    $("command").value = state.history.entries[search.at];
    state.history.at = search.at;
  }
  search.open = false;
  drawSearch();
  const box = $("command");
  box.focus();
  box.setSelectionRange(box.value.length, box.value.length);
}

function searchKeys(event) {
  if (event.ctrlKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === "r") {
    event.preventDefault();
    const older = findMatch(search.at);
    if (older >= 0) search.at = older;
    drawSearch();
  } else if (event.key === "Enter") {
    event.preventDefault();
    closeSearch(true);
  } else if (event.key === "Escape") {
    event.preventDefault();
    closeSearch(false);
  }
}

// ---- Health -------------------------------------------------------------------

// Whether the service answers at all (a no-cors request gets an opaque
// reply even when the page's origin is refused), and whether it admits this
// page (a CORS request is readable only then). HEAD: the answer without the
// document.
async function probeService() {
  const url = `${SERVICE}/openapi.json`;
  try {
    await fetch(url, { method: "HEAD", mode: "no-cors", cache: "no-store" });
  } catch {
    return "down";
  }
  try {
    const response = await fetch(url, { method: "HEAD", cache: "no-store" });
    return response.ok ? "ok" : "refused";
  } catch {
    return "refused";
  }
}

function drawHealth() {
  // A service that answers again: the lists and the terminals' checks wait for it.
  if (state.health.state === "ok") listSoon();
  const health = $("health");
  health.dataset.state = state.health.state;
  const said = T.health[state.health.state];
  health.textContent = typeof said === "function" ? said(location.origin) : said;
}

let probing = null;
async function checkHealth() {
  probing ??= probeService().then((found) => {
    state.health = { state: found, checkedAt: performance.now() };
    drawHealth();
    probing = null;
    return found;
  });
  return probing;
}

// After a reply that says the service may have gone (a 503, a dropped
// connection, a refused upgrade): asked at once.
function serviceMayBeDown() {
  checkHealth();
}

function watchHealth() {
  setInterval(() => {
    if (!document.hidden) checkHealth();
  }, HEALTH_EVERY_MS);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) checkHealth();
  });
  window.addEventListener("focus", () => {
    if (performance.now() - state.health.checkedAt > 2000) checkHealth();
  });
  window.addEventListener("online", checkHealth);
  checkHealth();
}

// ---- Views and tabs -----------------------------------------------------------

const VIEWS = ["commands", "terminal", "containers", "images"];

function showView(name) {
  state.view = name;
  for (const view of VIEWS) {
    const selected = view === name;
    $(`${view}-view`).hidden = !selected;
    const tab = $(`tab-${view}`);
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  if (name === "terminal") fitActive();
  if (name === "containers" || name === "images") listSoon();
}

// ←, →, Home and End move along a row of tabs, as in any tab list.
function arrowKeys(list, activate) {
  list.addEventListener("keydown", (event) => {
    const tabs = [...list.querySelectorAll('[role="tab"]')];
    const at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: tabs.length - 1 }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    const next = tabs[(to + tabs.length) % tabs.length];
    activate(next);
    next.focus();
  });
}

// ---- Language -----------------------------------------------------------------

function drawStatic() {
  document.documentElement.lang = language;
  document.title = T.title;
  for (const element of document.querySelectorAll("[data-i18n]")) element.textContent = T[element.dataset.i18n];
  for (const element of document.querySelectorAll("[data-i18n-placeholder]")) {
    element.placeholder = T[element.dataset.i18nPlaceholder];
  }
  if (!$("command-hint").hidden) $("command-hint").textContent = T.typeCommand;
  $("language").value = language;
  drawSearch();
}

function drawEverything() {
  drawStatic();
  drawHealth();
  drawAll();
  drawTerminals();
  drawLists();
}

// ---- Start --------------------------------------------------------------------

Object.assign(actions, { runText, serviceMayBeDown, checkHealth, cardFinished });
Object.assign(terminalActions, { runText, serviceMayBeDown, checkHealth, listSoon, announce });
Object.assign(listActions, { runText, showView });

for (const [code, name] of Object.entries(LANGUAGES)) $("language").append(new Option(name, code));
$("language").addEventListener("change", (event) => {
  setLanguage(event.target.value);
  drawEverything();
});
$("page-origin").textContent = location.origin;
$("allow-origin-hint").textContent = `nimbrel --allow-origin ${location.origin}`;
$("service-url").textContent = SERVICE;

try {
  $("intro").hidden = localStorage.getItem(INTRO_KEY) === "1";
} catch {
  // shown, then
}
$("intro-ok").addEventListener("click", () => {
  $("intro").hidden = true;
  try {
    localStorage.setItem(INTRO_KEY, "1");
  } catch {
    // it shows again next time
  }
  $("command").focus();
});

$("command-form").addEventListener("submit", (event) => {
  event.preventDefault();
  runText($("command").value);
});
$("terminal-form").addEventListener("submit", (event) => {
  event.preventDefault();
  const text = $("terminal-command").value;
  remember(text);
  openTerminal(text);
});
$("terminal-close").addEventListener("click", closeActive);
$("terminal-follow-up").addEventListener("click", followUp);
$("terminal-reattach").addEventListener("click", reattach);
$("login-form").addEventListener("submit", logIn);
$("clear").addEventListener("click", clearFinished);
for (const box of [$("command"), $("terminal-command")]) {
  box.addEventListener("keydown", stepHistory);
  box.addEventListener("input", () => (state.history.at = state.history.entries.length));
}
$("command").addEventListener("keydown", (event) => {
  if (event.ctrlKey && !event.altKey && !event.metaKey && event.key.toLowerCase() === "r") {
    event.preventDefault();  // not the browser's reload
    openSearch();
  }
});
$("history-query").addEventListener("keydown", searchKeys);
$("history-query").addEventListener("input", () => {
  search.at = findMatch(Infinity);
  drawSearch();
});
for (const view of VIEWS) $(`tab-${view}`).addEventListener("click", () => showView(view));
arrowKeys($("view-tabs"), (tab) => showView(tab.id.slice("tab-".length)));
arrowKeys($("terminal-tabs"), (tab) => {
  const session = state.terminals.find((each) => each.tab === tab);
  if (session) showSession(session);
});
$("terminal-tabs").addEventListener("keydown", (event) => {
  if (event.key === "Delete") closeActive();
});
new ResizeObserver(() => {
  if (state.view === "terminal") fitActive();
}).observe($("terminal-screen"));
// Leaving the page hangs up its terminals: the browser asks first.
window.addEventListener("beforeunload", (event) => {
  if (hasOpenTerminal()) event.preventDefault();
});

state.history.entries = loadHistory();
state.history.at = state.history.entries.length;
// A narrow screen folds the login away, so that results follow the command box.
if (matchMedia("(max-width: 55.99rem)").matches) $("login-section").open = false;
restore();
setUpLists();
drawEverything();
showView("commands");
watchHealth();
watchLists();
