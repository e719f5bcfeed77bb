// The web console and the service in a real Chromium: pages on a listed
// origin run docker commands and logins through the private engine and see
// every reply, commands' output live as docker writes it, and can stop a
// running command; pages on any other origin get nothing run at all.
//
// Runs in a network namespace with only loopback (see CMakeLists.txt), so the
// fixed port 5001 is ours and Chromium can reach nothing beyond this machine.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { Validator } from "@seriousme/openapi-schema-validator";
import { WebSocket } from "ws";

import { launchChromium } from "./support/chromium.js";
import { acquireEngine, engineTestOptions, requireEngine } from "./support/engine.js";
import { SERVICE_URL, nimbrelBinary, realDocker, repoRoot, request, startService } from "./support/service.js";
import { echoShell, startScriptedService } from "./support/scripted_service.js";
import { startStaticServer } from "./support/static_server.js";

const LISTED = "http://localhost:3000";
const UNLISTED = "http://localhost:3001";
// Chromium is told to take the servers on these ports for public addresses,
// as if their pages came from a site on the internet.
const PUBLIC = "http://localhost:3002";
const PUBLIC_HTTPS = "https://localhost:3444";
const LOOPBACK_HTTPS = "https://localhost:3443";
const portOf = (origin) => Number(new URL(origin).port);

const screenshotDir = process.env.NIMBREL_SCREENSHOT_DIR ?? path.join(repoRoot, "build/browser-screenshots");
const pageRoots = [path.join(repoRoot, "examples/console"), path.join(repoRoot, "tests/browser/pages")];

const engine = await acquireEngine();
const TIMEOUT = { timeout: 90_000 };
const withEngine = engineTestOptions(engine, TIMEOUT);

let browser;
let staticServers = [];

before(async () => {
  const tls = selfSignedCertificate("localhost");
  staticServers = await Promise.all([
    ...[LISTED, UNLISTED, PUBLIC].map((origin) => startStaticServer(portOf(origin), pageRoots)),
    ...[LOOPBACK_HTTPS, PUBLIC_HTTPS].map((origin) => startStaticServer(portOf(origin), pageRoots, tls)),
  ]);
  const overrides = [PUBLIC, PUBLIC_HTTPS].map((origin) => `127.0.0.1:${portOf(origin)}=public`);
  browser = await launchChromium([`--ip-address-space-overrides=${overrides.join(",")}`]);
});

after(async () => {
  await browser?.close();
  await Promise.all(staticServers.map((server) => server.close()));
  engine.release();
});

