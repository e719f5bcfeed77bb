// The Containers and Images views: tables of `docker ps --all` and `docker
// images`, refreshed while they are shown, with each row's actions run as
// the ordinary commands they are (a card each, or a terminal for a shell).
// The list of containers also serves the terminals (terminal.js): to name a
// tab after the container docker named, and to learn whether a container
// outlived its terminal.
//
// The service runs one command at a time, in arrival order. A list is asked
// for only while no command of the user's waits or runs, so that it never
// goes ahead of the user; it is asked for whole (not live), and never shows
// as a card.

import { userHoldsService } from "./cards.js";
import { $, isObject, state } from "./state.js";
import { SERVICE, T, formatTime, say } from "./strings.js";
import { takeContainerList, terminalsWantList } from "./terminal.js";
import { SAFE_WORD } from "./words.js";

const REFRESH_MS = 3000;
export const LIST_COMMANDS = {
  containers: "docker ps --all --format '{{json .}}'",
  images: "docker images --format '{{json .}}'",
};
const OK_TYPES = new Set(["success", "warning", "success_without_output"]);

// What the views ask of the rest of the page: running a command as if typed
// (`stay` keeps the view shown), and showing a view or a card.
export const listActions = { runText: null, showView: null };

// Each list as last read: its rows (null before the first), when, and what
// went wrong or why it waits (a sentence). `action`: the last command one of
// the view's buttons ran, and its card.
const lists = {
  containers: { rows: null, at: 0, problem: null, action: null },
  images: { rows: null, at: 0, problem: null, action: null },
};

// ---- Reading the lists ---------------------------------------------------------

// `docker ps`'s CreatedAt, "2027-01-04 20:30:00 +0000 UTC", in ms.
function parseCreated(text) {
  const m = /^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d) ([+-]\d\d)(\d\d)/.exec(String(text ?? ""));
  return m ? Date.parse(`${m[1]}T${m[2]}${m[3]}:${m[4]}`) : 0;
}

const records = (stdout) => String(stdout ?? "").split("\n").flatMap((line) => {
  try {
    const record = JSON.parse(line);
    return isObject(record) ? [record] : [];
  } catch {
    return [];
  }
});

const READERS = {
  containers: (record) => ({
    id: String(record.ID ?? ""), name: String(record.Names ?? "").split(",")[0], image: String(record.Image ?? ""),
    // Older clients have no State: their Status says "Up ..." while it runs.
    state: String(record.State || (/^Up /.test(String(record.Status)) ? "running" : "exited")).toLowerCase(),
    status: String(record.Status ?? ""), ports: String(record.Ports ?? ""), createdAt: parseCreated(record.CreatedAt),
  }),
  images: (record) => ({
    id: String(record.ID ?? ""), repository: String(record.Repository ?? ""), tag: String(record.Tag ?? ""),
    created: String(record.CreatedSince ?? ""), size: String(record.Size ?? ""),
  }),
};

async function ask(command) {
  const response = await fetch(`${SERVICE}/execute`, {
    method: "POST", headers: { "Content-Type": "application/json" }, credentials: "include",
    body: JSON.stringify({ textoComando: command }),
  });
  let data = null;
  try {
    data = await response.json();
  } catch {
    // described below
  }
  return { status: response.status, data };
}

async function read(kind) {
  const list = lists[kind];
  let reply;
  try {
    reply = await ask(LIST_COMMANDS[kind]);
  } catch {
    list.problem = { key: "lists.unreachable" };
    return;
  }
  const { status, data } = reply;
  if (status === 200 && isObject(data) && OK_TYPES.has(data.type)) {
    list.rows = records(data.stdout).map(READERS[kind]);
    list.at = Date.now();
    list.problem = null;
    if (kind === "containers") takeContainerList(list.rows);
  } else if (status === 200 && isObject(data)) {
    const stderr = String(data.stderr ?? "").trim();
    list.problem = { key: "lists.failed", args: [LIST_COMMANDS[kind], stderr || String(data.returncode)] };
  } else {
    const said = isObject(data) ? [data.error, data.detail, data.message].find((m) => typeof m === "string") : undefined;
    list.problem = said === undefined ? { key: "unexpectedReply" } : { service: said };
  }
}

