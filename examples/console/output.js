// Styled output: SGR colour codes become styled text, every other control
// sequence is dropped. An output box shows a bounded tail of whole lines, put
// on the page at most once a frame, however fast docker writes, and keeps the
// whole text for the "download" link.

const PALETTE = ["#000000", "#c23621", "#25bc24", "#adad27", "#492ee1", "#d338d3", "#33bbc8", "#cbcccd",
  "#818383", "#fc391f", "#31e722", "#eaec23", "#5833ff", "#f935f8", "#14f0f0", "#e9ebeb"];

// How much a box shows: the newest lines, never more than this many, nor
// (over whole lines) more than this many characters.
export const SHOWN_LINES = 5000;
const SHOWN_CHARS = 1_000_000;
// How much a box keeps for its download: the service's limit for a whole
// reply. A live command may write on for days; past this its oldest text goes.
export const KEPT_CHARS = 64 * 1024 * 1024;
// Text nodes are merged up to this size.
const TEXT_NODE_CHARS = 64 * 1024;

function colour256(n) {
  if (n < 16) return PALETTE[n];
  if (n >= 232) {
    const level = 8 + (n - 232) * 10;
    return `rgb(${level}, ${level}, ${level})`;
  }
  const steps = [0, 95, 135, 175, 215, 255];
  const v = n - 16;
  return `rgb(${steps[Math.floor(v / 36)]}, ${steps[Math.floor(v / 6) % 6]}, ${steps[v % 6]})`;
}

const plainStyle = () => ({ bold: false, dim: false, italic: false, underline: false, inverse: false,
  hidden: false, strike: false, fg: null, bg: null });
const styleKey = (s) => JSON.stringify(s);
const PLAIN_KEY = styleKey(plainStyle());

// ESC, and the C0 and C1 controls other than tab and newline.
const SPECIAL = /[\x00-\x08\x0b-\x1f\x7f-\x9f]/g;

// Reads one stream's text, which may cut an escape sequence anywhere, and
// turns it into pieces of { text, key, style }.
export class StyledText {
  constructor() {
    this.style = plainStyle();
    this.key = PLAIN_KEY;
    this.pending = "";
  }

  // Applies the parameters of one SGR sequence (ESC [ ... m).
  applySgr(parameters) {
    const codes = parameters === "" ? [0] : parameters.split(/[;:]/).map((p) => (p === "" ? 0 : Number(p)));
    const s = this.style;
    for (let i = 0; i < codes.length; ++i) {
      const code = codes[i];
      if (code === 0) Object.assign(s, plainStyle());
      else if (code === 1) s.bold = true;
      else if (code === 2) s.dim = true;
      else if (code === 3) s.italic = true;
      else if (code === 4) s.underline = true;
      else if (code === 7) s.inverse = true;
      else if (code === 8) s.hidden = true;
      else if (code === 9) s.strike = true;
      else if (code === 22) s.bold = s.dim = false;
      else if (code === 23) s.italic = false;
      else if (code === 24) s.underline = false;
      else if (code === 27) s.inverse = false;
      else if (code === 28) s.hidden = false;
      else if (code === 29) s.strike = false;
      else if (code >= 30 && code <= 37) s.fg = PALETTE[code - 30];
      else if (code === 39) s.fg = null;
      else if (code >= 40 && code <= 47) s.bg = PALETTE[code - 40];
      else if (code === 49) s.bg = null;
      else if (code >= 90 && code <= 97) s.fg = PALETTE[code - 90 + 8];
      else if (code >= 100 && code <= 107) s.bg = PALETTE[code - 100 + 8];
      else if (code === 38 || code === 48) {
        let colour = null;
        if (codes[i + 1] === 5 && i + 2 < codes.length) {
          colour = colour256(Math.min(255, codes[i + 2]));
          i += 2;
        } else if (codes[i + 1] === 2 && i + 4 < codes.length) {
          const [r, g, b] = codes.slice(i + 2, i + 5).map((v) => Math.min(255, v));
          colour = `rgb(${r}, ${g}, ${b})`;
          i += 4;
        } else {
          break;  // malformed: the rest means nothing
        }
        if (code === 38) s.fg = colour;
        else s.bg = colour;
      }
    }
    this.key = styleKey(s);
  }

