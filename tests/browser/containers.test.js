// The console's Containers and Images views in a real Chromium against the
// real service and the private engine: the table follows what docker has,
// also what changes outside the page; each action runs as the command it
// shows, a removal only once confirmed; and the page's own refreshes never
// go ahead of a command of the user's in the service's one-at-a-time queue.
// Images are made here with `docker import`, never pulled.
//
// Runs in a network namespace with only loopback (see CMakeLists.txt).

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import { acquireEngine, engineTestOptions, requireEngine } from "./support/engine.js";
import { LISTED, finishedCard, openConsole, screenshot, until, useBrowser } from "./support/console_page.js";
import { realDocker, repoRoot, startService } from "./support/service.js";

const browser = useBrowser();
const engine = await acquireEngine();
after(() => engine.release());
const withEngine = engineTestOptions(engine, { timeout: 150_000 });

const engineDocker = (...args) =>
  execFileSync(realDocker, args, { env: { ...process.env, DOCKER_HOST: engine.DOCKER_HOST }, encoding: "utf8" });

// A label for this test's containers, all removed when it ends.
function labelFor(t) {
  const label = `nimbrel-console-${randomUUID().slice(0, 8)}`;
  t.after(() => {
    const ids = engineDocker("ps", "--all", "--quiet", "--filter", `label=${label}`).split("\n").filter(Boolean);
    if (ids.length > 0) engineDocker("rm", "--force", ...ids);
  });
  return label;
}

async function serviceFor(t) {
  const service = await startService({ origins: [LISTED], engine });
  t.after(() => service.stop());
  return service;
}

// A container's row as the table shows it, or null.
const row = (page, name) => page.evaluate((wanted) => {
  const tr = [...document.querySelectorAll("#containers-table tbody tr")]
    .find((each) => each.querySelector('td[data-column="name"]').textContent === wanted);
  if (!tr) return null;
  const cell = (column) => tr.querySelector(`td[data-column="${column}"]`).textContent;
  return { image: cell("image"), state: cell("state"), status: cell("status"),
    actions: [...tr.querySelectorAll("button")].map((b) => b.textContent) };
}, name);

const stateOf = async (page, name) => (await row(page, name))?.state ?? null;
const click = (page, name, action) =>
  page.click(`#containers-table tbody tr:has(td[data-column="name"]:text-is("${name}")) button[data-action="${action}"]`);
const actionLine = (page) => page.$eval("#containers-action", (p) => (p.hidden ? null : p.querySelector("span").textContent));

