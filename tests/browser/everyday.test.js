// The console as a person uses it day to day, against a scripted service or
// the real one with the fake docker: terminal tabs told apart and typed
// into, a command the service's stop ended, layouts from 400 px to 1920 px,
// an output past 64 MiB, screen readers, the search of the history, run
// again, a stopped run whose container is gone, and a page without its
// terminal emulator.
//
// Runs in a network namespace with only loopback (see CMakeLists.txt).

import assert from "node:assert/strict";
import fs from "node:fs";
import { describe, test } from "node:test";

import {
  LISTED, finishedCard, openConsole, out, outcome, overflowing, readCard, runCommand, screenshot, until,
  useBrowser,
} from "./support/console_page.js";
import { echoShell, startScriptedService } from "./support/scripted_service.js";
import { startService } from "./support/service.js";

const browser = useBrowser();
const TIMEOUT = { timeout: 120_000 };
const LIST_CONTAINERS = "docker ps --all --format '{{json .}}'";

const shell = echoShell;

async function scripted(t, replies, options) {
  const service = await startScriptedService(LISTED, replies, options);
  t.after(() => service.close());
  return service;
}

const terminalStatus = (page) => page.$eval("#terminal-status", (p) => p.dataset.state);
const tabs = (page) => page.$$eval("#terminal-tabs [role=tab]", (buttons) => buttons.map((b) => ({
  text: b.textContent, title: b.title, top: b.offsetTop, selected: b.getAttribute("aria-selected") === "true",
})));
const sessionRows = (page, n) => page.$eval(`#terminal-screen .session:nth-child(${n}) .xterm-rows`, (rows) => rows.textContent);

describe("terminal tabs", () => {
  test("are named after their container, or numbered, with the command on hover, in one row", TIMEOUT, async (t) => {
    await scripted(t, {}, { terminal: shell });
    const page = await openConsole(t, browser(), { viewport: { width: 800, height: 800 } });
    const commands = ["docker exec -it web sh", "docker run -it --rm --name db busybox sh",
      "docker run -it --init busybox sh", "docker exec -it web sh", "docker start -ai old-job"];
    for (const command of commands) {
      await page.click("#tab-commands");
      await runCommand(page, command);
      await until(async () => (await terminalStatus(page)) === "running", command);
    }
    const shown = await tabs(page);
    assert.deepEqual(shown.map((tab) => [tab.text, tab.title]),
      [["web", commands[0]], ["db", commands[1]], ["#3", commands[2]], ["web (2)", commands[3]], ["old-job", commands[4]]]);
    assert.equal(new Set(shown.map((tab) => tab.top)).size, 1, `one row: ${JSON.stringify(shown)}`);
    await screenshot(page, "console-named-tabs.png");
  });

  test("a click on a tab puts the focus in its terminal: what is typed next goes there", TIMEOUT, async (t) => {
    await scripted(t, {}, { terminal: shell });
    const page = await openConsole(t, browser());
    for (const command of ["docker exec -it first sh", "docker exec -it second sh"]) {
      await page.click("#tab-commands");
      await runCommand(page, command);
      await until(async () => (await terminalStatus(page)) === "running", command);
    }
    await page.click("#terminal-command");  // the focus elsewhere first
    await page.click("#terminal-tabs [role=tab]:first-child");
    await page.keyboard.type("typed after the click");
    await until(async () => (await sessionRows(page, 1)).includes("typed after the click"), "the typing in the first");
    assert.doesNotMatch(await sessionRows(page, 2), /typed/);
    // The arrow keys still move along the row, the focus staying on the tabs.
    await page.focus("#terminal-tabs [role=tab][aria-selected=true]");
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "second");
  });
});

describe("a page without its terminal emulator", () => {
  test("refuses a terminal and says why, adds no tab, and opens one once the emulator is there", TIMEOUT, async (t) => {
    await scripted(t, {}, { terminal: shell });
    const page = await openConsole(t, browser(), {
      route: (p) => p.route("**/node_modules/**", (route) => route.fulfill({ status: 404, body: "not found" })),
    });
    for (let n = 0; n < 2; ++n) {
      await page.click("#tab-commands");
      await runCommand(page, "docker run -it --rm busybox sh");
      await page.waitForFunction(() => !document.getElementById("terminal-refusal").hidden);
    }
    assert.equal(await page.textContent("#terminal-refusal"),
      "The terminal emulator is missing: serve the console with scripts/console.sh, which installs it.");
    assert.equal(await page.locator("#terminal-tabs [role=tab]").count(), 0, "no dead tab");
    await page.unroute("**/node_modules/**");
    await page.click("#terminal-open");
    await until(async () => (await terminalStatus(page)) === "running", "a terminal once the emulator loads");
    assert.equal(await page.isVisible("#terminal-refusal"), false);
  });
});