// A key and a self-signed certificate for `host`, made with openssl.
function selfSignedCertificate(host) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-tls-"));
  try {
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
      "-keyout", path.join(dir, "key.pem"), "-out", path.join(dir, "cert.pem"), "-days", "1",
      "-subj", `/CN=${host}`, "-addext", `subjectAltName=DNS:${host}`,
    ], { stdio: ["ignore", "ignore", "pipe"] });
    return { key: fs.readFileSync(path.join(dir, "key.pem")), cert: fs.readFileSync(path.join(dir, "cert.pem")) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// A service for one test, stopped when the test ends.
async function serviceFor(t, options) {
  const service = await startService(options);
  t.after(() => service.stop());
  return service;
}

// A fresh browser context (no shared cache or preflight cache) on `url`.
// The console speaks English to a browser that prefers it, as these do
// unless a test gives another `locale`.
async function openPage(t, url, { permissions = [], locale = "en-US", viewport } = {}) {
  // The https pages have a self-signed certificate.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, locale, ...(viewport ? { viewport } : {}) });
  t.after(() => context.close());
  if (permissions.length > 0) await context.grantPermissions(permissions, { origin: new URL(url).origin });
  const page = await context.newPage();
  const messages = [];
  page.on("console", (message) => messages.push(message.text()));
  page.consoleMessages = messages;
  await page.goto(url);
  return page;
}

// A card still waiting for its reply, or showing a command's live output.
const UNFINISHED = ["pending", "running"];

async function readCard(card) {
  return card.evaluate((li) => ({
    kind: li.dataset.kind,
    status: li.dataset.status ?? null,
    label: li.querySelector(".kind").textContent,
    request: li.querySelector(".request").textContent,
    message: li.querySelector(".message").textContent,
    returncode: li.querySelector(".returncode").textContent,
    stdout: li.querySelector(".stdout").textContent,
    stderr: li.querySelector(".stderr").textContent,
    markupInStreams: li.querySelectorAll(".stdout *, .stderr *").length,
    background: getComputedStyle(li).backgroundColor,
    stopShown: !li.querySelector(".stop").hidden,
    cancelShown: !li.querySelector(".cancel").hidden,
    original: li.querySelector(".message").dataset.original ?? null,
    note: li.querySelector(".note").hidden ? null : li.querySelector(".note-text").textContent,
    followUp: li.querySelector(".follow-up").hidden ? null : li.querySelector(".follow-up").textContent,
  }));
}

// Submits a form of the console with `submit` and returns the card of its
// reply once the reply is in.
async function submitAndRead(page, submit) {
  const count = await page.locator("#results > li").count();
  await submit();
  await page.waitForFunction(
    ({ n, unfinished }) => {
      const cards = document.querySelectorAll("#results > li");
      return cards.length === n + 1 && !unfinished.includes(cards[0].dataset.kind);
    },
    { n: count, unfinished: UNFINISHED },
    { timeout: 60_000 },
  );
  return readCard(page.locator("#results > li").first());
}

function runCommand(page, command) {
  return submitAndRead(page, async () => {
    await page.fill("#command", command);
    await page.click("#run");
  });
}

function logIn(page, { username, password, registry }) {
  return submitAndRead(page, async () => {
    await page.fill("#username", username);
    await page.fill("#password", password);
    await page.fill("#registry", registry);
    await page.click("#login");
  });
}

// The real docker client on the test engine, outside the service: its stdout.
const engineDocker = (...args) =>
  execFileSync(realDocker, args, { env: { ...process.env, DOCKER_HOST: engine.DOCKER_HOST }, encoding: "utf8" });

// Removes every container labelled `label`, running or not, and waits until
// none is left. A `--rm` container may already be on its way out, which
// `docker rm` reports as a failure ("already in progress", "No such
// container"); that one is passed over and the listing asked again.
function removeContainers(label) {
  const list = () =>
    engineDocker("ps", "--all", "--quiet", "--filter", `label=${label}`).split("\n").filter(Boolean);
  const deadline = Date.now() + 20_000;
  for (let ids = list(); ids.length > 0; ids = list()) {
    try {
      engineDocker("rm", "--force", ...ids);
    } catch (error) {
      if (!/already in progress|No such container/.test(String(error.message))) throw error;
    }
    if (Date.now() > deadline) throw new Error(`containers labelled ${label} are still there: ${ids}`);
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
  }
}

// Waits until the newest card shows a running command that has printed `stdout`.
function waitUntilRunning(page, stdout) {
  return page.waitForFunction((text) => {
    const card = document.querySelector("#results > li");
    return card?.dataset.kind === "running" && card.querySelector(".stdout").textContent === text;
  }, stdout, { timeout: 30_000 });
}

function waitForKind(page, nth, kind) {
  return page.waitForFunction(({ n, expected }) =>
    document.querySelectorAll("#results > li")[n]?.dataset.kind === expected, { n: nth, expected: kind },
  { timeout: 15_000 });
}

// `flags` go to docker run before the image.
const containerCommand = (script, flags = "") =>
  `docker run --rm ${flags ? flags + " " : ""}--pull=never --network none ${engine.NIMBREL_TEST_IMAGE} sh -c '${script}'`;

describe("a page on a listed origin", () => {
  test("runs commands through the console and shows each outcome class with its output", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t, { origins: [LISTED], engine });
    const page = await openPage(t, `${LISTED}/`);
    const serverVersion = engineDocker("version", "--format", "{{.Server.Version}}");

    const cases = [
      {
        command: "docker version --format {{.Server.Version}}",
        kind: "success", returncode: "0", stdout: serverVersion, stderr: "",
        message: "The command ran successfully.", original: "Comando ejecutado correctamente.",
      },
      {
        // Output is shown as text: markup printed by a container stays text.
        command: containerCommand('echo "<b>bold</b><img src=x onerror=alert(1)>"; echo careful >&2'),
        kind: "warning", returncode: "0", stdout: "<b>bold</b><img src=x onerror=alert(1)>\n", stderr: "careful\n",
        message: "The command ran successfully, with warnings (on stderr).",
        original: "Comando ejecutado correctamente, con advertencias",
      },
      {
        command: containerCommand("echo broken >&2; exit 3"),
        kind: "error", returncode: "3", stdout: "", stderr: "broken\n",
        message: "The command failed (exit status 3). docker's diagnostics are on stderr, below.",
        original: "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ",
      },
      {
        command: containerCommand("true"),
        kind: "success_without_output", returncode: "0", stdout: "", stderr: "",
        message: "The command ran successfully without any output.",
        original: "Comando ejecutado correctamente sin devolver una salida.",
      },
      {
        command: "ls /",
        kind: "refused", status: "403", message: "Only docker commands are allowed: the text must begin with docker.",
        original: "Solo se permiten comandos Docker", runsDocker: false,
      },
    ];

    // The class as the page shows it, on the card's badge.
    const badges = {
      success: "success", warning: "warning", error: "error",
      success_without_output: "success, no output", refused: "refused",
    };
    // What each command asked for and what came back: live output for every
    // run, and the refusal whole, as JSON.
    const exchanges = [];
    page.on("response", (response) => {
      if (response.url() === `${SERVICE_URL}/execute` && response.request().method() === "POST") {
        exchanges.push({ accept: response.request().headers().accept, type: response.headers()["content-type"] });
      }
    });
    const backgrounds = new Map();
    for (const expected of cases) {
      const card = await runCommand(page, expected.command);
      const where = `card of ${expected.command}`;
      assert.equal(card.kind, expected.kind, where);
      assert.equal(card.label, badges[expected.kind], where);
      assert.equal(card.status, expected.status ?? "200", where);
      assert.equal(card.request, expected.command, where);
      assert.equal(card.message, expected.message, where);
      assert.equal(card.original, expected.original, `${where}: the service's words, on hover`);
      if (expected.runsDocker !== false) {
        assert.equal(card.returncode, expected.returncode, where);
        assert.equal(card.stdout, expected.stdout, where);
        assert.equal(card.stderr, expected.stderr, where);
        assert.equal(card.markupInStreams, 0, where);
        // A stream is shown only when it holds something.
        for (const stream of ["stdout", "stderr"]) {
          assert.equal(await page.locator(`#results > li .${stream}`).first().isVisible(), expected[stream] !== "",
            `${where}: ${stream} shown`);
        }
      }
      assert.equal(card.stopShown, false, `${where}: no Stop button once it has ended`);
      assert.equal(card.note, null, `${where}: no note once it has ended`);
      backgrounds.set(card.kind, card.background);
    }
    assert.deepEqual(exchanges, cases.map((c) => ({
      accept: "application/x-ndjson",
      type: c.runsDocker === false ? "application/json" : "application/x-ndjson",
    })));
    assert.equal(new Set(backgrounds.values()).size, backgrounds.size,
      `each class is styled apart: ${JSON.stringify([...backgrounds])}`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);

    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, "console.png"), fullPage: true });

    assert.deepEqual(service.consoleLines(), cases.map((c) => `Comando recibido:  ${c.command}`));
    const calls = service.dockerCalls();
    assert.deepEqual(calls.map((call) => call.args[0]), ["version", "run", "run", "run"]);
  });

  test("logs in to the test registry through the console", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t, { origins: [LISTED], engine });
    const page = await openPage(t, `${LISTED}/`);
    const login = {
      username: engine.NIMBREL_TEST_REGISTRY_USER,
      password: engine.NIMBREL_TEST_REGISTRY_PASSWORD,
      registry: engine.NIMBREL_TEST_REGISTRY,
    };

    const loginAccepts = [];
    page.on("request", (request) => {
      if (request.url() === `${SERVICE_URL}/docker-login` && request.method() === "POST") {
        loginAccepts.push(request.headers().accept);
      }
    });

    const card = await logIn(page, login);
    assert.equal(card.kind, "success");
    assert.equal(card.status, "200");
    assert.equal(card.message, `Logged in to ${login.registry}.`, "names the registry used");
    assert.equal(card.original, "Login en Docker Hub Exitoso.");
    assert.equal(card.returncode, "0");
    assert.match(card.stdout, /Login Succeeded/);
    assert.equal(card.request, `docker login -u ${login.username} ${login.registry}`);
    assert.equal(await page.inputValue("#password"), "", "the password field is emptied once sent");
    const stored = JSON.parse(fs.readFileSync(path.join(service.dockerConfig, "config.json"), "utf8"));
    assert.ok(stored.auths?.[login.registry], `docker stored a login for ${login.registry}`);

    const rejected = await logIn(page, { ...login, password: `wrong-${login.password}` });
    assert.equal(rejected.kind, "error");
    assert.equal(rejected.status, "200");
    assert.equal(rejected.message, `The login to ${login.registry} failed; the registry's answer is on stderr.`);
    assert.equal(rejected.original, "Error al Iniciar Sesión en Docker Hub.");
    assert.notEqual(rejected.returncode, "0");
    assert.notEqual(rejected.stderr, "", "docker's own diagnostics are shown");

    assert.ok(!(await page.content()).includes(login.password), "the password is nowhere on the page");
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, "console-login.png"), fullPage: true });
    const calls = service.dockerCalls();
    assert.deepEqual(calls.map((call) => call.args),
      Array(2).fill(["login", "-u", login.username, "--password-stdin", "--", login.registry]));
    assert.deepEqual(calls.map((call) => call.status === 0), [true, false]);
    assert.equal(service.stdout(), "", "a login writes no console line");
    assert.ok(loginAccepts.length === 2 && loginAccepts.every((accept) => accept !== "application/x-ndjson"),
      `a login does not ask for live output: ${JSON.stringify(loginAccepts)}`);
  });

  test("reads live output line by line while the command still runs", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t, { origins: [LISTED], engine });
    const page = await openPage(t, `${LISTED}/`);
    const command = containerCommand("echo first; sleep 2; echo second >&2");

    const { type, seen } = await page.evaluate(async ({ url, command }) => {
      const response = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/x-ndjson" },
        credentials: "include",
        body: JSON.stringify({ textoComando: command }),
      });
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      const seen = [];
      let buffered = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffered += value;
        for (let end; (end = buffered.indexOf("\n")) >= 0; buffered = buffered.slice(end + 1)) {
          seen.push({ at: performance.now(), line: JSON.parse(buffered.slice(0, end)) });
        }
      }
      return { type: response.headers.get("Content-Type"), seen };
    }, { url: `${SERVICE_URL}/execute`, command });

    assert.equal(type, "application/x-ndjson");
    assert.deepEqual(seen.map((entry) => entry.line), [
      { stream: "stdout", data: "first\n" },
      { stream: "stderr", data: "second\n" },
      { success: true, type: "warning", message: "Comando ejecutado correctamente, con advertencias", returncode: 0 },
    ]);
    assert.ok(seen[2].at - seen[0].at >= 1500,
      `the first line reached the page while the command still ran: ${JSON.stringify(seen)}`);
  });

  test("shows a command's output on its card line by line while it runs, then its outcome", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t, { origins: [LISTED], engine });
    const page = await openPage(t, `${LISTED}/`);
    const command = containerCommand("for i in 1 2 3 4 5; do echo line $i; sleep 1; done");
    // Every state the newest card goes through, as the page shows it.
    await page.evaluate(() => {
      window.cardStates = [];
      const results = document.getElementById("results");
      new MutationObserver(() => {
        const card = results.firstElementChild;
        const state = { kind: card.dataset.kind, stdout: card.querySelector(".stdout").textContent };
        const last = window.cardStates.at(-1);
        if (last?.kind !== state.kind || last?.stdout !== state.stdout) {
          window.cardStates.push({ at: performance.now(), ...state });
        }
      }).observe(results, { subtree: true, childList: true, characterData: true, attributes: true });
    });

    await page.fill("#command", command);
    await page.click("#run");
    await waitUntilRunning(page, "line 1\n");
    const card = page.locator("#results > li").first();
    const live = await readCard(card);
    assert.deepEqual(
      [live.kind, live.label, live.status, live.message, live.returncode, live.stderr, live.stopShown],
      ["running", "running", "200", "", "–", "", true],
      "the first line is shown while the outcome is not",
    );
    await waitUntilRunning(page, "line 1\nline 2\nline 3\n");
    assert.match(await card.locator(".duration").textContent(), /^running for (\d+ ms|\d+\.\d s)$/,
      "a running card shows its time so far");
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, "console-live.png"), fullPage: true });

    await waitForKind(page, 0, "success");
    const lines = [1, 2, 3, 4, 5].map((n) => `line ${n}\n`);
    const done = await readCard(card);
    assert.deepEqual(
      [done.label, done.message, done.returncode, done.stdout, done.stderr, done.stopShown],
      ["success", "The command ran successfully.", "0", lines.join(""), "", false],
    );
    const states = await page.evaluate(() => window.cardStates);
    const running = states.filter((state) => state.kind === "running" && state.stdout !== "");
    assert.deepEqual(running.map((state) => state.stdout), lines.map((_, n) => lines.slice(0, n + 1).join("")),
      "each line was added by itself, all before the outcome");
    assert.deepEqual(states.slice(states.indexOf(running.at(-1)) + 1).map((state) => state.kind), ["success"]);
    assert.ok(running.at(-1).at - running[0].at >= 3000,
      `the lines came as the command wrote them, about a second apart: ${JSON.stringify(states)}`);
  });

  test("the Stop button ends a running command and frees the service for the next one", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t, { origins: [LISTED], engine });
    const page = await openPage(t, `${LISTED}/`);
    // Closing the connection makes the service send SIGTERM to the docker
    // client's process group; the attached client passes it on to its
    // container and waits for the container to end. The service kills the
    // client (SIGKILL) if it has not ended within its grace period of 5 s.
    const cases = [
      {
        // docker-init passes the signal on to the shell's `sleep`, which dies
        // of it: the container ends, --rm removes it, the client exits with
        // the container's status, and the service is free at once.
        name: "a container with an init process",
        flags: "--init",
        clientStatus: 143,
        nextStartsWithin: [0, 2],
        left: "",
      },
      {
        // The container's PID 1 (the shell execs `sleep`) has no SIGTERM
        // handler, and the kernel drops a signal that PID 1 of a namespace
        // does not handle. So the client waits on until the service kills it
        // after the grace period (the recorder never sees it end), and the
        // container runs on: the engine's own behaviour, which ending the
        // client cannot change. `docker run --init` or a container that
        // handles SIGTERM avoids it; `docker ps` shows what was left.
        name: "a container whose main process ignores SIGTERM",
        flags: "",
        clientStatus: null,
        nextStartsWithin: [4, 8],
        left: "running\n",
      },
    ];

    for (const expected of cases) {
      const where = expected.name;
      const label = `nimbrel.browser.stop=${randomUUID()}`;
      t.after(() => removeContainers(label));
      const command = containerCommand("echo started; sleep 300", `${expected.flags} --label ${label}`.trim());
      const since = Date.now() / 1000;
      await page.fill("#command", command);
      await page.click("#run");
      await waitUntilRunning(page, "started\n");

      const stoppedAt = Date.now() / 1000;
      await page.click("#results > li:first-child .stop");
      await waitForKind(page, 0, "stopped");
      const card = await readCard(page.locator("#results > li").first());
      assert.deepEqual(
        [card.request, card.label, card.status, card.returncode, card.stdout, card.stderr, card.stopShown],
        [command, "stopped", "200", "–", "started\n", "", false],
        where,
      );
      assert.match(card.message, /^Stopped: the connection was closed, so the service ends the command/, where);
      assert.match(card.note, /^A container it started may still be up/, where);
      assert.equal(card.followUp,
        `docker ps --latest --quiet --filter status=running --filter ancestor=${engine.NIMBREL_TEST_IMAGE}`, where);

      const ps = await runCommand(page, `docker ps --all --filter label=${label} --format {{.State}}`);
      assert.equal(ps.stdout, expected.left, `${where}: what docker ps shows of it afterwards`);
      const calls = service.dockerCalls();
      const run = calls.find((call) => call.args[0] === "run" && call.args.includes(label));
      const next = calls.find((call) => call.args[0] === "ps" && call.args.includes(`label=${label}`));
      assert.equal(run.status, expected.clientStatus, `${where}: how the docker client ended`);
      const waited = next.start - stoppedAt;
      assert.ok(waited >= expected.nextStartsWithin[0] && waited < expected.nextStartsWithin[1],
        `${where}: the next command started ${waited.toFixed(2)} s after the stop`);
      assert.equal(engineDocker("events", "--since", since.toFixed(3), "--until", (Date.now() / 1000).toFixed(3),
        "--filter", `label=${label}`, "--filter", "event=kill", "--format", "{{.Actor.Attributes.signal}}"),
      "15\n", `${where}: the client passed SIGTERM on to its container`);
      if (expected.left !== "") {
        // The stopped card's follow-up finds the container; that card's
        // follow-up stops it.
        const id = engineDocker("ps", "--quiet", "--filter", `label=${label}`).trim();
        await page.click("#results > li:nth-child(2) .follow-up");
        await waitForKind(page, 0, "success");
        const found = await readCard(page.locator("#results > li").first());
        assert.deepEqual([found.stdout, found.followUp], [`${id}\n`, `docker stop ${id}`], where);
        await page.click("#results > li:nth-child(1) .follow-up");
        await page.waitForFunction(() => document.querySelector("#results > li").dataset.kind === "success",
          null, { timeout: 30_000 });
        assert.equal(engineDocker("ps", "--quiet", "--filter", `label=${label}`), "", `${where}: docker stop ended it`);
      }
      removeContainers(label);
    }
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, "console-stopped.png"), fullPage: true });
  });

  test("a command stopped while it waits for the one before it never runs", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t, { origins: [LISTED], engine });
    const page = await openPage(t, `${LISTED}/`);
    const label = `nimbrel.browser.queued=${randomUUID()}`;
    t.after(() => removeContainers(label));
    const first = containerCommand("echo started; sleep 300", `--init --label ${label}`);
    const queued = containerCommand("echo queued", `--label ${label}`);

    await page.fill("#command", first);
    await page.click("#run");
    await waitUntilRunning(page, "started\n");
    await page.fill("#command", queued);
    await page.click("#run");
    // Stop it only once the service has it, waiting for the running one.
    for (let tries = 0; !service.consoleLines().includes(`Comando recibido:  ${queued}`); ++tries) {
      assert.ok(tries < 100, "the service got the second command");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    const waiting = await readCard(page.locator("#results > li").first());
    assert.deepEqual([waiting.kind, waiting.label, waiting.stopShown, waiting.cancelShown],
      ["pending", "waiting", false, true]);
    await page.click("#results > li:nth-child(1) .cancel");
    await waitForKind(page, 0, "cancelled");
    const card = await readCard(page.locator("#results > li").first());
    assert.deepEqual([card.request, card.label, card.status, card.stopShown, card.cancelShown],
      [queued, "cancelled", null, false, false]);
    assert.match(card.message, /^Cancelled while it waited/);

    await page.click("#results > li:nth-child(2) .stop");
    await waitForKind(page, 1, "stopped");
    const ps = await runCommand(page, `docker ps --all --filter label=${label} --format {{.State}}`);
    assert.equal(ps.kind, "success_without_output");
    assert.deepEqual(service.dockerCalls().map((call) => call.args[0]), ["run", "ps"],
      "the stopped command was never started");
    assert.equal(service.dockerCalls()[0].args.at(-1), "echo started; sleep 300");
  });

  test("gets its own reply for each of several commands sent at once, run one at a time in arrival order",
    withEngine, async (t) => {
      requireEngine(engine);
      const service = await serviceFor(t, { origins: [LISTED], engine });
      const page = await openPage(t, `${LISTED}/`);
      const commands = [0, 1, 2, 3].map((n) => containerCommand(`echo reply-${n}; sleep 0.3`));
      const answered = [];  // commands, in the order their replies reached the browser
      page.on("response", (response) => {
        if (response.url() === `${SERVICE_URL}/execute` && response.request().method() === "POST") {
          answered.push(JSON.parse(response.request().postData()).textoComando);
        }
      });

      // Each click sends its request at once; none waits for the one before.
      for (const command of commands) {
        await page.fill("#command", command);
        await page.click("#run");
      }
      await page.waitForFunction(
        ({ n, unfinished }) => [...document.querySelectorAll("#results > li")]
          .filter((li) => !unfinished.includes(li.dataset.kind)).length === n,
        { n: commands.length, unfinished: UNFINISHED },
        { timeout: 60_000 },
      );

      const cards = await Promise.all((await page.locator("#results > li").all()).map(readCard));
      cards.reverse();  // newest first on the page; now in the order sent
      assert.deepEqual(cards.map((card) => card.request), commands);
      cards.forEach((card, n) => {
        assert.equal(card.kind, "success", card.request);
        assert.equal(card.stdout, `reply-${n}\n`, card.request);
      });

      const calls = service.dockerCalls();
      assert.equal(calls.length, commands.length);
      for (let n = 1; n < calls.length; ++n) {
        assert.ok(calls[n - 1].end !== null && calls[n].start >= calls[n - 1].end,
          `docker run ${n} started only after run ${n - 1} had ended: ${JSON.stringify(calls)}`);
      }
      const ran = calls.map((call) => commands.find((command) => command.endsWith(`'${call.args.at(-1)}'`)));
      const arrived = service.consoleLines().map((line) => line.replace("Comando recibido:  ", ""));
      assert.deepEqual(ran, arrived, "runs in the order the requests arrived");
      assert.deepEqual(answered, ran, "replies in the order of the runs");
    });
});

