// The Nimbrel console: posts docker command lines and registry logins to the
// local service and shows each reply as a card; interactive commands run in
// a terminal view over the service's WebSocket. No build step: the terminal
// emulator (@xterm/xterm, @xterm/addon-fit) is served beside the page from
// its npm packages.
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
  const TERMINAL_URL = "ws://127.0.0.1:5001/terminal";
  const MAX_RESULTS = 50;
  const LIVE_TYPE = "application/x-ndjson";
  // A command can write for days (`docker logs -f`): each output box keeps
  // the newest this many characters, in nodes of about this size.
  const MAX_KEPT_CHARS = 1_000_000;
  const TEXT_NODE_CHARS = 64 * 1024;
  const HISTORY_KEY = "nimbrel.console.history";
  const HISTORY_SIZE = 100;
  // How long the service lets a stopped command end before it kills it.
  const GRACE_SECONDS = 5;

  // Every sentence the page says itself, in Spanish and English. What the
  // service says (its messages, docker's output) is shown as it comes.
  const STRINGS = {
    es: {
      title: "Consola de Nimbrel",
      service: "Servicio",
      originIs: "El origen de esta página es",
      startWith: "arranque el servicio con",
      tabCommands: "Comandos",
      tabTerminal: "Terminal",
      runTitle: "Ejecutar un comando docker",
      commandLabel: "Comando",
      run: "Ejecutar",
      historyHint: "↑ y ↓ recorren los comandos anteriores.",
      loginTitle: "Iniciar sesión en un registro",
      user: "Usuario",
      password: "Contraseña",
      registry: "Registro",
      registryPlaceholder: "Docker Hub si se deja vacío",
      logIn: "Iniciar sesión",
      results: "Resultados",
      clear: "Borrar los terminados",
      noResults: "Nada ejecutado aún. Los resultados más nuevos van primero.",
      terminalTitle: "Comando interactivo",
      open: "Abrir",
      close: "Cerrar",
      stop: "Detener",
      stopping: "Deteniendo…",
      cancel: "Cancelar",
      copy: "Copiar",
      copied: "Copiado",
      exitStatus: "estado de salida",
      kinds: {
        pending: "en espera", running: "en ejecución", stopped: "detenido", cancelled: "cancelado",
        success: "éxito", warning: "advertencia", error: "error", success_without_output: "éxito, sin salida",
        refused: "rechazado", failure: "fallo", unreachable: "inalcanzable",
        // A login: the service answers it whole, so the page cannot tell
        // whether it still waits or already runs.
        sent: "esperando la respuesta",
      },
      started: (time) => `inicio ${time}`,
      sent: (time) => `enviado ${time}`,
      took: (duration) => `duró ${duration}`,
      waitsBehind: (command) => `Espera a que termine ${command}: el servicio ejecuta un comando a la vez.`,
      waitsBehindStopping: (command) =>
        `Espera a que termine ${command}, que se está deteniendo (el servicio le da hasta ${GRACE_SECONDS} s).`,
      alsoWaiting: (n) => (n === 1 ? "Antes que él espera otro comando más." : `Antes que él esperan ${n} comandos más.`),
      waitsForService: "Espera al servicio: ejecuta un comando a la vez, y puede estar ejecutando el de otro programa.",
      stoppedRunning: "Detenido: se cerró la conexión, así que el servicio termina el comando (SIGTERM, y SIGKILL " +
        "tras un plazo de gracia).",
      stoppedUnanswered: "Detenido antes de que el servicio respondiera.",
      cancelled: "Cancelado mientras esperaba: el servicio lo descarta sin iniciar docker.",
      containerMayRun: "Un contenedor que inició puede seguir en marcha (un proceso principal que ignora SIGTERM " +
        "lo mantiene vivo; docker run --init lo evita).",
      containerFound: "Este es el contenedor más reciente de esa imagen que sigue en marcha.",
      unreachable: (origin) => `Sin respuesta legible de ${SERVICE}: el servicio no está en marcha, o no se ` +
        `arrancó con --allow-origin ${origin}, o el navegador bloqueó la petición.`,
      unexpectedReply: "Respuesta inesperada del servicio.",
      unexpectedLine: (why) => `Respuesta inesperada del servicio: ${why}.`,
      lineNotJson: "una línea de la respuesta en vivo no es JSON",
      lineUnknown: "una línea de la respuesta en vivo no es ni salida ni un resultado",
      endedEarly: "La respuesta en vivo terminó sin el resultado del comando.",
      brokeOff: "La conexión se cortó antes del resultado del comando.",
      health: {
        checking: "Comprobando el servicio…",
        ok: "El servicio responde y admite esta página.",
        refused: (origin) => `El servicio responde pero no admite esta página: arránquelo con --allow-origin ${origin}.`,
        down: (origin) => `El servicio no responde en ${SERVICE}: arránquelo (scripts/run.sh --allow-origin ${origin}).`,
      },
      terminal: {
        idle: "Escriba un comando interactivo, p. ej. docker run -it --rm IMAGEN sh.",
        connecting: "Conectando…",
        running: (command) => `En ejecución: ${command}. Lo que escriba va al comando.`,
        ended: (message, code) => `Terminó (estado de salida ${code}): ${message}`,
        refused: (message) => `El servicio rechazó el comando: ${message}`,
        closedByUser: "Cerrado: el servicio termina el comando.",
        staysUp: "Sin --init, cerrar la terminal o la página deja el contenedor en marcha: su comando, como PID 1 " +
          "del contenedor, no atiende el cuelgue. Arránquelo con --init, o párelo con docker stop.",
        brokeOff: (code) => `La conexión terminó antes del resultado del comando (código ${code}).`,
        notAdmitted: (origin) => `El servicio no admite esta página: arránquelo con --allow-origin ${origin}.`,
        unreachable: `El servicio no responde en ${SERVICE}.`,
        noTerminal: "El servicio rechazó la terminal: se está deteniendo, ya tiene abiertas las 8 que admite, o no ofrece /terminal.",
        noEmulator: "Falta el emulador de terminal: sirva la consola con scripts/console.sh, que lo instala.",
      },
    },
    en: {
      title: "Nimbrel console",
      service: "Service",
      originIs: "This page's origin is",
      startWith: "start the service with",
      tabCommands: "Commands",
      tabTerminal: "Terminal",
      runTitle: "Run a docker command",
      commandLabel: "Command",
      run: "Run",
      historyHint: "↑ and ↓ step through earlier commands.",
      loginTitle: "Log in to a registry",
      user: "User",
      password: "Password",
      registry: "Registry",
      registryPlaceholder: "Docker Hub when empty",
      logIn: "Log in",
      results: "Results",
      clear: "Clear finished",
      noResults: "Nothing run yet. Newest results come first.",
      terminalTitle: "Interactive command",
      open: "Open",
      close: "Close",
      stop: "Stop",
      stopping: "Stopping…",
      cancel: "Cancel",
      copy: "Copy",
      copied: "Copied",
      exitStatus: "exit status",
      kinds: {
        pending: "waiting", running: "running", stopped: "stopped", cancelled: "cancelled",
        success: "success", warning: "warning", error: "error", success_without_output: "success, no output",
        refused: "refused", failure: "failure", unreachable: "unreachable",
        // A login: the service answers it whole, so the page cannot tell
        // whether it still waits or already runs.
        sent: "waiting for the reply",
      },
      started: (time) => `started ${time}`,
      sent: (time) => `sent ${time}`,
      took: (duration) => `took ${duration}`,
      waitsBehind: (command) => `Waits for ${command} to end: the service runs one command at a time.`,
      waitsBehindStopping: (command) =>
        `Waits for ${command} to end; it is being stopped (the service gives it up to ${GRACE_SECONDS} s).`,
      alsoWaiting: (n) => (n === 1 ? "One more command waits before it." : `${n} more commands wait before it.`),
      waitsForService: "Waits for the service: it runs one command at a time, and may be running another program's.",
      stoppedRunning: "Stopped: the connection was closed, so the service ends the command (SIGTERM, then SIGKILL " +
        "after a grace period).",
      stoppedUnanswered: "Stopped before the service answered.",
      cancelled: "Cancelled while it waited: the service drops it without starting docker.",
      containerMayRun: "A container it started may still be up (a main process that ignores SIGTERM keeps it " +
        "running; docker run --init avoids that).",
      containerFound: "This is the newest running container of that image.",
      unreachable: (origin) => `No readable reply from ${SERVICE}: the service is not running, or it was not ` +
        `started with --allow-origin ${origin}, or the browser blocked the request.`,
      unexpectedReply: "Unexpected reply from the service.",
      unexpectedLine: (why) => `Unexpected reply from the service: ${why}.`,
      lineNotJson: "a line of the live reply is not JSON",
      lineUnknown: "a line of the live reply is neither output nor an outcome",
      endedEarly: "The live reply ended without the command's outcome.",
      brokeOff: "The connection broke before the command's outcome came.",
      health: {
        checking: "Checking the service…",
        ok: "The service answers and admits this page.",
        refused: (origin) => `The service answers but does not admit this page: start it with --allow-origin ${origin}.`,
        down: (origin) => `The service does not answer at ${SERVICE}: start it (scripts/run.sh --allow-origin ${origin}).`,
      },
      terminal: {
        idle: "Type an interactive command, e.g. docker run -it --rm IMAGE sh.",
        connecting: "Connecting…",
        running: (command) => `Running: ${command}. What you type goes to the command.`,
        ended: (message, code) => `Ended (exit status ${code}): ${message}`,
        refused: (message) => `The service refused the command: ${message}`,
        closedByUser: "Closed: the service ends the command.",
        staysUp: "Without --init, closing the terminal or the page leaves the container running: its command, as " +
          "the container's PID 1, ignores the hang-up. Start it with --init, or stop it with docker stop.",
        brokeOff: (code) => `The connection ended before the command's outcome (code ${code}).`,
        notAdmitted: (origin) => `The service does not admit this page: start it with --allow-origin ${origin}.`,
        unreachable: `The service does not answer at ${SERVICE}.`,
        noTerminal: "The service refused the terminal: it is stopping, has the 8 it allows open already, or offers no /terminal.",
        noEmulator: "The terminal emulator is missing: serve the console with scripts/console.sh, which installs it.",
      },
    },
  };

  // Spanish unless the browser prefers English to Spanish.
  function pickLanguage(preferred) {
    for (const tag of preferred) {
      const language = String(tag).toLowerCase().split("-")[0];
      if (language === "es" || language === "en") return language;
    }
    return "es";
  }
  const LANGUAGE = pickLanguage(navigator.languages?.length ? navigator.languages : [navigator.language ?? ""]);
  const T = STRINGS[LANGUAGE];

  const OUTCOME_TYPES = new Set(["success", "warning", "error", "success_without_output"]);
  const STREAMS = new Set(["stdout", "stderr"]);
  const UNFINISHED = new Set(["pending", "running"]);

  const $ = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

  // Per card: { controller, text, words, sentAt, startedAt, stopping }.
  const cards = new WeakMap();
  // How many characters each output box holds, its colour reader, and
  // whether the user scrolled it away from its end.
  const keptChars = new WeakMap();
  const readers = new WeakMap();
  const scrolledAway = new WeakMap();

  // A live reply that is not what the service sends; reading it stops.
  class UnexpectedLine extends Error {}

  // ---- Words, and what a command line asks of docker ----------------------

  // Splits a command line as the service does (POSIX shell quoting: single
  // and double quotes, backslashes; nothing else). Null for an unclosed quote.
  function splitWords(text) {
    const words = [];
    let word = null;
    for (let i = 0; i < text.length; ++i) {
      const c = text[i];
      if (c === " " || c === "\t" || c === "\n") {
        if (word !== null) words.push(word);
        word = null;
      } else if (c === "'") {
        const end = text.indexOf("'", i + 1);
        if (end < 0) return null;
        word = (word ?? "") + text.slice(i + 1, end);
        i = end;
      } else if (c === '"') {
        word ??= "";
        for (++i; ; ++i) {
          if (i >= text.length) return null;
          if (text[i] === '"') break;
          if (text[i] === "\\" && i + 1 < text.length && '$`"\\\n'.includes(text[i + 1])) ++i;
          word += text[i];
        }
      } else if (c === "\\") {
        if (i + 1 < text.length) word = (word ?? "") + text[++i];
      } else {
        word = (word ?? "") + c;
      }
    }
    if (word !== null) words.push(word);
    return words;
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
  // --name and image.
  function describeCommand(text) {
    const words = splitWords(text.trim());
    const none = { subcommand: null, interactive: false, detached: false, init: false, name: null, image: null };
    if (words === null || words[0] !== "docker") return none;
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
        const [option, value] = word.includes("=") ? [word.slice(0, word.indexOf("=")), word.slice(word.indexOf("=") + 1)]
          : [word, null];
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
    return found;
  }

  // ---- Output: SGR colours as styled text, every other control dropped ----

  const PALETTE = ["#000000", "#c23621", "#25bc24", "#adad27", "#492ee1", "#d338d3", "#33bbc8", "#cbcccd",
    "#818383", "#fc391f", "#31e722", "#eaec23", "#5833ff", "#f935f8", "#14f0f0", "#e9ebeb"];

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

  // Reads one stream's text, which may cut an escape sequence anywhere, and
  // turns it into pieces of { text, style }.
  class StyledText {
    constructor() {
      this.style = plainStyle();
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
    }

    // The pieces of `text`; `final` when the stream has ended (an unfinished
    // sequence is then dropped).
    read(text, final = false) {
      const input = this.pending + text;
      this.pending = "";
      const pieces = [];
      let run = "";
      const flush = () => {
        if (run !== "") pieces.push({ text: run, style: { ...this.style } });
        run = "";
      };
      let i = 0;
      while (i < input.length) {
        const c = input.charCodeAt(i);
        if (c === 0x1b) {
          const end = this.sequenceEnd(input, i);
          if (end < 0) {
            // Cut off: wait for the rest (a runaway sequence is dropped).
            if (!final && input.length - i < 4096) this.pending = input.slice(i);
            break;
          }
          const sequence = input.slice(i, end);
          const sgr = /^\x1b\[([0-9;:]*)m$/.exec(sequence);
          if (sgr) {
            flush();
            this.applySgr(sgr[1]);
          }
          i = end;
        } else if ((c < 0x20 && c !== 0x0a && c !== 0x09) || (c >= 0x7f && c <= 0x9f)) {
          ++i;  // other control characters are not shown
        } else {
          run += input[i++];
        }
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

  const styleKey = (s) => JSON.stringify(s);
  const isPlain = (s) => styleKey(s) === styleKey(plainStyle());

  // A node for `text` in `style`: plain text, or a span styled through the
  // DOM (never markup).
  function styledNode(text, style) {
    if (isPlain(style)) return document.createTextNode(text);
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
    span.dataset.style = styleKey(style);
    return span;
  }

  function outputReader(box) {
    let reader = readers.get(box);
    if (!reader) {
      reader = new StyledText();
      readers.set(box, reader);
    }
    return reader;
  }

  function appendPieces(box, pieces) {
    let added = 0;
    for (const { text, style } of pieces) {
      const key = styleKey(style);
      const last = box.lastChild;
      const lastKey = last === null ? null : last.nodeType === Node.TEXT_NODE ? styleKey(plainStyle()) : last.dataset.style;
      if (last !== null && lastKey === key && last.textContent.length + text.length <= TEXT_NODE_CHARS) {
        if (last.nodeType === Node.TEXT_NODE) last.appendData(text);
        else last.firstChild.appendData(text);
      } else {
        box.append(styledNode(text, style));
      }
      added += text.length;
    }
    let kept = (keptChars.get(box) ?? 0) + added;
    while (kept > MAX_KEPT_CHARS && box.firstChild !== box.lastChild) {
      kept -= box.firstChild.textContent.length;
      box.firstChild.remove();
      box.dataset.dropped = "";
    }
    keptChars.set(box, kept);
  }

  function setOutput(box, text) {
    box.replaceChildren();
    keptChars.set(box, 0);
    const reader = new StyledText();
    readers.set(box, reader);
    appendPieces(box, reader.read(text, true));
    box.scrollTop = 0;  // finished output opens at its top
  }

  // Adds live output at the end of a box. Keeps the box scrolled to its end
  // unless the user scrolled away from it to read.
  function appendOutput(box, text) {
    if (text === "") return;
    appendPieces(box, outputReader(box).read(text));
    if (!scrolledAway.get(box)) box.scrollTop = box.scrollHeight;
  }

  function watchScrolling(box) {
    box.addEventListener("scroll", () => {
      scrolledAway.set(box, box.scrollHeight - box.scrollTop - box.clientHeight > 8);
    });
  }

  // ---- Cards --------------------------------------------------------------

  const timeFormat = new Intl.DateTimeFormat(LANGUAGE, { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false });
  const numberFormat = new Intl.NumberFormat(LANGUAGE, { maximumFractionDigits: 1, minimumFractionDigits: 1 });

  function formatDuration(ms) {
    const seconds = ms / 1000;
    if (seconds < 60) return `${numberFormat.format(seconds)} s`;
    const whole = Math.round(seconds);
    return `${Math.floor(whole / 60)} min ${whole % 60} s`;
  }

  function setTime(card, label, at) {
    const time = card.querySelector(".started");
    time.dateTime = new Date(at).toISOString();
    time.textContent = label(timeFormat.format(at));
  }

  function newCard(requestText) {
    const card = $("result-template").content.firstElementChild.cloneNode(true);
    card.querySelector(".request").textContent = requestText;
    card.querySelector(".kind").textContent = T.kinds.pending;
    card.querySelector(".returncode-word").textContent = T.exitStatus;
    card.querySelector(".stop").textContent = T.stop;
    card.querySelector(".cancel").textContent = T.cancel;
    for (const button of card.querySelectorAll(".copy")) {
      button.textContent = T.copy;
      button.addEventListener("click", () => copyStream(card, button));
    }
    for (const box of card.querySelectorAll("pre")) watchScrolling(box);
    const results = $("results");
    results.prepend(card);
    while (results.children.length > MAX_RESULTS) {
      const dropped = results.lastElementChild;
      cards.get(dropped)?.controller.abort();
      dropped.remove();
    }
    $("no-results").hidden = true;
    return card;
  }

  // Copies a stream's text as plain text (no colours).
  async function copyStream(card, button) {
    const text = card.querySelector(`.${button.dataset.stream}`).textContent;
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
    setTimeout(() => (button.textContent = T.copy), 1500);
  }

  // Shows `outcome` on the card. Members left undefined keep what the card
  // shows: a live card already holds its output when the outcome comes.
  function fill(card, status, outcome) {
    card.dataset.kind = outcome.kind;
    if (status !== undefined) card.dataset.status = String(status);
    if (outcome.ran) card.dataset.ran = "";
    const state = cards.get(card);
    const label = outcome.kind === "pending" && state && !state.live ? "sent" : outcome.kind;
    card.querySelector(".kind").textContent = T.kinds[label] ?? outcome.kind;
    card.querySelector(".status").textContent = status === undefined ? "–" : String(status);
    card.querySelector(".message").textContent = outcome.message;
    if (outcome.returncode !== undefined) card.querySelector(".returncode").textContent = String(outcome.returncode);
    if (outcome.stdout !== undefined) setOutput(card.querySelector(".stdout"), outcome.stdout);
    if (outcome.stderr !== undefined) setOutput(card.querySelector(".stderr"), outcome.stderr);
    if (!UNFINISHED.has(outcome.kind) && state) {
      // The end of the streams: an escape sequence left unfinished is dropped.
      for (const box of card.querySelectorAll("pre")) {
        appendPieces(box, outputReader(box).read("", true));
        if (!scrolledAway.get(box)) box.scrollTop = 0;  // finished output opens at its top
      }
      if (state.startedAt !== null) {
        card.querySelector(".duration").textContent = T.took(formatDuration(performance.now() - state.startedAt));
      }
    }
    // A card that no longer waits says nothing of waiting (a later note,
    // such as a stopped run's, is set after this).
    if (outcome.kind !== "pending") setNote(card, "");
    card.querySelector(".stop").hidden = outcome.kind !== "running";
    // Only a live request is known to wait until its reply begins.
    card.querySelector(".cancel").hidden = outcome.kind !== "pending" || !state?.live;
    describeWaiting();
  }

  function setNote(card, text, followUp = null) {
    const note = card.querySelector(".note");
    note.hidden = text === "";
    card.querySelector(".note-text").textContent = text;
    const button = card.querySelector(".follow-up");
    button.hidden = followUp === null;
    if (followUp !== null) {
      button.textContent = followUp;
      button.onclick = () => runText(followUp);
    }
  }

  // Tells each waiting card what it waits behind: the newest earlier command
  // of this page that has not ended, or some other program's.
  function describeWaiting() {
    const inOrder = [...$("results").children].reverse();  // oldest first
    inOrder.forEach((card, n) => {
      const state = cards.get(card);
      if (card.dataset.kind !== "pending" || !state?.live) return;
      const ahead = inOrder.slice(0, n).filter((earlier) => UNFINISHED.has(earlier.dataset.kind));
      if (ahead.length === 0) {
        setNote(card, T.waitsForService);
        return;
      }
      // The one the service runs now is the oldest unfinished one.
      const first = ahead.find((earlier) => earlier.dataset.kind === "running") ?? ahead[0];
      const command = first.querySelector(".request").textContent;
      let note = cards.get(first)?.stopping ? T.waitsBehindStopping(command) : T.waitsBehind(command);
      if (ahead.length > 1) note += " " + T.alsoWaiting(ahead.length - 1);
      setNote(card, note);
    });
  }

  // ---- Requests -----------------------------------------------------------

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
    let message = T.unexpectedReply;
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
        throw new UnexpectedLine(T.lineNotJson);
      }
      if (isObject(line) && STREAMS.has(line.stream) && typeof line.data === "string") {
        if (outcome === null) appendOutput(boxes[line.stream], line.data);
      } else if (isObject(line) && OUTCOME_TYPES.has(line.type) && Number.isInteger(line.returncode)) {
        outcome = line;
      } else {
        throw new UnexpectedLine(T.lineUnknown);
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

  // After Stop: says so, and for a `docker run` that may have left its
  // container up, offers the command that stops it.
  function stopped(card, status, ran, answered) {
    const state = cards.get(card);
    fill(card, status, { kind: "stopped", ran, message: answered ? T.stoppedRunning : T.stoppedUnanswered });
    const command = describeCommand(state.text);
    if (!ran || command.subcommand !== "run" || command.detached) return;
    const safe = /^[A-Za-z0-9][A-Za-z0-9_.\/:@-]*$/;
    if (command.name && safe.test(command.name)) {
      setNote(card, T.containerMayRun, `docker stop ${command.name}`);
    } else if (command.image && safe.test(command.image)) {
      setNote(card, T.containerMayRun,
        `docker ps --latest --quiet --filter status=running --filter ancestor=${command.image}`);
    } else {
      setNote(card, T.containerMayRun, "docker ps");
    }
  }

  async function send(card, path, body, { live, signal }) {
    let response;
    try {
      response = await post(path, body, { live, signal });
    } catch {
      if (signal.aborted) {
        if (cards.get(card).cancelled) fill(card, undefined, { kind: "cancelled", ran: false, message: T.cancelled });
        else stopped(card, undefined, false, false);
      } else {
        fill(card, undefined, { kind: "unreachable", ran: false, message: T.unreachable(location.origin) });
        checkHealth();
      }
      return;
    }
    if (!isLive(response)) {
      const data = await readJson(response);
      if (signal.aborted) stopped(card, response.status, false, true);
      else fill(card, response.status, interpret(response.status, data));
      return;
    }
    // The command runs from here on; its output comes in as it is written.
    const state = cards.get(card);
    state.startedAt = performance.now();
    setTime(card, T.started, Date.now());
    setNote(card, "");
    fill(card, 200, { kind: "running", ran: true, message: "" });
    let outcome;
    try {
      outcome = await readLive(response, card);
    } catch (error) {
      if (signal.aborted) {
        stopped(card, 200, true, true);
      } else if (error instanceof UnexpectedLine) {
        fill(card, 200, { kind: "failure", ran: true, message: T.unexpectedLine(error.message) });
      } else {
        fill(card, 200, { kind: "failure", ran: true, message: T.brokeOff });
      }
      return;
    }
    if (outcome === null) {
      fill(card, 200, { kind: "failure", ran: true, message: T.endedEarly });
      return;
    }
    fill(card, 200, {
      kind: outcome.type,
      ran: true,
      message: String(outcome.message ?? ""),
      returncode: outcome.returncode,
    });
    // The id of the container a Stop may have left running: stopping it is
    // one more click.
    const stdout = card.querySelector(".stdout").textContent;
    if (state.findsContainer && /^[0-9a-f]{12,64}\n$/.test(stdout)) {
      setNote(card, T.containerFound, `docker stop ${stdout.trim()}`);
    }
  }

  // Sends one request for a new card. A live request can be cancelled while
  // it waits and stopped while it runs.
  async function start(requestText, path, body, { live = false } = {}) {
    const card = newCard(requestText);
    const controller = new AbortController();
    const state = {
      controller, live, text: requestText, startedAt: null, stopping: false, cancelled: false,
      findsContainer: requestText.startsWith("docker ps --latest --quiet --filter status=running"),
    };
    cards.set(card, state);
    setTime(card, T.sent, Date.now());
    if (!live) state.startedAt = performance.now();
    const stop = card.querySelector(".stop");
    stop.addEventListener("click", () => {
      stop.disabled = true;
      stop.textContent = T.stopping;
      state.stopping = true;
      describeWaiting();
      controller.abort();
    }, { once: true });
    card.querySelector(".cancel").addEventListener("click", () => {
      state.cancelled = true;
      controller.abort();
    }, { once: true });
    fill(card, undefined, { kind: "pending", ran: false, message: "" });
    try {
      await send(card, path, body, { live, signal: controller.signal });
    } finally {
      stop.hidden = true;
      card.querySelector(".cancel").hidden = true;
      state.stopping = false;
      describeWaiting();
    }
    return card;
  }

  // Runs a command line typed by the user: an interactive one in the
  // terminal view, any other as a card.
  function runText(text) {
    remember(text);
    if (describeCommand(text).interactive) {
      showView("terminal");
      $("terminal-command").value = text;
      openTerminal(text);
      return;
    }
    showView("commands");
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

  function clearFinished() {
    for (const card of [...$("results").children]) {
      if (!UNFINISHED.has(card.dataset.kind)) card.remove();
    }
    $("no-results").hidden = $("results").children.length > 0;
  }

  // ---- History --------------------------------------------------------------

  function loadHistory() {
    try {
      const stored = JSON.parse(localStorage.getItem(HISTORY_KEY) ?? "[]");
      return Array.isArray(stored) ? stored.filter((entry) => typeof entry === "string") : [];
    } catch {
      return [];
    }
  }

  let history = loadHistory();
  let historyAt = history.length;
  let draft = "";

  function remember(text) {
    if (text.trim() === "") return;
    history = loadHistory();  // another tab may have added some
    if (history.at(-1) !== text) history.push(text);
    history = history.slice(-HISTORY_SIZE);
    try {
      localStorage.setItem(HISTORY_KEY, JSON.stringify(history));
    } catch {
      // Storage full or disabled: the history lasts as long as the page.
    }
    historyAt = history.length;
  }

  function stepHistory(event) {
    const input = event.target;
    if (event.key !== "ArrowUp" && event.key !== "ArrowDown") return;
    if (event.key === "ArrowUp" && historyAt > 0) {
      if (historyAt === history.length) draft = input.value;
      input.value = history[--historyAt];
    } else if (event.key === "ArrowDown" && historyAt < history.length) {
      ++historyAt;
      input.value = historyAt === history.length ? draft : history[historyAt];
    } else {
      return;
    }
    event.preventDefault();
    input.setSelectionRange(input.value.length, input.value.length);
  }

  // ---- Health ---------------------------------------------------------------

  // Whether the service answers at all (a no-cors request gets an opaque
  // reply even when the page's origin is refused), and whether it admits
  // this page (a CORS request is readable only then).
  async function probeService() {
    try {
      await fetch(`${SERVICE}/openapi.json`, { mode: "no-cors", cache: "no-store" });
    } catch {
      return "down";
    }
    try {
      const response = await fetch(`${SERVICE}/openapi.json`, { cache: "no-store" });
      return response.ok ? "ok" : "refused";
    } catch {
      return "refused";
    }
  }

  let lastCheck = 0;
  async function checkHealth() {
    lastCheck = performance.now();
    const health = $("health");
    const state = await probeService();
    health.dataset.state = state;
    const say = T.health[state];
    health.textContent = typeof say === "function" ? say(location.origin) : say;
    return state;
  }

  // ---- Terminal view --------------------------------------------------------

  let terminal = null;
  let fitAddon = null;
  let socket = null;

  function setTerminalStatus(state, text) {
    const status = $("terminal-status");
    status.dataset.state = state;
    status.textContent = text;
  }

  function ensureTerminal() {
    if (terminal) return true;
    if (typeof window.Terminal !== "function" || typeof window.FitAddon?.FitAddon !== "function") {
      setTerminalStatus("missing", T.terminal.noEmulator);
      return false;
    }
    terminal = new window.Terminal({ cursorBlink: true, fontSize: 14, scrollback: 5000 });
    fitAddon = new window.FitAddon.FitAddon();
    terminal.loadAddon(fitAddon);
    terminal.open($("terminal-screen"));
    fitAddon.fit();
    const encoder = new TextEncoder();
    const sendBytes = (bytes) => {
      if (socket?.readyState === WebSocket.OPEN && socket.opened) socket.send(bytes);
    };
    terminal.onData((data) => sendBytes(encoder.encode(data)));
    terminal.onBinary((data) => sendBytes(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
    terminal.onResize(({ cols, rows }) => {
      if (socket?.readyState === WebSocket.OPEN && socket.opened) {
        socket.send(JSON.stringify({ resize: { cols, rows } }));
      }
    });
    new ResizeObserver(() => {
      if (!$("terminal-view").hidden) fitAddon.fit();
    }).observe($("terminal-screen"));
    return true;
  }

  function openTerminal(text) {
    if (!ensureTerminal()) return;
    socket?.close(1000);
    terminal.reset();
    fitAddon.fit();
    const ws = new WebSocket(TERMINAL_URL);
    socket = ws;
    ws.binaryType = "arraybuffer";
    const seen = { opened: false, outcome: null, refusal: null, closedByUser: false };
    ws.seen = seen;
    $("terminal-close").disabled = false;
    setTerminalStatus("connecting", T.terminal.connecting);
    // A hung-up docker run client ends, but its container only with it
    // when an init process passes the signals on to the command.
    const described = describeCommand(text);
    $("terminal-note").hidden = !(described.subcommand === "run" && !described.detached && !described.init);
    ws.addEventListener("open", () => {
      seen.opened = true;
      ws.opened = true;
      ws.send(JSON.stringify({ textoComando: text, cols: terminal.cols, rows: terminal.rows }));
      setTerminalStatus("running", T.terminal.running(text));
      $("terminal-screen").scrollIntoView({ block: "nearest" });
      terminal.focus();
    });
    ws.addEventListener("message", (event) => {
      if (event.data instanceof ArrayBuffer) {
        terminal.write(new Uint8Array(event.data));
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
        $("terminal-note").hidden = true;  // the container's command has ended
        setTerminalStatus(record.type, T.terminal.ended(String(record.message ?? ""), record.returncode));
      } else {
        const message = [record.error, record.detail, record.message].find((m) => typeof m === "string");
        seen.refusal = message ?? T.unexpectedReply;
        setTerminalStatus("refused", T.terminal.refused(seen.refusal));
      }
    });
    ws.addEventListener("close", async (event) => {
      if (socket !== ws) return;  // replaced by a newer command, which has the status line
      socket = null;
      $("terminal-close").disabled = true;
      if (seen.outcome || seen.refusal) return;  // already said
      if (seen.closedByUser) {
        setTerminalStatus("closed", T.terminal.closedByUser);
      } else if (seen.opened) {
        setTerminalStatus("broken", T.terminal.brokeOff(event.code));
      } else {
        // The upgrade failed: a browser does not say why, so ask the
        // service the way the health check does.
        const health = await checkHealth();
        if (socket !== null) return;  // another command was opened meanwhile
        if (health === "down") setTerminalStatus("unreachable", T.terminal.unreachable);
        else if (health === "refused") setTerminalStatus("not-admitted", T.terminal.notAdmitted(location.origin));
        else setTerminalStatus("no-terminal", T.terminal.noTerminal);
      }
    });
  }

  function closeTerminal() {
    if (!socket) return;
    socket.seen.closedByUser = true;
    socket.close(1000);
  }

  function showView(name) {
    const terminalShown = name === "terminal";
    $("commands-view").hidden = terminalShown;
    $("terminal-view").hidden = !terminalShown;
    $("tab-commands").setAttribute("aria-selected", String(!terminalShown));
    $("tab-terminal").setAttribute("aria-selected", String(terminalShown));
    if (terminalShown && ensureTerminal()) fitAddon.fit();
  }

  // ---- Start ----------------------------------------------------------------

  document.documentElement.lang = LANGUAGE;
  for (const element of document.querySelectorAll("[data-i18n]")) element.textContent = T[element.dataset.i18n];
  for (const element of document.querySelectorAll("[data-i18n-placeholder]")) {
    element.placeholder = T[element.dataset.i18nPlaceholder];
  }
  $("page-origin").textContent = location.origin;
  $("allow-origin-hint").textContent = `nimbrel --allow-origin ${location.origin}`;
  $("service-url").textContent = SERVICE;
  $("health").textContent = T.health.checking;
  setTerminalStatus("idle", T.terminal.idle);
  $("terminal-note").textContent = T.terminal.staysUp;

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
  $("terminal-close").addEventListener("click", closeTerminal);
  $("login-form").addEventListener("submit", logIn);
  $("clear").addEventListener("click", clearFinished);
  $("command").addEventListener("keydown", stepHistory);
  $("terminal-command").addEventListener("keydown", stepHistory);
  $("command").addEventListener("input", () => (historyAt = history.length));
  $("tab-commands").addEventListener("click", () => showView("commands"));
  $("tab-terminal").addEventListener("click", () => showView("terminal"));
  window.addEventListener("focus", () => {
    if (performance.now() - lastCheck > 2000) checkHealth();
  });
  checkHealth();
})();