// Which lists are wanted now: the one shown, and the containers while a
// terminal waits for them.
function wanted() {
  const shown = document.hidden ? null : state.view;
  return Object.keys(lists).filter((kind) => shown === kind || (kind === "containers" && terminalsWantList()));
}

let reading = false;
async function refresh() {
  if (reading) return;
  const kinds = wanted();
  if (kinds.length === 0) return;
  reading = true;
  try {
    for (const kind of kinds) {
      if (userHoldsService()) {
        lists[kind].problem = { key: "lists.waitsForYou" };
        continue;
      }
      if (state.health.state !== "ok") {
        lists[kind].problem = { key: "lists.noService" };
        continue;
      }
      await read(kind);
    }
  } finally {
    reading = false;
    drawLists();
  }
}

let soon = null;
// A refresh as soon as the page is free: after a command ends, a view is
// shown, a terminal ends.
export function listSoon() {
  soon ??= setTimeout(() => {
    soon = null;
    refresh();
  }, 0);
}

export function watchLists() {
  setInterval(refresh, REFRESH_MS);
  document.addEventListener("visibilitychange", listSoon);
}

// A card of the page has ended: the lists may have changed, and a button's
// command says how it went.
export function cardFinished(record) {
  for (const list of Object.values(lists)) {
    if (list.action?.record === record) list.action.done = true;
  }
  drawLists();
  if (wanted().length > 0) listSoon();
}

// ---- Actions --------------------------------------------------------------------

// The word a command names a row by: its name, else its id.
const containerWord = (row) => (SAFE_WORD.test(row.name) ? row.name : row.id);
const imageWord = (row) => (row.repository !== "<none>" && row.tag !== "<none>" && SAFE_WORD.test(`${row.repository}:${row.tag}`)
  ? `${row.repository}:${row.tag}` : row.id);

const CONTAINER_ACTIONS = [
  { name: "logs", shown: () => true, command: (word) => `docker logs -f ${word}`, stay: false },
  { name: "shell", shown: (row) => row.state === "running", command: (word) => `docker exec -it ${word} sh`, stay: false },
  { name: "stop", shown: (row) => row.state === "running" || row.state === "restarting", command: (word) => `docker stop ${word}` },
  { name: "start", shown: (row) => row.state !== "running" && row.state !== "restarting", command: (word) => `docker start ${word}` },
  { name: "restart", shown: () => true, command: (word) => `docker restart ${word}` },
  {
    name: "remove", shown: () => true, danger: true,
    command: (word, row) => (row.state === "running" ? `docker rm --force ${word}` : `docker rm ${word}`),
    confirm: (word, row) => T.lists.confirmRemove(word, row.state === "running"),
  },
];

const IMAGE_ACTIONS = [
  { name: "run", shown: () => true, command: (word) => `docker run -it --rm ${word} sh`, stay: false },
  { name: "removeImage", shown: () => true, danger: true, command: (word) => `docker rmi ${word}`,
    confirm: (word) => T.lists.confirmRemoveImage(word) },
];

async function act(kind, action, word, row) {
  const command = action.command(word, row);
  // Removing asks first; the question names what goes.
  if (action.confirm && !window.confirm(action.confirm(word, row))) return;
  if (action.stay === false) {
    listActions.runText(command);
    return;
  }
  const record = listActions.runText(command, { stay: true });
  lists[kind].action = { command, record, done: false };
  drawLists();
}

// ---- Drawing --------------------------------------------------------------------

