// The console's terminal view in a real Chromium against the real service
// and the private engine: a shell in a container takes keys, window sizes
// and Ctrl-C as in a terminal window and reports its exit status; closing
// the page ends docker; `docker exec -it` reaches a running container; a
// page of an unlisted origin cannot open a terminal at all.
//
// Runs in a network namespace with only loopback (see CMakeLists.txt).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { launchChromium } from "./support/chromium.js";
import { acquireEngine, engineTestOptions, requireEngine } from "./support/engine.js";
import { realDocker, repoRoot, startService } from "./support/service.js";
import { startStaticServer } from "./support/static_server.js";

const LISTED = "http://localhost:3000";
const UNLISTED = "http://localhost:3001";
const portOf = (origin) => Number(new URL(origin).port);
const screenshotDir = process.env.NIMBREL_SCREENSHOT_DIR ?? path.join(repoRoot, "build/browser-screenshots");

const engine = await acquireEngine();
const withEngine = engineTestOptions(engine, { timeout: 120_000 });

let browser;
let staticServers = [];

before(async () => {
  staticServers = await Promise.all([LISTED, UNLISTED].map((origin) =>
    startStaticServer(portOf(origin), [path.join(repoRoot, "examples/console")])));
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await Promise.all(staticServers.map((server) => server.close()));
  engine.release();
});

// docker itself, not the recorder, leads the terminal's session, as it
// does outside the tests: what a hang-up does to it is docker's own.
async function serviceFor(t) {
  const service = await startService({ origins: [LISTED], engine, recorder: false });
  t.after(() => service.stop());
  return service;
}

// The console on `origin` in a fresh context, in English. `page.sent` holds
// every text message the page sent on a WebSocket (parsed), as Chromium saw
// it go out, and `page.socketErrors` what Chromium said went wrong.
async function openConsole(t, origin, viewport = { width: 1000, height: 800 }) {
  const context = await browser.newContext({ locale: "en-US", viewport });
  t.after(() => context.close());
  const page = await context.newPage();
  page.sent = [];
  page.socketErrors = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      if (typeof payload === "string") page.sent.push(JSON.parse(payload));
    });
    ws.on("socketerror", (error) => page.socketErrors.push(error));
  });
  await page.goto(`${origin}/`);
  return page;
}

const engineDocker = (...args) =>
  execFileSync(realDocker, args, { env: { ...process.env, DOCKER_HOST: engine.DOCKER_HOST }, encoding: "utf8" });

// A name for this test's container, which is removed at the test's end
// whatever the test left.
function containerFor(t) {
  const name = `nimbrel-term-${randomUUID().slice(0, 8)}`;
  t.after(() => {
    const ids = engineDocker("ps", "--all", "--quiet", "--filter", `name=^${name}$`).split("\n").filter(Boolean);
    try {
      if (ids.length > 0) engineDocker("rm", "--force", ...ids);
    } catch (error) {
      // A --rm container already on its way out is no leftover.
      if (!/already in progress|No such container/.test(String(error.message))) throw error;
    }
  });
  return name;
}

const listedContainers = (name) => engineDocker("ps", "--all", "--format", "{{.Names}}", "--filter", `name=^${name}$`).trim();

