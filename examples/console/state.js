// The page's state, all of it in one place: the cards of commands and
// logins, the terminals, the history of the command box and what the page
// last learnt of the service. The modules change it and redraw what they own
// from it (a language switch redraws everything from here).

export const state = {
  // Card records by id, in the order sent; see cards.js.
  cards: new Map(),
  nextCard: 1,
  // Terminal sessions in tab order, and the one shown; see terminal.js.
  terminals: [],
  activeTerminal: null,
  // Why the page itself did not open one more (a sentence), or null.
  terminalRefusal: null,
  nextTerminal: 1,
  // The command box's history: the entries, where ↑/↓ stand, and what was
  // typed before stepping into it.
  history: { entries: [], at: 0, draft: "" },
  // "checking", "ok", "refused" or "down", and when it was last asked.
  health: { state: "checking", checkedAt: 0 },
  view: "commands",
};

export const $ = (id) => document.getElementById(id);
export const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