describe("the console reading a live reply", () => {
  // Splits `bytes` at the first byte of each of `marks` plus its offset.
  function cutAt(bytes, marks) {
    const at = marks.map(([text, offset]) => {
      const found = bytes.indexOf(Buffer.from(text));
      assert.ok(found >= 0, `${text} is in the reply`);
      return found + offset;
    }).sort((a, b) => a - b);
    return [0, ...at].map((position, n) => bytes.subarray(position, at[n]));
  }

  test("puts each line on the card whole however the reads cut it, and says when a reply ends badly",
    TIMEOUT, async (t) => {
      const line = (value) => JSON.stringify(value) + "\n";
      const outcome = {
        success: true, type: "warning", message: "Comando ejecutado correctamente, con advertencias", returncode: 0,
      };
      const cut = Buffer.from(
        line({ stream: "stdout", data: "héllo wörld\n" }) + line({ stream: "stderr", data: "careful 😀\n" }) +
        line({ stream: "stdout", data: "€ then more\n" }) + line(outcome), "utf8");
      const partial = line({ stream: "stdout", data: "partial\n" });
      const cases = [
        {
          // Pieces that end inside a two-, a four- and a three-byte
          // character, and inside the outcome line.
          command: "docker cut",
          reply: { pieces: cutAt(cut, [["é", 1], ["😀", 2], ["€", 1], ["advertencias", 3]]) },
          card: {
            kind: "warning", message: "The command ran successfully, with warnings (on stderr).", returncode: "0",
            stdout: "héllo wörld\n€ then more\n", stderr: "careful 😀\n",
          },
        },
        {
          command: "docker ends early",
          reply: { pieces: [partial] },
          card: { kind: "failure", message: "The live reply ended without the command's outcome.", returncode: "–", stdout: "partial\n", stderr: "" },
        },
        {
          command: "docker breaks off",
          reply: { pieces: [partial, '{"stream":"std'], end: "break" },
          card: { kind: "failure", message: "The connection broke before the command's outcome came.", returncode: "–", stdout: "partial\n", stderr: "" },
        },
        {
          // The page stops reading and closes the connection, which ends the command.
          command: "docker garbled",
          reply: { pieces: [partial, "<html>not a reply</html>\n", line({ stream: "stdout", data: "later\n" })], end: "hold" },
          card: {
            kind: "failure", message: "Unexpected reply from the service: a line of the live reply is not JSON.",
            returncode: "–", stdout: "partial\n", stderr: "",
          },
        },
        {
          // A service that does not stream: the whole record, as before.
          command: "docker whole",
          reply: {
            type: "application/json",
            pieces: [JSON.stringify({ success: true, stdout: "whole\n", stderr: "", type: "success", message: "Comando ejecutado correctamente.", returncode: 0 })],
          },
          card: { kind: "success", message: "The command ran successfully.", returncode: "0", stdout: "whole\n", stderr: "" },
        },
      ];
      const scripted = await startScriptedService(LISTED, Object.fromEntries(cases.map((c) => [c.command, c.reply])));
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`);

      for (const expected of cases) {
        const card = await runCommand(page, expected.command);
        const shown = Object.fromEntries(Object.keys(expected.card).map((name) => [name, card[name]]));
        assert.deepEqual({ ...shown, status: card.status, stopShown: card.stopShown },
          { ...expected.card, status: "200", stopShown: false }, expected.command);
      }
      for (let tries = 0; scripted.closedByPage().length === 0 && tries < 40; ++tries) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.deepEqual(scripted.closedByPage(), ["docker garbled"], "the page closed the garbled reply's connection");
    });
});

// Lines of a scripted live reply: output, and the outcome.
const ndjson = (value) => JSON.stringify(value) + "\n";
const out = (data, stream = "stdout") => ndjson({ stream, data });
const done = () => ndjson({ success: true, type: "success", message: "Comando ejecutado correctamente.", returncode: 0 });

// Polls `check` until it holds.
async function until(check, what, ms = 10_000) {
  for (const start = Date.now(); !(await check());) {
    assert.ok(Date.now() - start < ms, `timed out waiting: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Types a command into the command box and runs it.
async function click(page, command) {
  await page.fill("#command", command);
  await page.click("#run");
}

describe("the console as a person uses it", () => {
  const cardAt = (page, n) => readCard(page.locator("#results > li").nth(n));

  test("tells waiting from running: Cancel for a waiting command, Stop for the running one, then docker stop",
    TIMEOUT, async (t) => {
      const sleeper = "docker run --rm --name sleeper busybox sleep 30";
      const scripted = await startScriptedService(LISTED, {
        [sleeper]: { pieces: [out("started\n")], end: "hold" },
        "docker ps": { pieces: [out("CONTAINER ID\n"), done()], after: sleeper },
        "docker images": { pieces: [done()], after: sleeper },
        "docker stop sleeper": { pieces: [out("sleeper\n"), done()] },
      });
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`);

      await click(page, sleeper);
      await waitForKind(page, 0, "running");
      await click(page, "docker ps");
      await click(page, "docker images");
      await waitForKind(page, 0, "pending");
      const [images, ps, running] = await Promise.all([0, 1, 2].map((n) => cardAt(page, n)));
      const waitsBehind = `Waits for ${sleeper} to end: the service runs one command at a time.`;
      assert.deepEqual(
        [running.label, running.stopShown, running.cancelShown, running.note],
        ["running", true, false, null]);
      for (const [waiting, note] of [[ps, waitsBehind], [images, `${waitsBehind} One more command waits before it.`]]) {
        assert.deepEqual([waiting.label, waiting.stopShown, waiting.cancelShown, waiting.note],
          ["waiting", false, true, note], waiting.request);
      }
      assert.match(running.background, /rgba?\(/);
      assert.notEqual(running.background, ps.background, "running and waiting look different");
      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, "console-waiting.png"), fullPage: true });

      await page.click("#results > li:nth-child(1) .cancel");
      await waitForKind(page, 0, "cancelled");
      await until(() => scripted.closedByPage().includes("docker images"), "the cancelled request was closed");

      await page.click("#results > li:nth-child(3) .stop");
      await waitForKind(page, 2, "stopped");
      const stopped = await cardAt(page, 2);
      assert.match(stopped.note, /^A container it started may still be up/);
      assert.equal(stopped.followUp, "docker stop sleeper");
      assert.equal(stopped.stopShown, false);
      await waitForKind(page, 1, "success");
      assert.deepEqual((await cardAt(page, 1)).note, null, "no longer waiting, no longer says so");

      await page.click("#results > li:nth-child(3) .follow-up");
      await waitForKind(page, 0, "success");
      assert.deepEqual([(await cardAt(page, 0)).request, (await cardAt(page, 0)).stdout], ["docker stop sleeper", "sleeper\n"]);

      // Start time on every card, and how long each took once it ended.
      const facts = await page.$$eval("#results > li", (lis) => lis.map((li) => ({
        started: li.querySelector(".started").textContent, duration: li.querySelector(".duration").textContent,
      })));
      for (const fact of facts) assert.match(fact.started, /^(started|sent) \d\d:\d\d:\d\d$/);
      // Under a second in ms, then in seconds with a tenth.
      assert.match(facts[0].duration, /^took (\d+ ms|\d+\.\d s)$/);

      await page.click("#clear");
      assert.equal(await page.locator("#results > li").count(), 0, "clear takes away every finished card");
    });

  test("renders colour codes as styled text, drops every other control sequence and copies plain text",
    TIMEOUT, async (t) => {
      const plain = "red plain bold under ok\n<b>x</b> orange green\n";
      const scripted = await startScriptedService(LISTED, {
        "docker colours": {
          pieces: [
            out("\x1b[31mred\x1b[0m plain \x1b[1;4mbold\x1b[22m under\x1b[0m \x1b]0;title\x07\x1b[2K\x1b[?25lok\x08\x07\n"),
            // A sequence cut between two pieces of output.
            out("<b>x</b> \x1b[38;5;208morange\x1b[0m \x1b[3"), out("2mgreen\x1b[0m\n"), done(),
          ],
        },
      });
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`, { permissions: ["clipboard-read", "clipboard-write"] });
      const card = await runCommand(page, "docker colours");
      assert.equal(card.stdout, plain);
      const nodes = await page.$eval("#results > li .stdout", (pre) => [...pre.childNodes].map((node) => ({
        node: node.nodeName, text: node.textContent,
        ...(node.nodeType === Node.ELEMENT_NODE ? {
          color: getComputedStyle(node).color, bold: getComputedStyle(node).fontWeight,
          underline: getComputedStyle(node).textDecorationLine, children: node.children.length,
        } : {}),
      })));
      const styled = Object.fromEntries(nodes.filter((n) => n.node === "SPAN").map((n) => [n.text, n]));
      assert.deepEqual(nodes.map((n) => n.node).filter((name) => name !== "SPAN" && name !== "#text"), []);
      assert.ok(nodes.every((n) => !n.children), "spans hold text only");
      assert.equal(styled.red.color, "rgb(194, 54, 33)");
      assert.deepEqual([styled.bold.bold, styled.bold.underline], ["700", "underline"]);
      assert.deepEqual([styled[" under"].bold, styled[" under"].underline], ["400", "underline"]);
      assert.equal(styled.orange.color, "rgb(255, 135, 0)");
      assert.equal(styled.green.color, "rgb(37, 188, 36)");
      assert.equal(await page.evaluate(() => document.title), "Nimbrel console", "an OSC title is not applied");
      assert.equal(await page.locator("#results > li .stderr").isVisible(), false, "an empty stream is not shown");

      await page.click("#results > li .copy[data-stream=stdout]");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), plain);
    });

  test("opens finished output at its top; live output follows its end until the user scrolls away", TIMEOUT,
    async (t) => {
      const lines = (from, to) => Array.from({ length: to - from }, (_, n) => `row ${from + n}\n`).join("");
      const scripted = await startScriptedService(LISTED, {
        "docker version": { pieces: [out("Client:\n" + lines(0, 30)), out("Server:\n" + lines(30, 60)), done()] },
        "docker logs -f app": {
          pieces: [...Array.from({ length: 60 }, (_, n) => out(lines(n * 2, n * 2 + 2))), done()],
        },
      });
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`);
      const position = () => page.$eval("#results > li .stdout", (pre) => ({
        top: pre.scrollTop, fromEnd: pre.scrollHeight - pre.scrollTop - pre.clientHeight, overflows: pre.scrollHeight > pre.clientHeight,
      }));

      await runCommand(page, "docker version");
      assert.deepEqual(await position(), { top: 0, fromEnd: (await position()).fromEnd, overflows: true });
      assert.ok((await position()).fromEnd > 100, "the box opens at its top, Client: first");

      await click(page, "docker logs -f app");
      await page.waitForFunction(() => document.querySelector("#results > li .stdout").textContent.split("\n").length > 50);
      const following = await position();
      assert.ok(following.overflows && following.fromEnd < 8, `follows the end: ${JSON.stringify(following)}`);
      await page.$eval("#results > li .stdout", (pre) => (pre.scrollTop = 40));  // the user scrolls up to read
      await page.waitForFunction(() => document.querySelector("#results > li .stdout").textContent.split("\n").length > 80);
      assert.equal((await position()).top, 40, "new lines do not move what the user reads");
      await waitForKind(page, 0, "success");
      assert.equal((await position()).top, 40, "nor does the end");
    });

  test("keeps a history across reloads for ArrowUp and ArrowDown", TIMEOUT, async (t) => {
    const scripted = await startScriptedService(LISTED, { "docker one": { pieces: [done()] }, "docker two": { pieces: [done()] } });
    t.after(() => scripted.close());
    const page = await openPage(t, `${LISTED}/`);
    await runCommand(page, "docker one");
    await runCommand(page, "docker two");
    await runCommand(page, "docker two");
    await page.reload();
    await page.fill("#command", "docker draft");
    const steps = [["ArrowUp", "docker two"], ["ArrowUp", "docker one"], ["ArrowUp", "docker one"],
      ["ArrowDown", "docker two"], ["ArrowDown", "docker draft"], ["ArrowDown", "docker draft"]];
    for (const [key, expected] of steps) {
      await page.press("#command", key);
      assert.equal(await page.inputValue("#command"), expected, `after ${key}`);
    }
  });

  test("checks the service on load and on focus: answers and admits, answers and refuses, does not answer",
    TIMEOUT, async (t) => {
      const service = await startService({ origins: [LISTED] });
      let stopped = false;
      t.after(() => (stopped ? undefined : service.stop()));
      const health = (page) => page.waitForFunction(() => document.getElementById("health").dataset.state !== "checking")
        .then(() => page.$eval("#health", (p) => [p.dataset.state, p.textContent]));
      const listed = await openPage(t, `${LISTED}/`);
      assert.deepEqual(await health(listed), ["ok", "The service answers and admits this page."]);
      assert.deepEqual(await health(await openPage(t, `${UNLISTED}/`)),
        ["refused", `The service answers but does not admit this page: start it with --allow-origin ${UNLISTED}.`]);
      await service.stop();
      stopped = true;
      await new Promise((resolve) => setTimeout(resolve, 2100));
      await listed.evaluate(() => window.dispatchEvent(new Event("focus")));
      await listed.waitForFunction(() => document.getElementById("health").dataset.state === "down");
      assert.match(await listed.textContent("#health"), /^The service does not answer at http:\/\/127\.0\.0\.1:5001/);
      assert.equal(service.stdout(), "", "a health check runs nothing");
    });

  test("speaks Spanish unless the browser prefers English", TIMEOUT, async (t) => {
    const cases = [["es-ES", "es", "Ejecutar"], ["fr-FR", "es", "Ejecutar"], ["en-GB", "en", "Run"], ["en-US", "en", "Run"]];
    for (const [locale, language, run] of cases) {
      const page = await openPage(t, `${LISTED}/`, { locale });
      assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.getElementById("run").textContent]),
        [language, run], locale);
    }
  });

  test("fits a 360 px wide screen, where a table of output stays a table and scrolls sideways", TIMEOUT, async (t) => {
    const long = "docker run --rm --name a-rather-long-container-name --label purpose=narrow-screen busybox echo hi";
    const table = "CONTAINER ID   IMAGE     COMMAND   CREATED         STATUS         PORTS     NAMES\n" +
      "0123456789ab   busybox   \"sh\"      2 minutes ago   Up 2 minutes             a-rather-long-container-name\n";
    const scripted = await startScriptedService(LISTED, { [long]: { pieces: [out(table), done()] } });
    t.after(() => scripted.close());
    const page = await openPage(t, `${LISTED}/`, { locale: "es-ES", viewport: { width: 360, height: 780 } });
    await runCommand(page, long);
    const layout = await page.evaluate(() => ({
      pageWidth: document.documentElement.scrollWidth,
      requestWidth: document.querySelector("#results > li .request").getBoundingClientRect().width,
      box: (({ scrollWidth, clientWidth, clientHeight }) => ({ scrollWidth, clientWidth, clientHeight }))(
        document.querySelector("#results > li .stdout")),
      wider: [...document.querySelectorAll("body *")].filter((el) => el.getBoundingClientRect().right > 360.5)
        .map((el) => el.tagName + "." + el.className),
    }));
    assert.equal(layout.pageWidth, 360, JSON.stringify(layout));
    assert.deepEqual(layout.wider, []);
    assert.ok(layout.requestWidth > 250, `the command keeps a line of its own: ${layout.requestWidth}px`);
    assert.ok(layout.box.scrollWidth > layout.box.clientWidth, `the table scrolls sideways: ${JSON.stringify(layout.box)}`);
    assert.ok(layout.box.clientHeight < 80, `each row keeps one line: ${JSON.stringify(layout.box)}`);
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, "console-narrow.png"), fullPage: true });
  });
});

describe("the console's terminal view", () => {
  const outcome = { success: true, type: "success", message: "Comando ejecutado correctamente.", returncode: 0 };
  const status = (page) => page.$eval("#terminal-status", (p) => [p.dataset.state, p.textContent]);
  const screenText = (page) => page.$eval("#terminal-screen .xterm-rows", (rows) => rows.textContent);
  const waitForStatus = (page, state) => page.waitForFunction((s) =>
    document.getElementById("terminal-status").dataset.state === s, state, { timeout: 15_000 });

  test("runs an interactive command: keys and window size go to it, its output and outcome come back",
    TIMEOUT, async (t) => {
      const command = "docker run -it --rm busybox sh";
      const scripted = await startScriptedService(LISTED, {}, {
        terminal: {
          session(ws) {
            ws.send(Buffer.from("\x1b[32m/ #\x1b[0m "));
            let typed = "";
            ws.on("message", (data, isBinary) => {
              if (!isBinary) return;
              const text = Buffer.from(data).toString("utf8");
              typed += text;
              ws.send(Buffer.from(text.replace("\r", "\r\n")));
              if (typed.endsWith("exit\r")) {
                ws.send(JSON.stringify(outcome));
                ws.close(1000);
              }
            });
          },
        },
      });
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`, { viewport: { width: 1000, height: 800 } });
      await click(page, command);
      assert.equal(await page.isVisible("#terminal-view"), true, "the terminal view opens");
      assert.equal(await page.locator("#results > li").count(), 0, "no card runs it blind");
      await waitForStatus(page, "running");
      const first = scripted.terminalLog()[0].text;
      assert.deepEqual(Object.keys(first), ["textoComando", "cols", "rows"]);
      assert.equal(first.textoComando, command);
      assert.ok(first.cols > 40 && first.rows > 5, JSON.stringify(first));
      await page.waitForFunction(() => document.querySelector("#terminal-screen .xterm-rows").textContent.includes("/ #"));

      await page.click("#terminal-screen");
      await page.keyboard.type("echo hi");
      await page.waitForFunction(() => document.querySelector("#terminal-screen .xterm-rows").textContent.includes("echo hi"));
      await page.setViewportSize({ width: 600, height: 800 });
      await until(() => scripted.terminalLog().some((entry) => entry.text?.resize), "a resize message");
      const resize = scripted.terminalLog().find((entry) => entry.text?.resize).text;
      assert.deepEqual(Object.keys(resize.resize), ["cols", "rows"]);
      assert.ok(resize.resize.cols < first.cols, JSON.stringify(resize));

      await page.keyboard.press("Enter");
      await page.keyboard.type("exit");
      await page.keyboard.press("Enter");
      await waitForStatus(page, "success");
      assert.deepEqual(await status(page), ["success", "Ended (exit status 0): The command ran successfully."]);
      const typed = scripted.terminalLog().filter((entry) => entry.binary !== undefined).map((entry) => entry.binary).join("");
      assert.equal(typed, "echo hi\rexit\r");
      assert.match(await screenText(page), /echo hi/);
      assert.deepEqual(page.consoleMessages.filter((text) => /Content.Security.Policy/i.test(text)), [],
        "the page's policy lets the terminal work");
      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, "console-terminal.png"), fullPage: true });
    });

  test("opens only commands that need a terminal", TIMEOUT, async (t) => {
    const cases = [
      ["docker run -it busybox sh", true], ["docker run -ti busybox", true], ["docker run -dit busybox", true],
      ["docker exec -i box sh", true], ["docker run --interactive busybox", true], ["docker run --tty=true busybox", true],
      ["docker --context x run -t busybox", true], ["docker container exec -it box sh", true],
      ["docker start -ai box", true], ["docker attach box", true], ["docker run -v /a:/b -it busybox", true],
      ["docker run busybox ls -t", false], ["docker run -e -i busybox", false], ["docker run --name -it busybox", false],
      ["docker run --tty=false busybox", false], ["docker ps -a", false], ["docker logs -t box", false],
      ["docker attach --no-stdin box", false], ["docker run -p 80:80 busybox", false],
    ];
    const scripted = await startScriptedService(LISTED,
      Object.fromEntries(cases.map(([command]) => [command, { pieces: [done()] }])),
      { terminal: { session: () => {} } });
    t.after(() => scripted.close());
    const page = await openPage(t, `${LISTED}/`);
    const opened = [];
    for (const [command] of cases) {
      const cardsBefore = await page.locator("#results > li").count();
      await page.click("#tab-commands");
      await click(page, command);
      await until(async () => (await page.isVisible("#terminal-view")) ||
        (await page.locator("#results > li").count()) > cardsBefore, command);
      if (await page.isVisible("#terminal-view")) opened.push(command);
    }
    assert.deepEqual(opened, cases.filter(([, interactive]) => interactive).map(([command]) => command));
  });

  test("says why it cannot run: a refusal as the service words it, a refused upgrade, no service", TIMEOUT,
    async (t) => {
      const cases = [
        {
          name: "refusal", state: "refused",
          text: "The service refused the command: Only docker commands are allowed: the text must begin with docker.",
          terminal: { session(ws) { ws.send(JSON.stringify({ error: "Solo se permiten comandos Docker" })); ws.close(1008); } },
        },
        { name: "upgrade refused", state: "no-terminal", terminal: { refuseUpgrade: 503 } },
        { name: "no service", state: "unreachable", text: "The service does not answer at http://127.0.0.1:5001." },
      ];
      for (const expected of cases) {
        const scripted = expected.terminal ? await startScriptedService(LISTED, {}, { terminal: expected.terminal }) : null;
        try {
          const page = await openPage(t, `${LISTED}/`);
          await page.click("#tab-terminal");
          await page.fill("#terminal-command", "docker run -it busybox sh");
          await page.click("#terminal-open");
          await waitForStatus(page, expected.state);
          if (expected.text) assert.equal((await status(page))[1], expected.text, expected.name);
        } finally {
          await scripted?.close();
        }
      }
      // The real service with all its terminals open refuses one more.
      await serviceFor(t, { origins: [LISTED] });
      const held = await Promise.all(Array.from({ length: 8 }, () => new Promise((resolve, reject) => {
        // Upgraded, and held open without a first message for a while.
        const socket = new WebSocket("ws://127.0.0.1:5001/terminal");
        socket.once("open", () => resolve(socket)).once("error", reject);
      })));
      try {
        const full = await openPage(t, `${LISTED}/`);
        await full.click("#tab-terminal");
        await full.fill("#terminal-command", "docker run -it busybox sh");
        await full.click("#terminal-open");
        await waitForStatus(full, "no-terminal");
        // Not this page's: it holds none of them, and the service answers.
        assert.equal((await status(full))[1], "The service refused the terminal: its 8 terminals are all open " +
          "(this page holds 0; the others are other pages' or programs'). Close one and try again.");
      } finally {
        for (const socket of held) socket.terminate();
      }
      // The real service admits no page that is not listed: the upgrade is
      // refused, and the page says what to do.
      const page = await openPage(t, `${UNLISTED}/`);
      await page.click("#tab-terminal");
      await page.fill("#terminal-command", "docker run -it busybox sh");
      await page.click("#terminal-open");
      await waitForStatus(page, "not-admitted");
      assert.equal((await status(page))[1],
        `The service does not admit this page: start it with --allow-origin ${UNLISTED}.`);
    });
});