// The pids of this machine's processes with `word` among their arguments.
function processesNaming(word) {
  const pids = [];
  for (const pid of fs.readdirSync("/proc").filter((entry) => /^\d+$/.test(entry))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").includes(word)) pids.push(Number(pid));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

async function until(check, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The shown terminal's screen as the emulator draws it: one string per row.
const ROWS = "#terminal-screen .session:not([hidden]) .xterm-rows > div";
const screenRows = (page) => page.$$eval(ROWS,
  (rows) => rows.map((row) => row.textContent.replace(/\u00a0/g, " ").trimEnd()));
const status = (page) => page.$eval("#terminal-status", (p) => [p.dataset.state, p.textContent]);
const note = (page) => page.$eval("#terminal-note", (p) => (p.hidden ? null
  : [...p.childNodes].filter((n) => !n.hidden).map((n) => n.textContent.trim()).filter(Boolean).join(" ")));
const tabTexts = (page) => page.$$eval("#terminal-tabs [role=tab]", (tabs) => tabs.map((tab) => tab.textContent));
// Whether the shell waits at its prompt (busybox sh's for root) with
// nothing typed after it.
const atPrompt = async (page) => (await screenRows(page)).filter((row) => row !== "").at(-1) === "/ #";

function waitForRow(page, text, ms = 15_000) {
  return page.waitForFunction(({ rows, expected }) => [...document.querySelectorAll(rows)]
    .some((row) => row.textContent.replace(/\u00a0/g, " ").trimEnd() === expected), { rows: ROWS, expected: text },
  { timeout: ms });
}

function waitForStatus(page, state, ms = 30_000) {
  return page.waitForFunction((s) => document.getElementById("terminal-status").dataset.state === s, state,
    { timeout: ms });
}

// Types a line into the terminal as a person does, Enter included.
async function typeLine(page, line) {
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

async function runInConsole(page, command) {
  await page.fill("#command", command);
  await page.click("#run");
  await waitForStatus(page, "running");
  await until(() => atPrompt(page), "the shell's prompt");
}

// `stty size` as the shell sees it, once it shows `rows cols`. Right after a
// start or a resize docker may not have passed the size on to the
// container's terminal yet, so ask a few times.
async function sttyShows(page, rows, cols) {
  const expected = `${rows} ${cols}`;
  for (let attempt = 0; attempt < 5; ++attempt) {
    await typeLine(page, "stty size");
    try {
      await waitForRow(page, expected, 2_000);
      return true;
    } catch {
      // not yet
    }
  }
  assert.fail(`stty size never showed ${expected}: ${JSON.stringify(await screenRows(page))}`);
}

const runFlags = "--pull=never --network none";

describe("the console's terminal on the real engine", () => {
  test("docker run -it: keys, the window's size, Ctrl-C and the exit status reach the shell and come back",
    withEngine, async (t) => {
      requireEngine(engine);
      await serviceFor(t);
      const name = containerFor(t);
      const page = await openConsole(t, LISTED);
      await runInConsole(page, `docker run -it --rm --name ${name} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
      assert.match(await note(page) ?? "", /--init/, "the page says the container outlives a closed page");

      await typeLine(page, "echo $((6*7))");
      await waitForRow(page, "42");

      const first = page.sent[0];
      assert.deepEqual(Object.keys(first), ["textoComando", "cols", "rows"]);
      await sttyShows(page, first.rows, first.cols);
      assert.equal((await screenRows(page)).length, first.rows, "the emulator draws as many rows as it asked for");

      // A smaller window: fewer columns and rows, and the terminal still
      // fits in it whole.
      await page.setViewportSize({ width: 700, height: 600 });
      await until(() => page.sent.at(-1)?.resize, "a resize message");
      await page.waitForTimeout(300);  // the layout settles; a later resize would replace this one
      const last = page.sent.at(-1).resize;
      assert.ok(last.cols < first.cols && last.rows < first.rows, JSON.stringify({ first, last }));
      await sttyShows(page, last.rows, last.cols);
      assert.ok(await page.$eval("#terminal-screen", (screen) => screen.offsetHeight < innerHeight));

      // Ctrl-C goes to the container's foreground command, not to docker.
      await typeLine(page, "sleep 100");
      await until(() => engineDocker("top", name).includes("sleep 100"), "sleep running in the container");
      // The echo may be drawn a frame after the container has started it.
      await waitForRow(page, "/ # sleep 100");
      assert.equal(await atPrompt(page), false);
      const interrupted = Date.now();
      await page.keyboard.press("Control+C");
      await until(() => atPrompt(page), "the prompt after Ctrl-C");
      assert.ok(Date.now() - interrupted < 10_000);
      assert.doesNotMatch(engineDocker("top", name), /sleep 100/);
      await typeLine(page, "echo still $((1+1))");
      await waitForRow(page, "still 2");
      assert.equal((await status(page))[0], "running");

      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, "console-terminal-engine.png"), fullPage: true });
      await typeLine(page, "exit 3");
      await waitForStatus(page, "error");
      assert.deepEqual(await status(page), ["error", "The command ended with exit status 3; its output is above."]);
      await until(() => listedContainers(name) === "", "the --rm container removed");
    });

  test("closing the page ends the docker client, and a --rm --init container is removed", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t);
    const name = containerFor(t);
    const page = await openConsole(t, LISTED);
    await runInConsole(page, `docker run -it --rm --init --name ${name} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
    assert.equal(await note(page), null, "no warning for a container that ends with its terminal");
    assert.equal(listedContainers(name), name);
    assert.equal(processesNaming(name).length, 1, "the docker client runs while the page is open");

    await page.close();
    await until(() => processesNaming(name).length === 0, "the docker client's end");
    await until(() => listedContainers(name) === "", "the container removed");
    assert.deepEqual(service.consoleLines(), [`Comando recibido:  docker run -it --rm --init --name ${name} ` +
      `${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`]);
  });

  test("docker exec -it reaches a running container", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t);
    const name = containerFor(t);
    const id = engineDocker("run", "-d", "--rm", "--init", "--name", name, ...runFlags.split(" "),
      engine.NIMBREL_TEST_IMAGE, "sleep", "120").trim();
    const page = await openConsole(t, LISTED);
    await runInConsole(page, `docker exec -it ${name} sh`);
    assert.equal(await note(page), null);
    await typeLine(page, "hostname");
    await waitForRow(page, id.slice(0, 12));
    await typeLine(page, "exit");
    await waitForStatus(page, "success");
    assert.equal((await status(page))[1], "Ended (exit status 0): The command ran successfully.");
    assert.equal(listedContainers(name), name, "the container itself runs on");
  });

  test("two shells side by side: the second leaves the first running, and closing one offers docker stop",
    withEngine, async (t) => {
      requireEngine(engine);
      await serviceFor(t);
      const [first, second] = [containerFor(t), containerFor(t)];
      const page = await openConsole(t, LISTED);
      await runInConsole(page, `docker run -it --rm --init --name ${first} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
      await typeLine(page, "echo one $((1+1))");
      await waitForRow(page, "one 2");
      await page.click("#tab-commands");
      await runInConsole(page, `docker run -it --rm --name ${second} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
      await typeLine(page, "echo two $((2+2))");
      await waitForRow(page, "two 4");
      assert.deepEqual([listedContainers(first), listedContainers(second)], [first, second], "both containers run");
      fs.mkdirSync(screenshotDir, { recursive: true });
      await page.screenshot({ path: path.join(screenshotDir, "console-two-terminals.png"), fullPage: true });

      // The first shell is where it was, and still takes keys.
      await page.click("#terminal-tabs [role=tab]:first-child");
      await waitForRow(page, "one 2");
      await page.click("#terminal-screen");
      await typeLine(page, "echo again $((3+3))");
      await waitForRow(page, "again 6");

      // The second, without --init, outlives its closed terminal: the page
      // says so and stops it on request.
      await page.click("#terminal-tabs [role=tab]:nth-child(2)");
      await page.click("#terminal-close");
      await waitForStatus(page, "closed");
      assert.match((await status(page))[1], /the container is still running/);
      assert.equal(await page.textContent("#terminal-follow-up"), `docker stop ${second}`);
      await page.click("#terminal-follow-up");
      await page.waitForFunction(() => document.querySelector("#results > li")?.dataset.kind === "success", null,
        { timeout: 30_000 });
      await until(() => listedContainers(second) === "", "the second container stopped and removed");
      assert.equal(listedContainers(first), first, "the first runs on");
    });

  test("a shell open while the service stops says the service stopped, and the health line follows", withEngine,
    async (t) => {
      requireEngine(engine);
      const service = await serviceFor(t);
      const name = containerFor(t);
      const page = await openConsole(t, LISTED);
      await runInConsole(page, `docker run -it --rm --init --name ${name} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
      await service.stop();
      await page.waitForFunction(() => !["running", "connecting"].includes(document.getElementById("terminal-status").dataset.state),
        null, { timeout: 30_000 });
      assert.match((await status(page))[1], /^The service stopped/);
      await page.waitForFunction(() => document.getElementById("health").dataset.state === "down", null, { timeout: 10_000 });
    });

  test("a closed shell whose container runs on offers a way back in: docker attach, to the same shell, in a tab " +
    "named as docker named the container", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t);
    const label = containerFor(t);  // a unique word: the label of a container docker names itself
    t.after(() => {
      const ids = engineDocker("ps", "--all", "--quiet", "--filter", `label=${label}`).split("\n").filter(Boolean);
      if (ids.length > 0) engineDocker("rm", "--force", ...ids);
    });
    const page = await openConsole(t, LISTED);
    await runInConsole(page, `docker run -it --rm --label ${label} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
    const name = engineDocker("ps", "--filter", `label=${label}`, "--format", "{{.Names}}").trim();
    assert.match(name, /^[a-z]+_[a-z]+$/);
    await until(async () => (await tabTexts(page))[0] === name, "the tab named after the container");
    await typeLine(page, "KEPT=7");

    await page.click("#terminal-close");
    await waitForStatus(page, "closed");
    await until(async () => !(await page.isHidden("#terminal-reattach")), "the way back in");
    assert.equal(await note(page), `The container ${name} is still running. Go back into it, or stop it: ` +
      `docker attach ${name} docker stop ${name}`);
    await page.click("#terminal-reattach");
    await waitForStatus(page, "running");
    assert.deepEqual(await tabTexts(page), [name, `${name} (2)`]);
    await typeLine(page, "echo kept $KEPT");
    await waitForRow(page, "kept 7");
    await typeLine(page, "exit");
    await waitForStatus(page, "success");
    await until(() => engineDocker("ps", "--all", "--quiet", "--filter", `label=${label}`).trim() === "", "the container's end");
  });

  test("a shell the service's stop cut offers docker stop at once, and a way back in once the service is back",
    withEngine, async (t) => {
      requireEngine(engine);
      const service = await serviceFor(t);
      const name = containerFor(t);
      const page = await openConsole(t, LISTED);
      await runInConsole(page, `docker run -it --name ${name} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
      await typeLine(page, "KEPT=9");
      await service.stop();
      await page.waitForFunction(() => !["running", "connecting"].includes(document.getElementById("terminal-status").dataset.state),
        null, { timeout: 30_000 });
      assert.match((await status(page))[1], /^The service stopped/);
      assert.equal(await page.textContent("#terminal-follow-up"), `docker stop ${name}`);
      assert.equal(listedContainers(name), name, "the container runs on");

      await serviceFor(t);
      await until(async () => !(await page.isHidden("#terminal-reattach")), "the way back in, once the service answers");
      assert.equal(await page.textContent("#terminal-reattach"), `docker attach ${name}`);
      await page.click("#terminal-reattach");
      await waitForStatus(page, "running");
      await typeLine(page, "echo kept $KEPT");
      await waitForRow(page, "kept 9");
    });

  test("a page of an unlisted origin gets 403 on the upgrade, says so, and nothing runs", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t);
    const name = containerFor(t);
    const page = await openConsole(t, UNLISTED);
    await page.fill("#command", `docker run -it --rm --name ${name} ${runFlags} ${engine.NIMBREL_TEST_IMAGE} sh`);
    await page.click("#run");
    await waitForStatus(page, "not-admitted");
    assert.equal((await status(page))[1],
      `The service does not admit this page: start it with --allow-origin ${UNLISTED}.`);
    assert.deepEqual(page.socketErrors, ["Error during WebSocket handshake: Unexpected response code: 403"]);
    assert.deepEqual(page.sent, [], "no message went out");
    assert.deepEqual([service.consoleLines(), listedContainers(name)], [[], ""]);
  });
});
