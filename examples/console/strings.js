// Every sentence the page shows, in Spanish and English, and the service's
// own texts (its fixed Spanish sentences and its English failure
// descriptions) in both: a page speaks one language throughout, and shows the
// service's original wording on hover.

import { isObject } from "./state.js";

export const SERVICE = "http://127.0.0.1:5001";
// How long the service lets a stopped command end before it kills it, and
// how many terminals it holds open at once.
export const GRACE_SECONDS = 5;
export const TERMINAL_LIMIT = 8;

const LANGUAGE_KEY = "nimbrel.console.language";
export const LANGUAGES = { es: "Español", en: "English" };

const STRINGS = {
  es: {
    title: "Consola de Nimbrel",
    service: "Servicio",
    originIs: "El origen de esta página es",
    startWith: "arranque el servicio con",
    languageLabel: "Idioma",
    intro: "Esta página envía comandos docker al servicio Nimbrel de esta máquina y muestra lo que responden. " +
      "docker actúa con todo su poder: quien maneja docker puede actuar como root en esta máquina, así que " +
      "ejecute solo lo que ejecutaría en su propia terminal.",
    introOk: "Entendido",
    tabCommands: "Comandos",
    tabTerminal: "Terminal",
    tabTerminalCount: (n) => `Terminal (${n})`,
    tabContainers: "Contenedores",
    tabImages: "Imágenes",
    runTitle: "Ejecutar un comando docker",
    commandLabel: "Comando",
    run: "Ejecutar",
    historyHint: "↑ y ↓ recorren los comandos anteriores; Ctrl+R los busca.",
    historySearch: "Buscar en el historial",
    historySearchKeys: "Escriba parte del comando; Ctrl+R busca uno más antiguo, Intro lo pone en la caja, Esc vuelve sin cambiarla.",
    historyEmpty: "El historial está vacío.",
    historyNoMatch: (query) => `Ningún comando anterior contiene «${query}».`,
    runAgain: "Repetir",
    runAgainLabel: (command) => `Ejecutar de nuevo ${command}`,
    typeCommand: "Escriba un comando docker, p. ej. docker ps.",
    loginTitle: "Iniciar sesión en un registro",
    user: "Usuario",
    password: "Contraseña",
    registry: "Registro",
    registryPlaceholder: "Docker Hub si se deja vacío",
    logIn: "Iniciar sesión",
    results: "Resultados",
    clear: "Borrar los terminados",
    noResults: "Nada ejecutado aún. Los resultados más nuevos van primero.",
    restored: "Recuperado tras recargar la página.",
    terminalTitle: "Comando interactivo",
    terminalKeys: "Mayús+Esc saca el foco de la terminal; ← y → cambian de terminal en la fila de pestañas.",
    open: "Abrir",
    close: "Cerrar",
    closeTerminal: (command) => `Cerrar la terminal de ${command}`,
    terminalsLabel: "Terminales abiertas",
    stop: "Detener",
    stopping: "Deteniendo…",
    cancel: "Cancelar",
    copy: (stream) => `Copiar ${stream}`,
    copyLabel: (stream, command) => `Copiar el ${stream} de ${command}`,
    copied: "Copiado",
    exitStatus: "estado de salida",
    originalWords: (text) => `El servicio dijo: ${text}`,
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
    runningFor: (duration) => `lleva ${duration}`,
    finished: (command, kind) => `Terminó ${command}: ${kind}.`,
    cut: (lines, shown) => `… ${lines} líneas anteriores no se muestran (se muestran las últimas ${shown}).`,
    cutDownload: "Descargar la salida completa",
    cutDownloadTail: "Descargar los últimos 64 MiB de la salida",
    cutNotKept: (lines) => `… ${lines} líneas anteriores no se muestran: al recargar la página solo se guardó el ` +
      "final de la salida.",
    startedCommand: (command) => `En ejecución: ${command}.`,
    stoppingCommand: (command) => `Deteniendo ${command}.`,
    endedByService: (code) => `El servicio se detuvo y terminó el comando (estado de salida ${code}).`,
    noContainerFound: "No queda ningún contenedor de esa imagen en marcha: ya terminó.",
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
    outcome: {
      success: "Comando ejecutado correctamente.",
      warning: "Comando ejecutado correctamente, con advertencias (en stderr).",
      success_without_output: "Comando ejecutado correctamente sin devolver una salida.",
      error: (code, hasStderr) => `El comando falló (estado de salida ${code}). ` +
        (hasStderr ? "El diagnóstico de docker está en stderr, abajo." : "docker no escribió ningún diagnóstico."),
      loginSucceeded: (registry) => `Sesión iniciada en ${registry}.`,
      loginFailed: (registry) => `No se pudo iniciar sesión en ${registry}; la respuesta del registro está en stderr.`,
    },
    dockerHub: "Docker Hub",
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
      endedError: (code) => `El comando terminó con el estado de salida ${code}; su salida está arriba.`,
      endedByStop: (code) => `El servicio se detuvo y colgó la terminal: docker terminó (estado de salida ${code}).`,
      refused: (message) => `El servicio rechazó el comando: ${message}`,
      closedByUser: "Cerrada: el servicio cuelga la terminal y termina el cliente docker.",
      closedStaysUp: "Cerrada: el cliente docker terminó, pero el contenedor sigue en marcha (sin --init su " +
        "comando no atiende el cuelgue).",
      staysUp: "Sin --init, cerrar la terminal o la página deja el contenedor en marcha: su comando, como PID 1 " +
        "del contenedor, no atiende el cuelgue. Arránquelo con --init, o párelo con docker stop.",
      brokeOff: (code) => `La conexión terminó antes del resultado del comando (código ${code}).`,
      serviceStopped: "La conexión terminó porque el servicio se detuvo; docker recibió el cuelgue.",
      notAdmitted: (origin) => `El servicio no admite esta página: arránquelo con --allow-origin ${origin}.`,
      unreachable: `El servicio no responde en ${SERVICE}.`,
      full: (mine) => `El servicio rechazó la terminal: sus ${TERMINAL_LIMIT} terminales están abiertas (esta ` +
        `página tiene ${mine}; las demás, otras páginas o programas). Cierre una y vuelva a intentarlo.`,
      stopIt: "Párelo con:",
      pageFull: `Esta página ya tiene ${TERMINAL_LIMIT} terminales, las que admite el servicio: cierre una para abrir otra.`,
      noEmulator: "Falta el emulador de terminal: sirva la consola con scripts/console.sh, que lo instala.",
      leaveTitle: "Hay una terminal abierta: al salir se cuelga.",
      announceOpened: (command) => `Terminal abierta: ${command}.`,
      announceEnded: (command, status) => `Terminal de ${command}: ${status}`,
      stillRuns: (name) => `El contenedor ${name} sigue en marcha. Volver a entrar, o pararlo:`,
      containerEnded: (name) => `El contenedor ${name} ya no está en marcha.`,
    },
    containersTitle: "Contenedores",
    imagesTitle: "Imágenes",
    refreshNow: "Actualizar ahora",
    lists: {
      reading: "Leyendo la lista…",
      refreshed: (time, seconds) => `Actualizada a las ${time}; se actualiza cada ${seconds} s mientras se muestra.`,
      waitsForYou: "En pausa mientras espera o se ejecuta un comando suyo: el servicio ejecuta uno a la vez, y la " +
        "lista no se le adelanta.",
      noService: "Sin actualizar: el servicio no responde o no admite esta página.",
      unreachable: "Sin actualizar: no hubo respuesta del servicio.",
      failed: (command, why) => `${command} falló: ${why}`,
      actionRuns: (command) => `${command}: en curso…`,
      actionEnded: (command, kind, message) => `${command}: ${kind}. ${message}`,
      showCard: "Ver su tarjeta",
      columns: {
        name: "Nombre", image: "Imagen", state: "Estado", status: "Situación", ports: "Puertos", actions: "Acciones",
        repository: "Repositorio", tag: "Etiqueta", id: "ID", created: "Creada", size: "Tamaño",
      },
      actions: {
        logs: "Registros", shell: "Shell", stop: "Parar", start: "Arrancar", restart: "Reiniciar", remove: "Eliminar",
        run: "Ejecutar en una terminal", removeImage: "Eliminar",
      },
      actionLabel: (action, word) => `${action}: ${word}`,
      confirmRemove: (word, running) => `¿Eliminar el contenedor ${word}?` +
        (running ? " Está en marcha: docker rm --force lo para primero." : "") + " No se puede deshacer.",
      confirmRemoveImage: (word) => `¿Eliminar la imagen ${word}? No se puede deshacer.`,
      empty: { containers: "No hay contenedores.", images: "No hay imágenes." },
      states: {
        running: "en marcha", exited: "terminado", created: "creado", paused: "en pausa", restarting: "reiniciándose",
        removing: "eliminándose", dead: "muerto",
      },
    },
    service_texts: {
      "No se recibió un comando": "No se recibió un comando.",
      "Solo se permiten comandos Docker": "Solo se permiten comandos docker: el texto debe empezar por docker.",
      "Username y password son obligatorios": "El usuario y la contraseña son obligatorios.",
      "unclosed single quote": "Falta cerrar una comilla simple.",
      "unclosed double quote": "Falta cerrar una comilla doble.",
      "backslash at end of command": "El comando termina en una barra invertida.",
      "an argument contains a NUL character, which no program argument can hold":
        "Un argumento contiene un carácter NUL, que ningún argumento de programa puede llevar.",
      "the service is stopping": "El servicio se está deteniendo.",
      "origin not allowed": "El servicio no admite el origen de esta página.",
      "not found": "El servicio no conoce esa dirección.",
      "method not allowed": "El servicio no admite ese método ahí.",
      "too many commands are waiting to run; try again shortly":
        "Hay demasiados comandos esperando; vuelva a intentarlo en un momento.",
      "out of memory while running the command": "Al servicio le faltó memoria al ejecutar el comando.",
      "out of memory while splitting the command": "Al servicio le faltó memoria al separar el comando.",
      "textoComando must be a text": "textoComando debe ser un texto.",
      "the request body must be a JSON object": "El cuerpo de la petición debe ser un objeto JSON.",
      "the first message must be a text message": "El primer mensaje debe ser un mensaje de texto.",
    },
    service_patterns: [
      [/^at most (\d+) terminals may be open at once$/, (n) => `Como mucho puede haber ${n} terminales abiertas a la vez.`],
      [/^the command's output passed the limit of (.+); the command was ended$/,
        (size) => `La salida del comando pasó el límite de ${size}; se terminó el comando.`],
      [/^cannot start (\S+): (.+)$/, (program, why) => `No se pudo iniciar ${program}: ${why}.`],
      [/^(username|password|registry) must be a text$/, (name) => `${name} debe ser un texto.`],
      [/^(cols|rows) (?:is missing; )?\1 must be a whole number from 1 to (\d+)$/,
        (name, max) => `${name} debe ser un número entero de 1 a ${max}.`],
      [/^request body is larger than (.+)$/, (size) => `El cuerpo de la petición pasa de ${size}.`],
      [/^the request body is (empty|not valid JSON)/, () => "El cuerpo de la petición no es un objeto JSON válido."],
      [/^this service serves only the programs of its own user, (.+)$/,
        (user) => `El servicio solo atiende a los programas de su propio usuario, ${user}.`],
      [/^internal error/, () => "Error interno del servicio."],
    ],
  },
  en: {
    title: "Nimbrel console",
    service: "Service",
    originIs: "This page's origin is",
    startWith: "start the service with",
    languageLabel: "Language",
    intro: "This page sends docker commands to the Nimbrel service on this machine and shows what they answer. " +
      "docker acts with its full power: whoever drives docker can act as root on this machine, so run only " +
      "what you would run in your own terminal.",
    introOk: "Got it",
    tabCommands: "Commands",
    tabTerminal: "Terminal",
    tabTerminalCount: (n) => `Terminal (${n})`,
    tabContainers: "Containers",
    tabImages: "Images",
    runTitle: "Run a docker command",
    commandLabel: "Command",
    run: "Run",
    historyHint: "↑ and ↓ step through earlier commands; Ctrl+R searches them.",
    historySearch: "Search the history",
    historySearchKeys: "Type part of the command; Ctrl+R finds an older one, Enter puts it in the box, Esc goes back without changing it.",
    historyEmpty: "The history is empty.",
    historyNoMatch: (query) => `No earlier command contains “${query}”.`,
    runAgain: "Run again",
    runAgainLabel: (command) => `Run ${command} again`,
    typeCommand: "Type a docker command, e.g. docker ps.",
    loginTitle: "Log in to a registry",
    user: "User",
    password: "Password",
    registry: "Registry",
    registryPlaceholder: "Docker Hub when empty",
    logIn: "Log in",
    results: "Results",
    clear: "Clear finished",
    noResults: "Nothing run yet. Newest results come first.",
    restored: "Restored after the page was reloaded.",
    terminalTitle: "Interactive command",
    terminalKeys: "Shift+Esc moves the focus out of the terminal; ← and → switch terminals on the row of tabs.",
    open: "Open",
    close: "Close",
    closeTerminal: (command) => `Close the terminal of ${command}`,
    terminalsLabel: "Open terminals",
    stop: "Stop",
    stopping: "Stopping…",
    cancel: "Cancel",
    copy: (stream) => `Copy ${stream}`,
    copyLabel: (stream, command) => `Copy the ${stream} of ${command}`,
    copied: "Copied",
    exitStatus: "exit status",
    originalWords: (text) => `The service said: ${text}`,
    kinds: {
      pending: "waiting", running: "running", stopped: "stopped", cancelled: "cancelled",
      success: "success", warning: "warning", error: "error", success_without_output: "success, no output",
      refused: "refused", failure: "failure", unreachable: "unreachable",
      sent: "waiting for the reply",
    },
    started: (time) => `started ${time}`,
    sent: (time) => `sent ${time}`,
    took: (duration) => `took ${duration}`,
    runningFor: (duration) => `running for ${duration}`,
    finished: (command, kind) => `Finished ${command}: ${kind}.`,
    cut: (lines, shown) => `… ${lines} earlier lines are not shown (the last ${shown} are).`,
    cutDownload: "Download the whole output",
    cutDownloadTail: "Download the output's last 64 MiB",
    cutNotKept: (lines) => `… ${lines} earlier lines are not shown: only the end of the output was kept when the ` +
      "page was reloaded.",
    startedCommand: (command) => `Running: ${command}.`,
    stoppingCommand: (command) => `Stopping ${command}.`,
    endedByService: (code) => `The service stopped and ended the command (exit status ${code}).`,
    noContainerFound: "No container of that image is running any more: it has ended.",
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
    outcome: {
      success: "The command ran successfully.",
      warning: "The command ran successfully, with warnings (on stderr).",
      success_without_output: "The command ran successfully without any output.",
      error: (code, hasStderr) => `The command failed (exit status ${code}). ` +
        (hasStderr ? "docker's diagnostics are on stderr, below." : "docker wrote no diagnostics."),
      loginSucceeded: (registry) => `Logged in to ${registry}.`,
      loginFailed: (registry) => `The login to ${registry} failed; the registry's answer is on stderr.`,
    },
    dockerHub: "Docker Hub",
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
      endedError: (code) => `The command ended with exit status ${code}; its output is above.`,
      endedByStop: (code) => `The service stopped and hung up the terminal: docker ended (exit status ${code}).`,
      refused: (message) => `The service refused the command: ${message}`,
      closedByUser: "Closed: the service hangs the terminal up and ends the docker client.",
      closedStaysUp: "Closed: the docker client ended, but the container is still running (without --init its " +
        "command ignores the hang-up).",
      staysUp: "Without --init, closing the terminal or the page leaves the container running: its command, as " +
        "the container's PID 1, ignores the hang-up. Start it with --init, or stop it with docker stop.",
      brokeOff: (code) => `The connection ended before the command's outcome (code ${code}).`,
      serviceStopped: "The connection ended because the service stopped; docker got the hang-up.",
      notAdmitted: (origin) => `The service does not admit this page: start it with --allow-origin ${origin}.`,
      unreachable: `The service does not answer at ${SERVICE}.`,
      full: (mine) => `The service refused the terminal: its ${TERMINAL_LIMIT} terminals are all open (this page ` +
        `holds ${mine}; the others are other pages' or programs'). Close one and try again.`,
      stopIt: "Stop it with:",
      pageFull: `This page already has ${TERMINAL_LIMIT} terminals, as many as the service allows: close one to open another.`,
      noEmulator: "The terminal emulator is missing: serve the console with scripts/console.sh, which installs it.",
      leaveTitle: "A terminal is open: leaving hangs it up.",
      announceOpened: (command) => `Terminal open: ${command}.`,
      announceEnded: (command, status) => `Terminal of ${command}: ${status}`,
      stillRuns: (name) => `The container ${name} is still running. Go back into it, or stop it:`,
      containerEnded: (name) => `The container ${name} is no longer running.`,
    },
    containersTitle: "Containers",
    imagesTitle: "Images",
    refreshNow: "Refresh now",
    lists: {
      reading: "Reading the list…",
      refreshed: (time, seconds) => `Refreshed at ${time}; refreshed every ${seconds} s while shown.`,
      waitsForYou: "Paused while a command of yours waits or runs: the service runs one at a time, and the list " +
        "never goes ahead of yours.",
      noService: "Not refreshed: the service does not answer or does not admit this page.",
      unreachable: "Not refreshed: no reply from the service.",
      failed: (command, why) => `${command} failed: ${why}`,
      actionRuns: (command) => `${command}: running…`,
      actionEnded: (command, kind, message) => `${command}: ${kind}. ${message}`,
      showCard: "Show its card",
      columns: {
        name: "Name", image: "Image", state: "State", status: "Status", ports: "Ports", actions: "Actions",
        repository: "Repository", tag: "Tag", id: "ID", created: "Created", size: "Size",
      },
      actions: {
        logs: "Logs", shell: "Shell", stop: "Stop", start: "Start", restart: "Restart", remove: "Remove",
        run: "Run in a terminal", removeImage: "Remove",
      },
      actionLabel: (action, word) => `${action}: ${word}`,
      confirmRemove: (word, running) => `Remove the container ${word}?` +
        (running ? " It is running: docker rm --force stops it first." : "") + " This cannot be undone.",
      confirmRemoveImage: (word) => `Remove the image ${word}? This cannot be undone.`,
      empty: { containers: "No containers.", images: "No images." },
      states: {
        running: "running", exited: "exited", created: "created", paused: "paused", restarting: "restarting",
        removing: "removing", dead: "dead",
      },
    },
    service_texts: {
      "No se recibió un comando": "No command was received.",
      "Solo se permiten comandos Docker": "Only docker commands are allowed: the text must begin with docker.",
      "Username y password son obligatorios": "The user name and the password are required.",
      "unclosed single quote": "A single quote is not closed.",
      "unclosed double quote": "A double quote is not closed.",
      "backslash at end of command": "The command ends with a backslash.",
      "an argument contains a NUL character, which no program argument can hold":
        "An argument contains a NUL character, which no program argument can hold.",
      "the service is stopping": "The service is stopping.",
      "origin not allowed": "The service does not admit this page's origin.",
      "not found": "The service knows no such address.",
      "method not allowed": "The service does not take that method there.",
      "too many commands are waiting to run; try again shortly":
        "Too many commands are waiting to run; try again shortly.",
      "out of memory while running the command": "The service ran out of memory while running the command.",
      "out of memory while splitting the command": "The service ran out of memory while splitting the command.",
      "textoComando must be a text": "textoComando must be a text.",
      "the request body must be a JSON object": "The request body must be a JSON object.",
      "the first message must be a text message": "The first message must be a text message.",
    },
    service_patterns: [
      [/^at most (\d+) terminals may be open at once$/, (n) => `At most ${n} terminals may be open at once.`],
      [/^the command's output passed the limit of (.+); the command was ended$/,
        (size) => `The command's output passed the limit of ${size}; the command was ended.`],
      [/^cannot start (\S+): (.+)$/, (program, why) => `${program} could not be started: ${why}.`],
      [/^(username|password|registry) must be a text$/, (name) => `${name} must be a text.`],
      [/^(cols|rows) (?:is missing; )?\1 must be a whole number from 1 to (\d+)$/,
        (name, max) => `${name} must be a whole number from 1 to ${max}.`],
      [/^request body is larger than (.+)$/, (size) => `The request body is larger than ${size}.`],
      [/^the request body is (empty|not valid JSON)/, () => "The request body is not a valid JSON object."],
      [/^this service serves only the programs of its own user, (.+)$/,
        (user) => `The service serves only the programs of its own user, ${user}.`],
      [/^internal error/, () => "The service had an internal error."],
    ],
  },
};