describe("cards", () => {
  test("a command the service's stop ended says so; the same exit status otherwise is an ordinary failure",
    TIMEOUT, async (t) => {
      const service = await startService({ origins: [LISTED], fakeDocker: true });
      t.after(() => service.stop());
      const page = await openConsole(t, browser());
      await runCommand(page, "docker exit 143");
      assert.deepEqual(await finishedCard(page).then((card) => [card.kind, card.message]),
        ["error", "The command failed (exit status 143). docker wrote no diagnostics."]);

      await runCommand(page, "docker until-term");
      await page.waitForFunction(() => document.querySelector("#results > li")?.dataset.kind === "running");
      await service.stop();
      const card = await finishedCard(page);
      assert.deepEqual([card.kind, card.message, card.returncode],
        ["stopped", "The service stopped and ended the command (exit status 143).", "143"]);
      await page.selectOption("#language", "es");
      assert.equal((await readCard(page)).message, "El servicio se detuvo y terminó el comando (estado de salida 143).");
    });

  test("run again sends the same command once more; a login's card has no such button", TIMEOUT, async (t) => {
    await scripted(t, { "docker version": { pieces: [out("v1\n"), outcome()] } });
    const page = await openConsole(t, browser());
    await runCommand(page, "docker version");
    assert.equal((await finishedCard(page)).again, "Run again");
    await page.click("#results > li .again");
    const again = await finishedCard(page);
    assert.deepEqual([again.request, again.stdout, await page.locator("#results > li").count()],
      ["docker version", "v1\n", 2]);
    assert.equal(await page.getAttribute("#results > li .again", "aria-label"), "Run docker version again");
    await page.fill("#username", "me");
    await page.fill("#password", "secret");
    await page.click("#login");
    assert.equal((await finishedCard(page)).again, null);
    await page.reload();
    const restored = await page.$$eval("#results > li .again", (buttons) => buttons.map((b) => b.hidden));
    assert.deepEqual(restored, [true, false, false], "and none after a reload either");
  });

  test("a card that has ended shows all its output in the same change, with no frame drawn in between", TIMEOUT,
    async (t) => {
      await scripted(t, { "docker version": { pieces: [out("v1\n"), out("careful\n", "stderr"), outcome("warning")] } });
      // A busy browser may draw no frame for a while; here it draws none.
      const page = await openConsole(t, browser(), {
        route: (p) => p.addInitScript(() => { window.requestAnimationFrame = () => 0; }),
      });
      await runCommand(page, "docker version");
      // Polled by time: waiting by frames would wait for ever.
      await page.waitForFunction(() => document.querySelector("#results > li")?.dataset.kind === "warning", null,
        { polling: 20, timeout: 30_000 });
      const card = await readCard(page);
      assert.deepEqual([card.stdout, card.stderr], ["v1\n", "careful\n"]);
    });

  test("after Stop of a docker run, a search that finds no container left says so", TIMEOUT, async (t) => {
    const sleeper = "docker run --rm busybox sleep 30";
    const finder = "docker ps --latest --quiet --filter status=running --filter ancestor=busybox";
    await scripted(t, {
      [sleeper]: { pieces: [out("started\n")], end: "hold" },
      [finder]: { pieces: [outcome("success_without_output")], after: sleeper },
    });
    const page = await openConsole(t, browser());
    await runCommand(page, sleeper);
    await page.waitForFunction(() => document.querySelector("#results > li")?.dataset.kind === "running");
    await page.click("#results > li .stop");
    assert.equal((await finishedCard(page)).followUp, finder);
    await page.click("#results > li .follow-up");
    await page.waitForFunction(() => document.querySelectorAll("#results > li").length === 2);
    const found = await finishedCard(page);
    assert.deepEqual([found.kind, found.note, found.followUp],
      ["success_without_output", "No container of that image is running any more: it has ended.", null]);
  });

  test("past 64 MiB the box says what it cuts, and its link downloads the last 64 MiB, as it says", TIMEOUT,
    async (t) => {
      // As the service sends it: output lines of 64 KiB at most, here 8 MiB
      // of them at a time.
      const line = "y".repeat(1023) + "\n";
      const piece = out(line.repeat(64)).repeat(128);
      const pieces = [...Array.from({ length: 9 }, () => piece), out("last line\n"), outcome()];
      await scripted(t, { "docker logs big": { pieces } });
      const page = await openConsole(t, browser());
      await runCommand(page, "docker logs big");
      const card = await finishedCard(page);
      // The box shows at most a million characters: fewer lines of these.
      const shown = card.stdout.split("\n").length - 1;
      assert.ok(shown > 900 && shown < 5000, `${shown} lines shown`);
      assert.deepEqual(card.cut, [{
        text: `… ${(9 * 8192 + 1 - shown).toLocaleString("en")} earlier lines are not shown (the last ${shown} are).`,
        download: "Download the output's last 64 MiB",
      }]);
      const [download] = await Promise.all([page.waitForEvent("download"), page.click("#results > li .download")]);
      const saved = fs.readFileSync(await download.path(), "utf8");
      assert.ok(saved.length <= 64 * 1024 * 1024 && saved.endsWith(line + "last line\n"), `${saved.length} characters`);
    });
});