  // The pieces of `text`; `final` when the stream has ended (an unfinished
  // sequence is then dropped). Plain runs are sliced whole, so text without
  // control characters costs one regular-expression scan.
  read(text, final = false) {
    const input = this.pending + text;
    this.pending = "";
    const pieces = [];
    let run = "";
    const flush = () => {
      if (run !== "") pieces.push({ text: run, key: this.key, style: this.key === PLAIN_KEY ? null : { ...this.style } });
      run = "";
    };
    let i = 0;
    while (i < input.length) {
      SPECIAL.lastIndex = i;
      const found = SPECIAL.exec(input);
      const at = found ? found.index : input.length;
      if (at > i) run += input.slice(i, at);
      if (!found) break;
      i = at;
      if (input.charCodeAt(i) !== 0x1b) {
        ++i;  // other control characters are not shown
        continue;
      }
      const end = this.sequenceEnd(input, i);
      if (end < 0) {
        // Cut off: wait for the rest (a runaway sequence is dropped).
        if (!final && input.length - i < 4096) this.pending = input.slice(i);
        break;
      }
      const sgr = /^\x1b\[([0-9;:]*)m$/.exec(input.slice(i, end));
      if (sgr) {
        flush();
        this.applySgr(sgr[1]);
      }
      i = end;
    }
    flush();
    return pieces;
  }

  // The index just past the escape sequence that starts at `i`, or -1 when
  // the text ends first.
  sequenceEnd(text, i) {
    if (i + 1 >= text.length) return -1;
    const kind = text[i + 1];
    if (kind === "[") {
      for (let k = i + 2; k < text.length; ++k) {
        const c = text.charCodeAt(k);
        if (c >= 0x40 && c <= 0x7e) return k + 1;
        if (c < 0x20 || c > 0x3f) return k;  // not a CSI byte: the sequence is broken off here
      }
      return -1;
    }
    if ("]PX^_".includes(kind)) {
      // A string: ends with BEL (OSC) or ESC \.
      for (let k = i + 2; k < text.length; ++k) {
        if (text[k] === "\x07" && kind === "]") return k + 1;
        if (text[k] === "\x1b") return k + 1 >= text.length ? -1 : k + 2;
      }
      return -1;
    }
    // ESC, intermediate bytes, a final byte.
    for (let k = i + 1; k < text.length; ++k) {
      const c = text.charCodeAt(k);
      if (c >= 0x30 && c <= 0x7e) return k + 1;
      if (c < 0x20 || c > 0x2f) return k;
    }
    return -1;
  }
}

// A node for a piece: plain text, or a span styled through the DOM (never
// markup).
function styledNode({ text, key, style }) {
  if (style === null) return document.createTextNode(text);
  const span = document.createElement("span");
  span.textContent = text;
  let fg = style.fg;
  let bg = style.bg;
  if (style.inverse) [fg, bg] = [bg ?? "var(--output-bg)", fg ?? "var(--ink)"];
  if (fg) span.style.color = fg;
  if (bg) span.style.backgroundColor = bg;
  if (style.bold) span.style.fontWeight = "bold";
  if (style.dim) span.style.opacity = "0.7";
  if (style.italic) span.style.fontStyle = "italic";
  const lines = [style.underline && "underline", style.strike && "line-through"].filter(Boolean);
  if (lines.length > 0) span.style.textDecoration = lines.join(" ");
  if (style.hidden) span.style.visibility = "hidden";
  span.dataset.style = key;
  return span;
}

export const countLines = (text) => {
  let n = 0;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) ++n;
  return n;
};

// One output box (a <pre>) of a card: its text as it comes, shown as a tail
// of whole lines. `onChange(box)` is called after each drawing, for the
// card's cut marker.
export class OutputBox {
  constructor(pre, onChange) {
    this.pre = pre;
    this.onChange = onChange;
    this.reset();
    pre.addEventListener("scroll", () => {
      this.scrolledAway = pre.scrollHeight - pre.scrollTop - pre.clientHeight > 8;
    });
  }

  reset() {
    this.reader = new StyledText();
    this.chunks = [];        // the whole text, for the download
    this.keptChars = 0;
    this.droppedChars = 0;   // the oldest text, gone from the download too
    this.totalLines = 0;     // newlines ever written, dropped ones included
    this.notKept = 0;        // lines before a restored tail: gone with the page
    this.waiting = [];       // pieces not drawn yet
    this.waitingLines = 0;
    this.shownLines = 0;     // newlines in the box
    this.shownChars = 0;
    this.cutLines = 0;       // whole lines no longer shown
    this.scheduled = false;
    this.scrolledAway = false;
    this.atTop = false;      // a finished output opens at its top
    this.pre.replaceChildren();
  }

  get empty() { return this.keptChars === 0 && this.droppedChars === 0; }
  get text() { return this.chunks.join(""); }
  // The whole text as the box shows it: no colour codes, no control sequences.
  plainText() {
    return new StyledText().read(this.text, true).map((piece) => piece.text).join("");
  }

  // Adds text as it comes; drawn with the next frame.
  append(text, final = false) {
    if (text !== "") {
      this.chunks.push(text);
      this.keptChars += text.length;
      this.totalLines += countLines(text);
      while (this.keptChars > KEPT_CHARS && this.chunks.length > 1) {
        const old = this.chunks.shift();
        this.keptChars -= old.length;
        this.droppedChars += old.length;
      }
    }
    for (const piece of this.reader.read(text, final)) {
      this.waiting.push(piece);
      this.waitingLines += countLines(piece.text);
    }
    // What can never be shown is not kept for drawing either (a hidden tab
    // draws nothing until it is shown again).
    if (this.waitingLines > 2 * SHOWN_LINES) this.trimWaiting();
    this.schedule();
  }