describe("the console's terminals as tabs", () => {
  const status = (page) => page.$eval("#terminal-status", (p) => [p.dataset.state, p.textContent]);
  const shownRows = (page) => page.$eval("#terminal-screen .session:not([hidden]) .xterm-rows", (rows) => rows.textContent);
  const tabs = (page) => page.$$eval("#terminal-tabs [role=tab]", (buttons) =>
    buttons.map((b) => ({ text: b.textContent, selected: b.getAttribute("aria-selected") === "true", phase: b.dataset.phase })));
  const shell = echoShell;

  test("a second interactive command opens beside the first, which keeps its screen and its session", TIMEOUT,
    async (t) => {
      const scripted = await startScriptedService(LISTED, { "docker stop web": { pieces: [out("web\n"), done()] } },
        { terminal: shell });
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`, { viewport: { width: 1000, height: 800 } });
      await click(page, "docker run -it --rm --name web busybox sh");
      await page.waitForFunction(() => document.getElementById("terminal-status").dataset.state === "running");
      await page.click("#terminal-screen");
      await page.keyboard.type("echo first");
      await until(async () => (await shownRows(page)).includes("echo first"), "the first terminal's echo");

      await page.click("#tab-commands");
      await click(page, "docker exec -it other sh");
      await until(async () => (await status(page))[0] === "running" && (await shownRows(page)).includes("other $"),
        "the second terminal");
      assert.deepEqual((await tabs(page)).map((tab) => [tab.selected, tab.phase]), [[false, "running"], [true, "running"]]);
      assert.equal(await page.textContent("#tab-terminal"), "Terminal (2)");
      assert.ok(!scripted.terminalLog().some((entry) => entry.closed !== undefined), "no terminal was closed");
      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, "console-two-terminals-scripted.png"), fullPage: true });

      // Back to the first with the arrow keys: its screen is as it was.
      await page.focus("#terminal-tabs [role=tab][aria-selected=true]");
      await page.keyboard.press("ArrowLeft");
      assert.deepEqual((await tabs(page)).map((tab) => tab.selected), [true, false]);
      assert.match(await shownRows(page), /busybox \$ echo first/);
      assert.match((await status(page))[1], /^Running: docker run -it --rm --name web busybox sh\./);

      // Closing a run without --init says the container is left and offers to stop it.
      await page.click("#terminal-close");
      await until(async () => (await status(page))[0] === "closed", "the first terminal closed");
      assert.match((await status(page))[1], /container is still running/);
      assert.equal(await page.textContent("#terminal-follow-up"), "docker stop web");
      await page.click("#terminal-follow-up");
      const card = await page.waitForFunction(() => document.querySelector("#results > li")?.dataset.kind === "success")
        .then(() => readCard(page.locator("#results > li").first()));
      assert.deepEqual([card.request, card.stdout], ["docker stop web", "web\n"]);
      // The second terminal still runs.
      await page.click("#tab-terminal");
      assert.deepEqual((await tabs(page)).map((tab) => tab.phase), ["ended", "running"]);
    });

  test("a 9th terminal is refused by the page itself, which says why, and every open one stays", TIMEOUT, async (t) => {
    const scripted = await startScriptedService(LISTED, {}, { terminal: shell });
    t.after(() => scripted.close());
    const page = await openPage(t, `${LISTED}/`);
    for (let n = 1; n <= 9; ++n) {
      await page.click("#tab-commands");
      await click(page, `docker run -it --init box${n} sh`);
      if (n < 9) await until(async () => (await status(page))[0] === "running", `terminal ${n}`);
    }
    assert.equal(await page.textContent("#terminal-refusal"),
      "This page already has 8 terminals, as many as the service allows: close one to open another.");
    assert.equal((await tabs(page)).length, 8);
    const opened = scripted.terminalLog().filter((entry) => entry.text?.textoComando).length;
    assert.equal(opened, 8, "the page did not ask for a 9th");
    assert.ok(!scripted.terminalLog().some((entry) => entry.closed !== undefined), "none was closed");
    // Leaving the page would hang them all up: the browser asks first.
    const asked = new Promise((resolve) => page.once("dialog", (dialog) => {
      resolve(dialog.type());
      dialog.accept();
    }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await asked, "beforeunload");
  });

  test("Shift+Esc leaves a running terminal, and Tab leaves one that has ended", TIMEOUT, async (t) => {
    const scripted = await startScriptedService(LISTED, {}, { terminal: shell });
    t.after(() => scripted.close());
    const page = await openPage(t, `${LISTED}/`);
    await click(page, "docker run -it --init --rm busybox sh");
    await until(async () => (await status(page))[0] === "running", "running");
    await page.click("#terminal-screen");
    const focusInTerminal = () => page.evaluate(() => document.getElementById("terminal-screen").contains(document.activeElement));
    assert.equal(await focusInTerminal(), true);
    await page.keyboard.press("Tab");
    assert.equal(await focusInTerminal(), true, "Tab goes to the shell while it runs");
    await page.keyboard.press("Shift+Escape");
    assert.equal(await focusInTerminal(), false);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("role")), "tab");

    await page.click("#terminal-screen");
    await page.keyboard.press("Control+D");
    await until(async () => (await status(page))[0] === "success", "the outcome");
    assert.equal((await status(page))[1], "Ended (exit status 0): The command ran successfully.");
    await page.click("#terminal-screen");
    await page.keyboard.press("Tab");
    assert.equal(await focusInTerminal(), false, "Tab leaves an ended terminal");
    await page.click("#terminal-screen");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await focusInTerminal(), false, "and so does Shift+Tab");
  });
});

describe("the console holding up", () => {
  // A timer on the page that notes the longest gap between its ticks: how
  // long the page's main thread was ever busy at a stretch.
  const startHeartbeat = (page) => page.evaluate(() => {
    window.heartbeat = { last: performance.now(), longest: 0 };
    setInterval(() => {
      const now = performance.now();
      window.heartbeat.longest = Math.max(window.heartbeat.longest, now - window.heartbeat.last);
      window.heartbeat.last = now;
    }, 20);
  });
  const longestStall = (page) => page.evaluate(() => window.heartbeat.longest);
  const LINES = 300_000;
  const seq = (from, to) => Array.from({ length: to - from + 1 }, (_, n) => `${from + n}\n`).join("");
  const cutState = (page) => page.$eval("#results > li .stream[data-stream=stdout]", (block) => ({
    marker: block.querySelector(".cut").hidden ? null : block.querySelector(".cut").textContent.replace(/\s+/g, " ").trim(),
    first: block.querySelector("pre").textContent.split("\n")[0],
    last: block.querySelector("pre").textContent.split("\n").at(-2),
    shown: block.querySelector("pre").textContent.split("\n").length - 1,
  }));

  test("shows 300,000 lines of live output about as fast as the service sends them, and never stalls the page",
    withEngine, async (t) => {
      requireEngine(engine);
      await serviceFor(t, { origins: [LISTED], engine, recorder: false });
      const command = `docker run --rm --pull=never --network none ${engine.NIMBREL_TEST_IMAGE} seq 1 ${LINES}`;
      // The service's own time for the same command, read whole by a program.
      const serviceStart = performance.now();
      const whole = await request("POST", "/execute", { body: JSON.stringify({ textoComando: command }) });
      const serviceMs = performance.now() - serviceStart;
      assert.equal(JSON.parse(whole.body).stdout, seq(1, LINES));

      const page = await openPage(t, `${LISTED}/`);
      await startHeartbeat(page);
      const pageStart = Date.now();
      await click(page, command);
      await page.waitForFunction(() => document.querySelector("#results > li").dataset.kind === "success", null,
        { timeout: 60_000 });
      const pageMs = Date.now() - pageStart;
      const stall = await longestStall(page);
      t.diagnostic(`300,000 lines: the page showed them in ${pageMs} ms; the service answered them whole in ` +
        `${Math.round(serviceMs)} ms; the page's longest stall ${Math.round(stall)} ms`);
      assert.ok(pageMs < 20_000, `shown within seconds: ${pageMs} ms (the service: ${Math.round(serviceMs)} ms)`);
      assert.ok(stall < 300, `the page never stalled for more than 300 ms: ${Math.round(stall)} ms`);

      // The box shows the end, cut at whole lines, and says how much it cut.
      assert.deepEqual(await cutState(page), {
        marker: "… 295,000 earlier lines are not shown (the last 5,000 are). Download the whole output",
        first: "295001", last: "300000", shown: 5000,
      });
      const [download] = await Promise.all([page.waitForEvent("download"),
        page.click("#results > li .stream[data-stream=stdout] .download")]);
      const saved = fs.readFileSync(await download.path(), "utf8");
      assert.equal(saved, seq(1, LINES), "the download holds the whole output");
      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, "console-huge-output.png"), fullPage: true });
    });

  test("after a reload, a long output's card shows its end from a whole line and says the rest was not kept",
    withEngine, async (t) => {
      requireEngine(engine);
      await serviceFor(t, { origins: [LISTED], engine, recorder: false });
      const page = await openPage(t, `${LISTED}/`);
      await click(page, `docker run --rm --pull=never --network none ${engine.NIMBREL_TEST_IMAGE} seq 1 ${LINES}`);
      await page.waitForFunction(() => document.querySelector("#results > li").dataset.kind === "success", null,
        { timeout: 60_000 });
      await page.reload();
      const kept = await cutState(page);
      const first = Number(kept.first);
      assert.equal(kept.first, String(first), "the first line shown is a whole line");
      assert.deepEqual([kept.last, first + kept.shown - 1], ["300000", LINES], "and every line after it is there");
      assert.ok(kept.shown > 1000, `${kept.shown} lines kept`);
      assert.equal(kept.marker, `… ${(first - 1).toLocaleString("en")} earlier lines are not shown: only the end of ` +
        "the output was kept when the page was reloaded.");
      await page.selectOption("#language", "es");
      assert.equal((await cutState(page)).marker, `… ${(first - 1).toLocaleString("es")} líneas anteriores no se ` +
        "muestran: al recargar la página solo se guardó el final de la salida.");
      await page.reload();
      assert.equal((await cutState(page)).first, kept.first, "a second reload keeps the same");
    });

  test("a whole reply of 300,000 lines opens at once on a Spanish page, its cut said in Spanish", TIMEOUT, async (t) => {
    const text = seq(1, LINES);
    const reply = JSON.stringify({ success: true, stdout: text, stderr: "", type: "success",
      message: "Comando ejecutado correctamente.", returncode: 0 });
    const scripted = await startScriptedService(LISTED, { "docker seq": { type: "application/json", pieces: [reply] } });
    t.after(() => scripted.close());
    const page = await openPage(t, `${LISTED}/`, { locale: "es-ES" });
    await startHeartbeat(page);
    const card = await runCommand(page, "docker seq");
    assert.equal(card.kind, "success");
    assert.ok(await longestStall(page) < 300, `the page never stalled: ${await longestStall(page)} ms`);
    assert.deepEqual(await cutState(page), {
      marker: "… 295.000 líneas anteriores no se muestran (se muestran las últimas 5000). Descargar la salida completa",
      first: "295001", last: "300000", shown: 5000,
    });
  });

  test("speaks one language: no English service text on a Spanish page, no Spanish sentence on an English one, " +
    "and the switch is kept", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t, { origins: [LISTED], engine });
    // What the service says in English, and in Spanish.
    const english = ["unclosed single quote", "unclosed double quote", "backslash at end of command"];
    const spanish = ["Comando ejecutado correctamente", "Ocurrió un error", "considere el siguiente mensaje",
      "Solo se permiten comandos Docker", "Login en Docker Hub", "Error al Iniciar Sesión", "Comando recibido"];
    const commands = [
      containerCommand("echo out"), containerCommand("echo out; echo careful >&2"),
      containerCommand("exit 3"), containerCommand("true"),
      "ls /", "docker run 'x", 'docker run "x', "docker ps \\",
    ];
    const shownText = (page) => page.evaluate(() => document.body.innerText);
    const messages = (page) => page.$$eval("#results > li .message", (ps) => ps.map((p) => [p.textContent, p.title]));
    const login = { username: engine.NIMBREL_TEST_REGISTRY_USER, registry: engine.NIMBREL_TEST_REGISTRY };

    const page = await openPage(t, `${LISTED}/`, { locale: "en-US" });
    for (const command of commands) await runCommand(page, command);
    await logIn(page, { ...login, password: engine.NIMBREL_TEST_REGISTRY_PASSWORD });
    await logIn(page, { ...login, password: "wrong" });
    let text = await shownText(page);
    for (const sentence of spanish) assert.ok(!text.includes(sentence), `the English page says "${sentence}"`);
    assert.match(text, /A single quote is not closed\./);
    assert.match(text, /Logged in to 127\.0\.0\.1:\d+\./);
    // The service's own words are a hover away.
    const hovers = (await messages(page)).map(([, title]) => title);
    assert.ok(hovers.includes("The service said: Solo se permiten comandos Docker"), JSON.stringify(hovers));
    assert.deepEqual(page.consoleMessages.filter((m) => /404/.test(m)), [], "no file is missing, the icon included");
    fs.mkdirSync(screenshotDir, { recursive: true });
    await page.screenshot({ path: path.join(screenshotDir, "console-english.png"), fullPage: true });

    // The switch: every card is said again in Spanish, and the choice is
    // kept over the browser's preference.
    await page.selectOption("#language", "es");
    text = await shownText(page);
    for (const sentence of english) assert.ok(!text.includes(sentence), `the Spanish page says "${sentence}"`);
    assert.match(text, /Falta cerrar una comilla simple\./);
    assert.match(text, /El comando falló \(estado de salida 3\)/);
    assert.equal(await page.textContent("#run"), "Ejecutar");
    await page.reload();
    assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.getElementById("run").textContent]),
      ["es", "Ejecutar"]);
    // Cards come back after the reload, in the kept language.
    text = await shownText(page);
    for (const sentence of english) assert.ok(!text.includes(sentence), `the reloaded page says "${sentence}"`);
    assert.match(text, /Recuperado tras recargar la página\./);

    // A page that starts in Spanish says the service's English failures in Spanish.
    const spanishPage = await openPage(t, `${LISTED}/`, { locale: "es-ES" });
    for (const command of commands.slice(4)) await runCommand(spanishPage, command);
    text = await shownText(spanishPage);
    for (const sentence of english) assert.ok(!text.includes(sentence), `the Spanish page says "${sentence}"`);
    assert.match(text, /Falta cerrar una comilla doble\./);
    assert.match(text, /El comando termina en una barra invertida\./);
  });

  test("the health line turns to down within 10 s of the service stopping, and back, with no action", TIMEOUT,
    async (t) => {
      let service = await startService({ origins: [LISTED] });
      t.after(() => service.stop());
      const page = await openPage(t, `${LISTED}/`);
      const healthIs = (state, ms) => page.waitForFunction((s) => document.getElementById("health").dataset.state === s,
        state, { timeout: ms });
      await healthIs("ok", 10_000);
      await service.stop();
      const stoppedAt = Date.now();
      await healthIs("down", 10_000);
      t.diagnostic(`down after ${Date.now() - stoppedAt} ms`);
      service = await startService({ origins: [LISTED] });
      await healthIs("ok", 10_000);
    });

  test("a command box of spaces is not sent; ArrowDown from the newest entry returns to an empty line", TIMEOUT,
    async (t) => {
      const scripted = await startScriptedService(LISTED, { "docker one": { pieces: [done()] } });
      t.after(() => scripted.close());
      const page = await openPage(t, `${LISTED}/`);
      await click(page, "   ");
      assert.equal(await page.textContent("#command-hint"), "Type a docker command, e.g. docker ps.");
      assert.equal(await page.locator("#results > li").count(), 0, "nothing was sent");
      await runCommand(page, "docker one");
      assert.equal(await page.isVisible("#command-hint"), false);
      await page.press("#command", "ArrowUp");
      assert.equal(await page.inputValue("#command"), "docker one");
      await page.press("#command", "ArrowDown");
      assert.equal(await page.inputValue("#command"), "");
    });
});