describe("screen readers", () => {
  test("hear a command start, stop and end, and read a terminal's output", TIMEOUT, async (t) => {
    await scripted(t, { "docker logs -f app": { pieces: [out("one\n")], end: "hold" } }, { terminal: shell });
    const page = await openConsole(t, browser());
    await page.evaluate(() => {
      window.heard = [];
      new MutationObserver(() => window.heard.push(document.getElementById("announcer").textContent))
        .observe(document.getElementById("announcer"), { childList: true, characterData: true, subtree: true });
    });
    await runCommand(page, "docker logs -f app");
    await page.waitForFunction(() => document.querySelector("#results > li")?.dataset.kind === "running");
    await page.click("#results > li .stop");
    await finishedCard(page);
    await runCommand(page, "docker exec -it web sh");
    await until(async () => (await terminalStatus(page)) === "running", "the terminal");
    await page.click("#terminal-screen");
    await page.keyboard.type("echo spoken");
    await page.waitForFunction(() => document.querySelector("#terminal-screen .xterm-accessibility-tree")
      ?.textContent.includes("echo spoken"), null, { timeout: 10_000 });
    await page.keyboard.press("Control+D");
    await until(async () => (await terminalStatus(page)) === "success", "the end");
    assert.deepEqual(await page.evaluate(() => window.heard), [
      "Running: docker logs -f app.", "Stopping docker logs -f app.", "Finished docker logs -f app: stopped.",
      "Terminal open: docker exec -it web sh.",
      "Terminal of docker exec -it web sh: Ended (exit status 0): The command ran successfully.",
    ]);
  });
});