  // A whole output at once: opens at its top once drawn.
  set(text) {
    this.reset();
    this.append(text, true);
    this.atTop = true;
  }

  // The end of an output kept across a reload: `tail` holds whole lines
  // only, and `earlierLines` lines came before it that no longer exist
  // anywhere, not even for the download.
  restore(tail, earlierLines) {
    this.set(tail);
    this.notKept = earlierLines;
    this.cutLines += earlierLines;
    this.totalLines += earlierLines;
  }

  // The last `chars` characters or fewer, cut at a line's start, and how many
  // lines came before them: what is worth keeping of a long output.
  tail(chars) {
    const text = this.text;
    if (text.length <= chars && this.droppedChars === 0) return { text, earlierLines: 0 };
    let tail = text.slice(-chars);
    const start = text.length - tail.length;
    if (start > 0 && text[start - 1] !== "\n") {
      const newline = tail.indexOf("\n");
      tail = newline < 0 ? "" : tail.slice(newline + 1);
    }
    return { text: tail, earlierLines: this.totalLines - countLines(tail) };
  }

  // The end of the stream: an unfinished escape sequence is dropped, and
  // the box opens at its top unless the user scrolled it to read.
  // It is drawn at once: a card that says it has ended shows all it got,
  // never a frame later (a hidden tab still waits until it is shown).
  finish() {
    this.append("", true);
    if (!this.scrolledAway) this.atTop = true;
    if (document.hidden) this.schedule();
    else this.draw();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    const draw = () => {
      this.scheduled = false;
      this.draw();
    };
    if (document.hidden) setTimeout(draw, 250);
    else requestAnimationFrame(draw);
  }

  // Drops waiting pieces that would be cut at once, at whole lines.
  trimWaiting() {
    let excess = this.waitingLines - SHOWN_LINES;
    while (excess > 0 && this.waiting.length > 0) {
      const piece = this.waiting[0];
      const lines = countLines(piece.text);
      if (lines <= excess) {
        this.waiting.shift();
        this.waitingLines -= lines;
        this.cutLines += lines;
        excess -= lines;
        continue;
      }
      let at = -1;
      for (let n = 0; n < excess; ++n) at = piece.text.indexOf("\n", at + 1);
      this.waiting[0] = { ...piece, text: piece.text.slice(at + 1) };
      this.waitingLines -= excess;
      this.cutLines += excess;
      excess = 0;
    }
    // The box's own lines go first when what waits fills the box by itself.
    if (this.waitingLines >= SHOWN_LINES && this.shownLines > 0) {
      this.cutLines += this.shownLines;
      this.pre.replaceChildren();
      this.shownLines = 0;
      this.shownChars = 0;
    }
  }

  draw() {
    this.trimWaiting();
    const pre = this.pre;
    const fragment = document.createDocumentFragment();
    let last = pre.lastChild;
    for (const piece of this.waiting) {
      const lastKey = last === null ? null : last.nodeType === Node.TEXT_NODE ? PLAIN_KEY : last.dataset.style;
      if (last !== null && lastKey === piece.key && last.textContent.length + piece.text.length <= TEXT_NODE_CHARS) {
        (last.nodeType === Node.TEXT_NODE ? last : last.firstChild).appendData(piece.text);
      } else {
        last = styledNode(piece);
        fragment.append(last);
      }
      this.shownChars += piece.text.length;
    }
    pre.append(fragment);
    this.shownLines += this.waitingLines;
    this.waiting = [];
    this.waitingLines = 0;
    this.cutFront();
    if (this.atTop && !this.scrolledAway) pre.scrollTop = 0;
    else if (!this.scrolledAway) pre.scrollTop = pre.scrollHeight;
    this.onChange?.(this);
  }

  // Takes whole lines off the front while the box shows too much.
  cutFront() {
    const pre = this.pre;
    while ((this.shownLines > SHOWN_LINES || this.shownChars > SHOWN_CHARS) && this.shownLines > 1) {
      const node = pre.firstChild;
      const text = node.textContent;
      const newline = text.indexOf("\n");
      if (newline < 0) {
        node.remove();
        this.shownChars -= text.length;
        continue;
      }
      // Cut this node's lines, as many as are too many.
      let at = newline;
      let lines = 1;
      while (this.shownLines - lines > SHOWN_LINES) {
        const next = text.indexOf("\n", at + 1);
        if (next < 0) break;
        at = next;
        ++lines;
      }
      if (at === text.length - 1) node.remove();
      else (node.nodeType === Node.TEXT_NODE ? node : node.firstChild).deleteData(0, at + 1);
      this.shownChars -= at + 1;
      this.shownLines -= lines;
      this.cutLines += lines;
    }
  }
}
