// Word splitting, and what a docker command line asks of docker. The page
// decides from the words whether a command needs a terminal, so it splits
// exactly as the service does (POSIX shell quoting: single and double quotes,
// backslashes; nothing else), against the same table of cases.

const isSeparator = (c) => c === " " || c === "\t" || c === "\r" || c === "\n";
const ESCAPABLE_IN_DOUBLE_QUOTES = '"\\$`';

// { words } for a command line, or { error } with the service's reason
// ("unclosed single quote", "unclosed double quote", "backslash at end of
// command") when the service would refuse to split it.
export function splitWords(text) {
  const words = [];
  let word = null;  // null between words; "" is an empty word ('' or "")
  const endWord = () => {
    if (word !== null) words.push(word);
    word = null;
  };
  for (let i = 0; i < text.length;) {
    const c = text[i];
    if (isSeparator(c)) {
      endWord();
      ++i;
    } else if (c === "\\") {
      // The next character is ordinary; a line continuation is gone,
      // neither starting nor ending a word.
      if (i + 1 === text.length) return { error: "backslash at end of command" };
      if (text[i + 1] !== "\n") word = (word ?? "") + text[i + 1];
      i += 2;
    } else if (c === "'") {
      const close = text.indexOf("'", i + 1);
      if (close < 0) return { error: "unclosed single quote" };
      word = (word ?? "") + text.slice(i + 1, close);
      i = close + 1;
    } else if (c === '"') {
      word ??= "";
      for (++i; ; ++i) {
        if (i >= text.length) return { error: "unclosed double quote" };
        const d = text[i];
        if (d === '"') break;
        if (d === "\\" && i + 1 < text.length) {
          const next = text[i + 1];
          if (next === "\n") {
            ++i;
            continue;
          }
          if (ESCAPABLE_IN_DOUBLE_QUOTES.includes(next)) {
            word += next;
            ++i;
            continue;
          }
        }
        word += d;
      }
      ++i;
    } else {
      word = (word ?? "") + c;
      ++i;
    }
  }
  endWord();
  return { words };
}

const GLOBAL_VALUE_OPTIONS = new Set(["-c", "--context", "-H", "--host", "-l", "--log-level", "--config",
  "--tlscacert", "--tlscert", "--tlskey"]);
// The subcommands that attach the user's terminal, with their short
// options that take a value and their long options that take none.
const ATTACHING = {
  run: { shortValues: "acehlmpuvw", longFlags: ["--detach", "--interactive", "--tty", "--rm", "--init",
    "--privileged", "--read-only", "--publish-all", "--quiet", "--sig-proxy", "--oom-kill-disable",
    "--no-healthcheck", "--disable-content-trust", "--help", "--use-api-socket"] },
  exec: { shortValues: "euw", longFlags: ["--detach", "--interactive", "--tty", "--privileged", "--help"] },
  start: { shortValues: "", longFlags: ["--attach", "--interactive", "--help"] },
  attach: { shortValues: "", longFlags: ["--no-stdin", "--sig-proxy", "--help"] },
};

// What a docker command line asks for: its subcommand (run, exec, ...),
// whether it needs a terminal (-i, -t, --interactive, --tty, -it, ...;
// `docker attach` unless --no-stdin), and for `run` --detach, --init, its
// --name and image; for `exec`, `start` and `attach` the container it goes
// into. `empty` when it holds no word at all.
export function describeCommand(text) {
  // Trimmed first, as the service trims it before it looks for "docker".
  const { words } = splitWords(text.trim());
  const none = { empty: words?.length === 0, subcommand: null, interactive: false, detached: false, init: false,
    name: null, image: null, container: null };
  if (!words || words[0] !== "docker") return none;
  let i = 1;
  while (i < words.length && words[i].startsWith("-")) {
    i += !words[i].includes("=") && GLOBAL_VALUE_OPTIONS.has(words[i]) ? 2 : 1;
  }
  let subcommand = words[i++];
  if (subcommand === "container") subcommand = words[i++];
  const rules = ATTACHING[subcommand];
  if (!rules) return { ...none, subcommand: subcommand ?? null };
  const found = { ...none, subcommand, interactive: subcommand === "attach" };
  for (; i < words.length; ++i) {
    const word = words[i];
    if (word === "--") { ++i; break; }
    if (!word.startsWith("-") || word === "-") break;
    if (word.startsWith("--")) {
      const equals = word.indexOf("=");
      const [option, value] = equals >= 0 ? [word.slice(0, equals), word.slice(equals + 1)] : [word, null];
      const on = value === null || value === "true";
      if (option === "--interactive" || option === "--tty") found.interactive = on;
      else if (option === "--detach") found.detached = on;
      else if (option === "--init") found.init = on;
      else if (option === "--no-stdin" && subcommand === "attach") found.interactive = !on;
      else if (option === "--name") found.name = value ?? words[i + 1] ?? null;
      if (value === null && !rules.longFlags.includes(option)) ++i;
      continue;
    }
    for (let k = 1; k < word.length; ++k) {
      const flag = word[k];
      if (flag === "i" || flag === "t") found.interactive = true;
      else if (flag === "d") found.detached = true;
      if (rules.shortValues.includes(flag)) {
        if (k === word.length - 1) ++i;  // the value is the next word
        break;                           // or the rest of this one
      }
    }
  }
  if (subcommand === "run") found.image = words[i] ?? null;
  else found.container = words[i] ?? null;
  return found;
}

// A name or image that can go into a follow-up command as one word.
export const SAFE_WORD = /^[A-Za-z0-9][A-Za-z0-9_.\/:@-]*$/;

// The command that stops what a `docker run` may have left running: by its
// --name, or a `docker ps` that finds the newest running container of its
// image (whose card then offers `docker stop ID`). Null when the command
// started no container that could outlive its client.
export function stopFollowUp(command) {
  if (command.subcommand !== "run" || command.detached) return null;
  if (command.name && SAFE_WORD.test(command.name)) return `docker stop ${command.name}`;
  if (command.image && SAFE_WORD.test(command.image)) {
    return `${FINDS_CONTAINER} --filter ancestor=${command.image}`;
  }
  return "docker ps";
}

export const FINDS_CONTAINER = "docker ps --latest --quiet --filter status=running";