// The language kept from the switch, or Spanish unless the browser prefers
// English to Spanish.
function initialLanguage() {
  try {
    const kept = localStorage.getItem(LANGUAGE_KEY);
    if (kept in STRINGS) return kept;
  } catch {
    // storage disabled: the browser's preference decides
  }
  const preferred = navigator.languages?.length ? navigator.languages : [navigator.language ?? ""];
  for (const tag of preferred) {
    const language = String(tag).toLowerCase().split("-")[0];
    if (language in STRINGS) return language;
  }
  return "es";
}

export let language = initialLanguage();
export let T = STRINGS[language];

export function setLanguage(chosen) {
  if (!(chosen in STRINGS)) return;
  language = chosen;
  T = STRINGS[chosen];
  try {
    localStorage.setItem(LANGUAGE_KEY, chosen);
  } catch {
    // the choice lasts as long as the page
  }
}

// A text the service sent, in the page's language; the original is kept
// beside it for the hover. A text the page does not know is shown as sent.
export function serviceText(original) {
  const known = T.service_texts[original];
  if (known !== undefined) return known;
  for (const [pattern, say] of T.service_patterns) {
    const match = pattern.exec(original);
    if (match) return say(...match.slice(1));
  }
  return original;
}

// Durations: sub-second ones in ms, then seconds with a tenth, then minutes.
export function formatDuration(ms) {
  const number = (value, digits) => new Intl.NumberFormat(language,
    { maximumFractionDigits: digits, minimumFractionDigits: digits }).format(value);
  if (ms < 1000) return `${number(Math.max(0, Math.round(ms)), 0)} ms`;
  const seconds = ms / 1000;
  if (seconds < 60) return `${number(seconds, 1)} s`;
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)} min ${whole % 60} s`;
}

export const formatTime = (at) => new Intl.DateTimeFormat(language,
  { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false }).format(at);
export const formatCount = (n) => new Intl.NumberFormat(language).format(n);

// A sentence the page keeps as data, so that it can be said again in the
// other language (or after a reload): { key: "path.in.strings", args } for
// the page's own, { service: text } for the service's, { parts: [...] } for
// several in a row.
export function say(sentence) {
  if (!sentence) return "";
  if (sentence.service !== undefined) return serviceText(sentence.service);
  if (sentence.parts) return sentence.parts.map(say).join(" ");
  const found = sentence.key.split(".").reduce((at, part) => at?.[part], T);
  const args = (sentence.args ?? []).map((arg) => (isObject(arg) ? say(arg) : arg));
  if (typeof found === "function") return found(...args);
  return found ?? sentence.key;
}