describe("the command box's history", () => {
  test("Ctrl+R searches it newest first; Enter takes the match, Esc leaves the box as it was", TIMEOUT, async (t) => {
    const commands = ["docker ps", "docker images", "docker ps -a"];
    await scripted(t, Object.fromEntries(commands.map((c) => [c, { pieces: [outcome()] }])));
    const page = await openConsole(t, browser());
    for (const command of commands) {
      await runCommand(page, command);
      await finishedCard(page);
    }
    await page.evaluate(() => (window.notReloaded = true));
    const match = () => page.textContent("#history-match");
    await page.fill("#command", "draft");
    await page.press("#command", "Control+R");
    assert.equal(await page.isVisible("#history-query"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "history-query");
    assert.equal(await match(), "docker ps -a", "the newest first");
    const steps = [["type", "ps", "docker ps -a"], ["press", "Control+R", "docker ps"], ["press", "Control+R", "docker ps"]];
    for (const [how, what, expected] of steps) {
      if (how === "type") await page.keyboard.type(what);
      else await page.keyboard.press(what);
      assert.equal(await match(), expected, `after ${what}`);
    }
    await page.keyboard.press("Enter");
    assert.deepEqual([await page.inputValue("#command"), await page.evaluate(() => document.activeElement.id),
      await page.isVisible("#history-search")], ["docker ps", "command", false]);
    await page.keyboard.press("Enter");
    assert.equal((await finishedCard(page)).request, "docker ps", "one more Enter runs it");

    await page.fill("#command", "kept");
    await page.press("#command", "Control+R");
    await page.keyboard.type("zzz");
    assert.equal(await match(), "No earlier command contains “zzz”.");
    await page.keyboard.press("Escape");
    assert.equal(await page.inputValue("#command"), "kept");
    assert.equal(await page.evaluate(() => window.notReloaded), true, "Ctrl+R did not reload the page");

    await page.selectOption("#language", "es");
    await page.press("#command", "Control+R");
    await page.keyboard.type("zzz");
    assert.equal(await match(), "Ningún comando anterior contiene «zzz».");
  });
});

describe("layouts", () => {
  const table = "CONTAINER ID   IMAGE     COMMAND   CREATED         STATUS         PORTS     NAMES\n" +
    "0123456789ab   busybox   \"sh\"      2 minutes ago   Up 2 minutes   0.0.0.0:8080->80/tcp   a-rather-long-container-name\n";
  const listed = [
    { ID: "0123456789ab", Names: "a-rather-long-container-name", Image: "busybox:latest", State: "running",
      Status: "Up 2 minutes", Ports: "0.0.0.0:8080->80/tcp", CreatedAt: "2027-01-04 20:30:00 +0000 UTC" },
    { ID: "ba9876543210", Names: "old-job", Image: "busybox:latest", State: "exited",
      Status: "Exited (0) 3 hours ago", Ports: "", CreatedAt: "2027-01-04 17:30:00 +0000 UTC" },
  ].map((record) => JSON.stringify(record)).join("\n") + "\n";
  const replies = {
    "docker ps": { pieces: [out(table), outcome()] },
    [LIST_CONTAINERS]: {
      type: "application/json",
      pieces: [JSON.stringify({ success: true, stdout: listed, stderr: "", type: "success",
        message: "Comando ejecutado correctamente.", returncode: 0 })],
    },
  };

  test("at 400 px every view fits the window, the view tabs included, in both languages", TIMEOUT, async (t) => {
    await scripted(t, replies, { terminal: shell });
    for (const locale of ["en-US", "es-ES"]) {
      const page = await openConsole(t, browser(), { locale, viewport: { width: 400, height: 800 } });
      await runCommand(page, "docker ps");
      await finishedCard(page);
      await page.click("#tab-commands");
      await runCommand(page, "docker run -it --rm --name a-rather-long-container-name busybox sh");
      await until(async () => (await terminalStatus(page)) === "running", "the terminal");
      for (const view of ["commands", "terminal", "containers", "images"]) {
        await page.click(`#tab-${view}`);
        if (view === "containers") {
          await page.waitForSelector("#containers-table tbody tr");
          // docker's state words in the page's language; its status as docker says it.
          assert.deepEqual(await page.$$eval('#containers-table td[data-column="state"]', (tds) => tds.map((td) => td.textContent)),
            locale === "es-ES" ? ["en marcha", "terminado"] : ["running", "exited"]);
        }
        assert.deepEqual(await overflowing(page), { pageWidth: 400, width: 400, wider: [] }, `${locale} ${view}`);
        await screenshot(page, `console-400-${locale}-${view}.png`);
      }
      const nav = await page.$eval("#view-tabs", (n) => [n.scrollWidth, n.clientWidth]);
      assert.ok(nav[0] <= nav[1], `all four view tabs in sight: ${nav}`);
    }
  });

  test("at 1280x900 results come first, with the login beside them; at 1920 px output gets the width", TIMEOUT,
    async (t) => {
      await scripted(t, replies);
      const page = await openConsole(t, browser(), { viewport: { width: 1280, height: 900 } });
      await runCommand(page, "docker ps");
      await finishedCard(page);
      const box = (selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());
      const [card, login, results] = [await box("#results > li"), await box("#login-section"), await box("#results-section")];
      assert.ok(card.top < 500, `the new card starts high on the screen: ${card.top}`);
      assert.ok(login.left >= results.right, `the login beside the results: ${JSON.stringify({ login, results })}`);
      await screenshot(page, "console-1280.png");

      await page.setViewportSize({ width: 1920, height: 1000 });
      const wide = await box("#results > li .stdout");
      const table = await page.$eval("#results > li .stdout", (pre) => [pre.scrollWidth, pre.clientWidth]);
      assert.ok(wide.width > 1300, `the output box is ${wide.width} px wide`);
      assert.ok(table[0] <= table[1], `a docker ps table needs no sideways scroll: ${table}`);
      await screenshot(page, "console-1920.png");
    });
});