describe("the Containers view on the real engine", () => {
  test("lists the containers, follows changes made elsewhere, and runs each action as the command it is",
    withEngine, async (t) => {
      requireEngine(engine);
      await serviceFor(t);
      const label = labelFor(t);
      const suffix = label.slice(-8);
      const [web, done, later] = ["web", "done", "later"].map((name) => `${name}-${suffix}`);
      const image = engine.NIMBREL_TEST_IMAGE;
      engineDocker("run", "-d", "--init", "--label", label, "--name", web, image,
        "sh", "-c", "echo hello from web; exec sleep 600");
      engineDocker("run", "--label", label, "--name", done, image, "true");

      const page = await openConsole(t, browser());
      await page.click("#tab-containers");
      await until(async () => (await row(page, web)) && (await row(page, done)), "both containers listed");
      assert.deepEqual(await row(page, web), { image, state: "running", status: (await row(page, web)).status,
        actions: ["Logs", "Shell", "Stop", "Restart", "Remove"] });
      assert.match((await row(page, web)).status, /^Up /);
      assert.deepEqual((await row(page, done)).actions, ["Logs", "Start", "Restart", "Remove"]);
      assert.equal(await stateOf(page, done), "exited");
      assert.match(await page.textContent("#containers-status"), /^Refreshed at \d\d:\d\d:\d\d; refreshed every 3 s/);

      // Made outside the page: listed within a few refreshes, no click.
      engineDocker("run", "-d", "--init", "--label", label, "--name", later, image, "sleep", "600");
      await until(() => row(page, later), "a container started elsewhere", 10_000);
      await screenshot(page, "console-containers.png");
      // README's picture of the view: the page down to the table's end.
      if (process.env.NIMBREL_DOCS_SCREENSHOTS) {
        const end = await page.$eval("#containers-view", (view) => view.getBoundingClientRect().bottom);
        await page.screenshot({ path: path.join(repoRoot, "docs/console-containers.png"),
          clip: { x: 0, y: 0, width: 1280, height: Math.ceil(end) + 16 } });
      }

      // Logs: a live card, docker logs -f, with Stop.
      await click(page, web, "logs");
      assert.equal(await page.isVisible("#commands-view"), true);
      await page.waitForFunction(() => {
        const card = document.querySelector("#results > li");
        return card?.dataset.kind === "running" && card.querySelector(".stdout").textContent === "hello from web\n";
      }, null, { timeout: 20_000 });
      assert.equal(await page.textContent("#results > li .request"), `docker logs -f ${web}`);
      await page.click("#results > li .stop");
      assert.equal((await finishedCard(page)).kind, "stopped");

      // Stop, start and restart: each a card of its own, said in the view,
      // which stays shown and follows the new state.
      await page.click("#tab-containers");
      for (const [action, command, state] of [["stop", "docker stop", "exited"], ["start", "docker start", "running"],
        ["restart", "docker restart", "running"]]) {
        await click(page, web, action);
        await until(async () => (await actionLine(page))?.startsWith(`${command} ${web}: success.`), `${action} said`, 30_000);
        assert.equal(await page.isVisible("#containers-view"), true);
        await until(async () => (await stateOf(page, web)) === state, `${web} ${state} after ${action}`);
        assert.equal(engineDocker("inspect", "--format", "{{.State.Status}}", web).trim(), state);
      }
      const cards = await page.$$eval("#results > li .request", (codes) => codes.map((code) => code.textContent));
      assert.deepEqual(cards.slice(0, 3), [`docker restart ${web}`, `docker start ${web}`, `docker stop ${web}`]);
      await page.click("#containers-action-card");
      assert.equal(await page.evaluate(() => document.activeElement.querySelector(".request")?.textContent),
        `docker restart ${web}`, "its card, shown and focused");

      // Shell: a terminal tab named after the container.
      await page.click("#tab-containers");
      await click(page, web, "shell");
      await page.waitForFunction(() => document.getElementById("terminal-status").dataset.state === "running", null,
        { timeout: 20_000 });
      assert.deepEqual(await page.$eval("#terminal-tabs [role=tab][aria-selected=true]", (tab) => [tab.textContent, tab.title]),
        [web, `docker exec -it ${web} sh`]);
      await page.click("#terminal-screen");
      await page.keyboard.type("echo in-$((40+2))\r");
      await page.waitForFunction(() => document.querySelector("#terminal-screen .session:not([hidden]) .xterm-rows")
        .textContent.includes("in-42"), null, { timeout: 10_000 });
      await page.keyboard.type("exit\r");
      await page.waitForFunction(() => document.getElementById("terminal-status").dataset.state === "success");

      // Remove asks first: No leaves it, Yes removes it.
      await page.click("#tab-containers");
      const asked = [];
      page.on("dialog", (dialog) => {
        asked.push(dialog.message());
        return asked.length === 1 ? dialog.dismiss() : dialog.accept();
      });
      await click(page, done, "remove");
      await page.waitForTimeout(500);
      assert.deepEqual(asked, [`Remove the container ${done}? This cannot be undone.`]);
      assert.equal(engineDocker("ps", "--all", "--quiet", "--filter", `name=^${done}$`).trim() !== "", true, "kept");
      await click(page, done, "remove");
      await until(async () => (await row(page, done)) === null, "the removed container gone from the table");
      assert.equal(engineDocker("ps", "--all", "--quiet", "--filter", `name=^${done}$`).trim(), "");
      await click(page, later, "remove");
      assert.equal(asked[2], `Remove the container ${later}? It is running: docker rm --force stops it first. ` +
        "This cannot be undone.");
      await until(async () => (await row(page, later)) === null, "the running container removed");
    });

  test("a refresh never goes ahead of a command of the user's, and says it waits", withEngine, async (t) => {
    requireEngine(engine);
    const service = await serviceFor(t);
    const label = labelFor(t);
    const slow = `slow-${label.slice(-8)}`;
    // Its main process ignores SIGTERM: docker restart waits its 4 s.
    engineDocker("run", "-d", "--stop-timeout", "4", "--label", label, "--name", slow, engine.NIMBREL_TEST_IMAGE,
      "sleep", "600");
    const page = await openConsole(t, browser());
    await page.click("#tab-containers");
    await until(() => row(page, slow), "the container listed");
    await click(page, slow, "restart");
    await until(async () => /^Paused while a command of yours waits or runs/.test(await page.textContent("#containers-status")),
      "the view says it waits", 8_000);
    await until(async () => (await actionLine(page))?.startsWith(`docker restart ${slow}: success.`), "the restart", 30_000);
    await until(async () => /^Refreshed at/.test(await page.textContent("#containers-status")), "refreshed again");

    const calls = service.dockerCalls();
    const restart = calls.find((call) => call.args[0] === "restart");
    const lists = calls.filter((call) => call.args[0] === "ps");
    assert.ok(restart.end - restart.start > 3, `the restart took its time: ${restart.end - restart.start} s`);
    const during = lists.filter((call) => call.start > restart.start && call.start < restart.end);
    assert.deepEqual(during, [], "no list ran while the user's command did");
    assert.ok(lists.some((call) => call.start > restart.end), "the list is read again after it");
    assert.ok(lists.length >= 2, JSON.stringify(lists.map((call) => call.args)));
  });
});