describe("README's front-end snippets", () => {
  // Every ```js block of README.md, verbatim and in order, as one module,
  // with one line after it that hands the helpers to the test.
  function readmeModule() {
    const readme = fs.readFileSync(path.join(repoRoot, "README.md"), "utf8");
    const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((match) => match[1]);
    assert.ok(blocks.length >= 3, `README has its js snippets: ${blocks.length}`);
    return blocks.join("\n") +
      "\nwindow.nimbrel = { runDocker, runDockerLive, dockerLogin, runDockerTerminal, NimbrelError };\n";
  }

  async function loadSnippets(t, origin) {
    const page = await openPage(t, `${origin}/snippets.html`);
    const errors = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.addScriptTag({ content: readmeModule(), type: "module" });
    await page.waitForFunction(() => window.nimbrel, null, { timeout: 15_000 }).catch(() => {
      throw new Error(`README's snippets did not run as a module: ${JSON.stringify(errors)}`);
    });
    return page;
  }

  // Runs `call` (a function of the helpers) in the page: what it resolved
  // to, or what it threw, as plain data.
  const attempt = (page, call, argument) => page.evaluate(async ({ source, argument }) => {
    try {
      return { value: await eval(source)(window.nimbrel, argument) };
    } catch (error) {
      return { thrown: { name: error.name, message: error.message, status: error.status, body: error.body } };
    }
  }, { source: `(${call})`, argument });

  test("run as written in a module script: outcomes, refusals, live output, abort, and one shape for no reply",
    TIMEOUT, async (t) => {
      const service = await serviceFor(t, { origins: [LISTED] });
      const page = await loadSnippets(t, LISTED);
      assert.deepEqual(service.consoleLines(), ["Comando recibido:  docker ps --format '{{.Names}}'"],
        "the module's own example ran");

      const ran = await attempt(page, ({ runDocker }) => runDocker("docker version --format x"));
      assert.deepEqual(Object.keys(ran.value), ["success", "stdout", "stderr", "type", "message", "returncode"]);
      const refusedError = { name: "NimbrelError", message: "Solo se permiten comandos Docker", status: 403,
        body: { error: "Solo se permiten comandos Docker" } };
      assert.deepEqual(await attempt(page, ({ runDocker }) => runDocker("ls")), { thrown: refusedError });
      assert.deepEqual(await attempt(page, ({ runDockerLive }) => runDockerLive("ls", () => {})), { thrown: refusedError });
      const live = await attempt(page, async ({ runDockerLive }) => {
        const pieces = [];
        const outcome = await runDockerLive("docker version --format x", (stream, data) => pieces.push(stream));
        return { outcome: Object.keys(outcome), pieces };
      });
      assert.deepEqual(live.value.outcome, ["success", "type", "message", "returncode"]);
      assert.deepEqual(await attempt(page, ({ dockerLogin }) => dockerLogin("", "x")), {
        thrown: { name: "NimbrelError", message: "Username y password son obligatorios", status: 400,
          body: { success: false, type: "error", message: "Username y password son obligatorios" } },
      });
      // The terminal helper: a refusal comes as the service's record, with
      // no HTTP status, and the helper lets go of the emulator.
      assert.deepEqual(await attempt(page, async ({ runDockerTerminal }) => {
        const fake = fakeTerminal(80, 24);
        try {
          return await runDockerTerminal(fake.term, "ls");
        } finally {
          if (fake.listening()) throw new Error("still listening to the emulator");
        }
      }), { thrown: { ...refusedError, status: 0 } });

      // No reply: the service stopped, or the page's origin not listed.
      await service.stop();
      const unreachable = { thrown: { name: "NimbrelError", message: "Nimbrel unreachable", status: 0, body: null } };
      for (const call of [
        ({ runDocker }) => runDocker("docker ps"),
        ({ runDockerLive }) => runDockerLive("docker ps", () => {}),
        ({ dockerLogin }) => dockerLogin("me", "secret"),
      ]) {
        assert.deepEqual(await attempt(page, call), unreachable, String(call));
      }
      const noTerminal = { thrown: { name: "NimbrelError", message: "Nimbrel terminal closed", status: 0, body: null } };
      const openTerminal = ({ runDockerTerminal }) => runDockerTerminal(fakeTerminal(80, 24).term, "docker ps");
      assert.deepEqual(await attempt(page, openTerminal), noTerminal);
      await serviceFor(t, { origins: [LISTED] });
      // On a page whose origin is not listed, the module's own example call
      // throws the same error, uncaught.
      const unlisted = await openPage(t, `${UNLISTED}/snippets.html`);
      const [uncaught] = await Promise.all([
        unlisted.waitForEvent("pageerror", { timeout: 15_000 }),
        unlisted.addScriptTag({ content: readmeModule(), type: "module" }),
      ]);
      assert.deepEqual([uncaught.name, uncaught.message], ["NimbrelError", "Nimbrel unreachable"]);
    });

  test("an aborted live call ends its command and rejects with the AbortError", TIMEOUT, async (t) => {
    const scripted = await startScriptedService(LISTED, {
      "docker ps --format '{{.Names}}'": { pieces: [done()], type: "application/json" },
      "docker logs -f web": { pieces: [out("first\n")], end: "hold" },
    });
    t.after(() => scripted.close());
    const page = await loadSnippets(t, LISTED);
    const result = await attempt(page, async ({ runDockerLive }) => {
      const stop = new AbortController();
      const seen = [];
      try {
        await runDockerLive("docker logs -f web", (stream, data) => {
          seen.push(data);
          stop.abort();
        }, { signal: stop.signal });
        return "resolved";
      } catch (error) {
        return { name: error.name, seen };
      }
    });
    assert.deepEqual(result.value, { name: "AbortError", seen: ["first\n"] });
    await until(() => scripted.closedByPage().includes("docker logs -f web"), "the connection was closed");
  });

  test("the login helper logs in to the test registry", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t, { origins: [LISTED], engine });
    const page = await loadSnippets(t, LISTED);
    const login = [engine.NIMBREL_TEST_REGISTRY_USER, engine.NIMBREL_TEST_REGISTRY_PASSWORD, engine.NIMBREL_TEST_REGISTRY];
    const ok = await attempt(page, ({ dockerLogin }, args) => dockerLogin(...args), login);
    assert.deepEqual([ok.value.type, ok.value.message], ["success", "Login en Docker Hub Exitoso."]);
    const wrong = await attempt(page, ({ dockerLogin }, args) => dockerLogin(...args), [login[0], "wrong", login[2]]);
    assert.deepEqual([wrong.value.type, wrong.value.success], ["error", false]);
  });

  test("the terminal helper runs a container on a terminal: keys and sizes go in, output and outcome come out",
    withEngine, async (t) => {
      requireEngine(engine);
      await serviceFor(t, { origins: [LISTED], engine, recorder: false });
      const page = await loadSnippets(t, LISTED);
      // Each empty line typed shows the container's terminal size; "end" ends it.
      const script = 'while read line; do [ "$line" = end ] && exit 3; stty size; done';
      const command = `docker run -it --rm --pull=never --network none ${engine.NIMBREL_TEST_IMAGE} sh -c '${script}'`;
      const result = await attempt(page, async ({ runDockerTerminal }, command) => {
        const fake = fakeTerminal(50, 7);
        const running = runDockerTerminal(fake.term, command);
        // docker passes a size on to the container's terminal a moment
        // after it starts and after each change: ask until it shows.
        const sizeShows = async (size) => {
          for (let attempt = 0; attempt < 50 && !fake.output().includes(size); ++attempt) {
            await new Promise((resolve) => setTimeout(resolve, 200));
            try {
              fake.type("\r");
            } catch {
              // the socket is not open yet
            }
          }
          return fake.output().includes(size);
        };
        const sizes = [await sizeShows("7 50")];
        fake.resize(60, 9);
        sizes.push(await sizeShows("9 60"));
        fake.type("end\r");
        const outcome = await running;
        return { outcome, sizes, listening: fake.listening() };
      }, command);
      assert.deepEqual(result.value, {
        outcome: { success: false, type: "error", returncode: 3,
          message: "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: " },
        sizes: [true, true],
        listening: false,
      }, JSON.stringify(result));
    });
});