const COLUMNS = {
  // docker's state words are a fixed set, said in the page's language; its
  // status line is docker's own text, like any output.
  containers: [["name", (row) => row.name], ["image", (row) => row.image],
    ["state", (row) => T.lists.states[row.state] ?? row.state],
    ["status", (row) => row.status], ["ports", (row) => row.ports]],
  images: [["repository", (row) => row.repository], ["tag", (row) => row.tag], ["id", (row) => row.id],
    ["created", (row) => row.created], ["size", (row) => row.size]],
};

function drawList(kind) {
  const list = lists[kind];
  const actions = kind === "containers" ? CONTAINER_ACTIONS : IMAGE_ACTIONS;
  const wordOf = kind === "containers" ? containerWord : imageWord;
  const status = $(`${kind}-status`);
  status.textContent = list.problem ? say(list.problem)
    : list.rows === null ? T.lists.reading : T.lists.refreshed(formatTime(list.at), REFRESH_MS / 1000);
  status.dataset.problem = String(list.problem !== null);

  const action = $(`${kind}-action`);
  action.hidden = list.action === null;
  if (list.action) {
    const record = list.action.record;
    const done = list.action.done;
    $(`${kind}-action-text`).textContent = done
      ? T.lists.actionEnded(list.action.command, T.kinds[record.kind] ?? record.kind, say(record.message))
      : T.lists.actionRuns(list.action.command);
    $(`${kind}-action-card`).textContent = T.lists.showCard;
  }

  for (const th of document.querySelectorAll(`#${kind}-table th[data-column]`)) {
    th.textContent = T.lists.columns[th.dataset.column];
  }
  const body = $(`${kind}-table`).tBodies[0];
  // The focused button comes back after the redraw, so that a keyboard user
  // does not lose their place every few seconds.
  const focused = body.contains(document.activeElement)
    ? { key: document.activeElement.closest("tr")?.dataset.key, action: document.activeElement.dataset.action } : null;
  const rows = list.rows ?? [];
  body.replaceChildren(...rows.map((row) => {
    const tr = document.createElement("tr");
    tr.dataset.key = row.id;
    if (kind === "containers") tr.dataset.state = row.state;
    for (const [column, value] of COLUMNS[kind]) {
      const td = document.createElement("td");
      td.dataset.column = column;
      // A narrow screen shows each row as a block, each value after its name.
      if (column !== "name" && column !== "repository") td.dataset.label = T.lists.columns[column];
      td.textContent = value(row);
      tr.append(td);
    }
    const td = document.createElement("td");
    td.className = "actions";
    const cell = document.createElement("div");
    td.append(cell);
    const word = wordOf(row);
    for (const each of actions) {
      if (!each.shown(row)) continue;
      const button = document.createElement("button");
      button.type = "button";
      button.className = each.danger ? "small secondary danger" : "small secondary";
      button.dataset.action = each.name;
      button.textContent = T.lists.actions[each.name];
      button.title = each.command(word, row);
      button.setAttribute("aria-label", T.lists.actionLabel(T.lists.actions[each.name], word));
      button.addEventListener("click", () => act(kind, each, word, row));
      cell.append(button);
    }
    tr.append(td);
    return tr;
  }));
  if (focused) {
    const again = body.querySelector(`tr[data-key="${CSS.escape(focused.key ?? "")}"] button[data-action="${focused.action}"]`);
    again?.focus();
  }
  $(`${kind}-empty`).hidden = list.rows === null || rows.length > 0;
  $(`${kind}-empty`).textContent = T.lists.empty[kind];
}

export function drawLists() {
  for (const kind of Object.keys(lists)) drawList(kind);
}

// The buttons of the views themselves.
export function setUpLists() {
  for (const kind of Object.keys(lists)) {
    $(`${kind}-refresh`).addEventListener("click", () => {
      lists[kind].problem = null;
      refresh();
    });
    $(`${kind}-action-card`).addEventListener("click", () => {
      const record = lists[kind].action?.record;
      if (!record) return;
      listActions.showView("commands");
      record.element.focus();
    });
  }
  drawLists();
}