describe("the Images view on the real engine", () => {
  test("lists an imported image, runs it in a terminal, and removes it once confirmed", withEngine, async (t) => {
    requireEngine(engine);
    await serviceFor(t);
    const label = labelFor(t);
    const tag = label.slice(-8);
    const reference = `nimbrel-test/imported:${tag}`;
    // A copy of the test image's files, imported under a name of its own.
    const source = engineDocker("create", "--label", label, engine.NIMBREL_TEST_IMAGE, "true").trim();
    const tar = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-image-")), "image.tar");
    t.after(() => fs.rmSync(path.dirname(tar), { recursive: true, force: true }));
    engineDocker("export", "--output", tar, source);
    engineDocker("import", "--change", 'CMD ["sh"]', tar, reference);
    t.after(() => {
      try {
        engineDocker("rmi", "--force", reference);
      } catch {
        // removed by the test
      }
    });

    const page = await openConsole(t, browser());
    await page.click("#tab-images");
    const imageRow = () => page.evaluate((wanted) => {
      const tr = [...document.querySelectorAll("#images-table tbody tr")].find((each) =>
        `${each.querySelector('td[data-column="repository"]').textContent}:${each.querySelector('td[data-column="tag"]').textContent}` === wanted);
      return tr ? [...tr.querySelectorAll("td")].map((td) => td.textContent) : null;
    }, reference);
    const shown = await until(imageRow, "the imported image listed");
    assert.deepEqual(shown.slice(0, 2), ["nimbrel-test/imported", tag]);
    assert.match(shown[2], /^[0-9a-f]{12}$/);
    await screenshot(page, "console-images.png");

    const button = (action) => `#images-table tbody tr:has(td[data-column="tag"]:text-is("${tag}")) button[data-action="${action}"]`;
    await page.click(button("run"));
    await page.waitForFunction(() => document.getElementById("terminal-status").dataset.state === "running", null,
      { timeout: 20_000 });
    assert.equal(await page.getAttribute("#terminal-tabs [role=tab][aria-selected=true]", "title"),
      `docker run -it --rm ${reference} sh`);
    await page.click("#terminal-screen");
    await page.keyboard.type("exit 4\r");
    await page.waitForFunction(() => document.getElementById("terminal-status").dataset.state === "error");

    await page.click("#tab-images");
    page.once("dialog", (dialog) => {
      assert.equal(dialog.message(), `Remove the image ${reference}? This cannot be undone.`);
      dialog.accept();
    });
    await page.click(button("removeImage"));
    await until(async () => (await imageRow()) === null, "the image gone from the table", 20_000);
    assert.equal(engineDocker("images", "--quiet", reference).trim(), "");
  });
});