describe("a page on an origin that is not listed", () => {
  test("gets a failed fetch, and its simple and form POSTs are refused with 403 before anything runs", TIMEOUT, async (t) => {
    const service = await serviceFor(t, { origins: [LISTED], engine: engine.available ? engine : null });
    const command = "docker version";

    const consolePage = await openPage(t, `${UNLISTED}/`);
    const card = await runCommand(consolePage, command);
    assert.equal(card.kind, "unreachable");
    assert.equal(card.status, null);
    assert.equal(await consolePage.evaluate(async (url) => {
      try {
        await fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, credentials: "include", body: "{}" });
        return "fetched";
      } catch (error) {
        return error.name;
      }
    }, `${SERVICE_URL}/execute`), "TypeError");

    const page = await openPage(t, `${UNLISTED}/hostile.html`);
    const [simple, simpleType] = await Promise.all([
      page.waitForResponse(`${SERVICE_URL}/execute`),
      page.evaluate((text) => simplePost(text), command),
    ]);
    assert.equal(simple.status(), 403);
    assert.equal(simpleType, "opaque");
    assert.equal(await page.evaluate((text) => simpleCorsPost(text), command), "TypeError: Failed to fetch");

    await page.evaluate((text) => setForgedCommand(text), command);
    const [navigation] = await Promise.all([page.waitForNavigation(), page.click("#forged-submit")]);
    assert.equal(navigation.status(), 403);
    assert.equal(navigation.request().postData(), `{"textoComando":"${command}","pad":"="}\r\n`);
    assert.deepEqual(await navigation.json(), { detail: "origin not allowed" });

    assert.equal(service.stdout(), "", "no console line");
    assert.deepEqual(service.dockerCalls(), [], "no docker started");
  });
});

describe("browsers' local-network rules", () => {
  // What a page gets from Chromium itself, whatever the service answers: a
  // page from a public address reaches the loopback address only from https
  // and only with the user's local-network permission; a page from a loopback
  // address needs neither, and its https does not make 127.0.0.1 mixed content.
  test("a page from a public address needs https and the user's permission even when its origin is listed",
    TIMEOUT, async (t) => {
      const service = await serviceFor(t, {
        origins: [PUBLIC, PUBLIC_HTTPS, LOOPBACK_HTTPS],
        engine: engine.available ? engine : null,
      });
      const command = "docker version";
      const kindOf = async (origin, options) => (await runCommand(await openPage(t, `${origin}/`, options), command)).kind;

      const httpPage = await openPage(t, `${PUBLIC}/`);
      assert.equal((await runCommand(httpPage, command)).kind, "unreachable");
      assert.ok(httpPage.consoleMessages.some((text) => /loopback. address space/.test(text)),
        `Chromium names the local-network rule: ${JSON.stringify(httpPage.consoleMessages)}`);
      assert.equal(await kindOf(PUBLIC_HTTPS), "unreachable", "https from a public address, no permission");
      assert.equal(service.stdout(), "", "nothing reached the service");

      // With the permission (and the origin listed) the request goes through;
      // so does one from an https page on a loopback address, with no
      // permission. Without an engine docker fails, but it was started.
      assert.notEqual(await kindOf(PUBLIC_HTTPS, { permissions: ["local-network-access"] }), "unreachable");
      assert.notEqual(await kindOf(LOOPBACK_HTTPS), "unreachable");
      assert.deepEqual(service.consoleLines(), Array(2).fill(`Comando recibido:  ${command}`));
    });
});

// True when `data` has exactly the members of one of the schemas (one, or
// the alternatives of a oneOf), in the documented order, with documented
// kinds, constants and enumerated values.
function fitsDocumentedShape(schema, data) {
  return (schema.oneOf ?? [schema]).some((candidate) => {
    const names = JSON.stringify(Object.keys(data));
    return names === JSON.stringify(candidate.required) &&
      names === JSON.stringify(Object.keys(candidate.properties)) &&
      Object.entries(candidate.properties).every(([name, property]) =>
        (property.enum === undefined || property.enum.includes(data[name])) &&
        (property.const === undefined || property.const === data[name]) &&
        (property.type === undefined ||
          (property.type === "integer" ? Number.isInteger(data[name]) : typeof data[name] === property.type)));
  });
}

describe("GET /openapi.json", () => {
  const fetchDocument = (page) =>
    page.evaluate(async (url) => {
      try {
        const response = await fetch(url, { credentials: "include" });
        return { status: response.status, document: await response.json() };
      } catch (error) {
        return { failed: error.name };
      }
    }, `${SERVICE_URL}/openapi.json`);

  test("is a valid OpenAPI 3.1 document of every path, readable by listed origins only", TIMEOUT, async (t) => {
    await serviceFor(t, { origins: [LISTED] });
    const { status, document } = await fetchDocument(await openPage(t, `${LISTED}/`));
    assert.equal(status, 200);

    const validator = new Validator();
    const result = await validator.validate(document);
    assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
    assert.equal(validator.version, "3.1");
    assert.equal(document.info.title, "Nimbrel");
    const binaryVersion = execFileSync(nimbrelBinary(), ["--version"], { encoding: "utf8" }).trim();
    assert.equal(`nimbrel ${document.info.version}`, binaryVersion);
    assert.ok(document.paths["/execute"].post && document.paths["/docker-login"].post);
    // The document describes itself too (not as an empty object, which code
    // generators type as having no members).
    const own = validator.resolveRefs().paths["/openapi.json"].get.responses["200"].content["application/json"].schema;
    assert.deepEqual(own.required, ["openapi", "info", "paths"]);
    for (const name of own.required) assert.equal(typeof document[name], own.properties[name].type, name);
    assert.equal(document.info.title, own.properties.info.properties.title.const);

    assert.deepEqual(await fetchDocument(await openPage(t, `${UNLISTED}/`)), { failed: "TypeError" });
  });

  test("describes the replies the service really sends", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t, { origins: [LISTED], engine });
    const validator = new Validator();
    const { document } = await fetchDocument(await openPage(t, `${LISTED}/`));
    assert.ok((await validator.validate(document)).valid);
    const resolved = validator.resolveRefs();

    const login = {
      username: engine.NIMBREL_TEST_REGISTRY_USER,
      password: engine.NIMBREL_TEST_REGISTRY_PASSWORD,
      registry: engine.NIMBREL_TEST_REGISTRY,
    };
    const json = (value) => JSON.stringify(value);
    const live = { Accept: "application/x-ndjson" };
    const cases = [
      ["/execute", json({ textoComando: "docker version" }), 200],
      ["/execute", json({ textoComando: containerCommand("exit 4") }), 200],
      ["/execute", json({ textoComando: containerCommand("echo out; echo err >&2") }), 200, live],
      ["/execute", json({}), 400],
      ["/execute", json({ textoComando: "ls" }), 403],
      ["/execute", json({ textoComando: "ls" }), 403, live],
      ["/execute", json({ textoComando: "docker 'open" }), 500],
      ["/execute", json([1]), 500],
      ["/execute", json({ textoComando: "docker ps" }), 403, { Origin: UNLISTED }],
      ["/docker-login", json(login), 200],
      ["/docker-login", json({ ...login, password: "wrong" }), 200],
      ["/docker-login", json({ username: "" }), 400],
      ["/docker-login", json({ username: 5, password: "x" }), 500],
      ["/docker-login", "not json", 500],
    ];
    for (const [urlPath, body, status, headers = {}] of cases) {
      const where = `POST ${urlPath} ${body} ${JSON.stringify(headers)}`;
      const reply = await request("POST", urlPath, { body, headers: { "Content-Type": "application/json", ...headers } });
      assert.equal(reply.status, status, where);
      const documented = resolved.paths[urlPath].post.responses[String(status)];
      assert.ok(documented, `${where}: status ${status} is documented`);
      const mediaType = reply.headers["content-type"];
      const content = documented.content[mediaType];
      assert.ok(content, `${where}: ${mediaType} is documented for ${status}`);
      const items = mediaType === "application/x-ndjson"
        ? reply.body.split("\n").filter((line) => line !== "").map((line) => JSON.parse(line))
        : [JSON.parse(reply.body)];
      for (const item of items) {
        assert.ok(fitsDocumentedShape(content.schema, item), `${where}: ${json(item)} fits the documented reply`);
      }
    }
  });
});
