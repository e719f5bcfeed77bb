// What the newer console tests share: a browser with the console's static
// servers, a page in a fresh context, scripted live replies, and small waits.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";

import { launchChromium } from "./chromium.js";
import { repoRoot } from "./service.js";
import { startStaticServer } from "./static_server.js";

export const LISTED = "http://localhost:3000";
export const screenshotDir = process.env.NIMBREL_SCREENSHOT_DIR ?? path.join(repoRoot, "build/browser-screenshots");

// Registers the test file's browser and static server; `browser()` is the
// running Chromium.
export function useBrowser() {
  let browser = null;
  let server = null;
  before(async () => {
    server = await startStaticServer(Number(new URL(LISTED).port), [path.join(repoRoot, "examples/console")]);
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return () => browser;
}

// The console in a fresh context, closed when the test ends. `page.messages`
// holds what the page wrote on its console and its uncaught errors.
export async function openConsole(t, browser, { locale = "en-US", viewport = { width: 1280, height: 900 }, route } = {}) {
  const context = await browser.newContext({ locale, viewport });
  t.after(() => context.close());
  const page = await context.newPage();
  page.messages = [];
  page.on("console", (message) => page.messages.push(message.text()));
  page.on("pageerror", (error) => page.messages.push(`error: ${error.message}`));
  if (route) await route(page);
  await page.goto(`${LISTED}/`);
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Lines of a scripted live reply: output, and an outcome.
export const ndjson = (value) => JSON.stringify(value) + "\n";
export const out = (data, stream = "stdout") => ndjson({ stream, data });
export const outcome = (type = "success", returncode = 0) => ndjson({
  success: type !== "error", type, returncode,
  message: type === "error" ? "Ocurrió un error" : "Comando ejecutado correctamente.",
});

export async function until(check, what, ms = 15_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export async function runCommand(page, command) {
  await page.fill("#command", command);
  await page.click("#run");
}

// The newest card, once it is no longer waiting or running.
export async function finishedCard(page, n = 0) {
  await page.waitForFunction((at) => {
    const card = document.querySelectorAll("#results > li")[at];
    return card && !["pending", "running"].includes(card.dataset.kind);
  }, n, { timeout: 30_000 });
  return readCard(page, n);
}

export function readCard(page, n = 0) {
  return page.locator("#results > li").nth(n).evaluate((li) => ({
    kind: li.dataset.kind,
    request: li.querySelector(".request").textContent,
    message: li.querySelector(".message").textContent,
    returncode: li.querySelector(".returncode").textContent,
    stdout: li.querySelector(".stdout").textContent,
    stderr: li.querySelector(".stderr").textContent,
    note: li.querySelector(".note").hidden ? null : li.querySelector(".note-text").textContent,
    followUp: li.querySelector(".follow-up").hidden ? null : li.querySelector(".follow-up").textContent,
    again: li.querySelector(".again").hidden ? null : li.querySelector(".again").textContent,
    cut: [...li.querySelectorAll(".cut")].filter((p) => !p.hidden).map((p) => ({
      text: p.querySelector(".cut-text").textContent,
      download: p.querySelector(".download").hidden ? null : p.querySelector(".download").textContent,
    })),
  }));
}

// Every element wider than the window, but what scrolls inside a box of its
// own (output, tables, the row of tabs).
export function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const inBox = (el) => el.closest("pre, .table-box, .terminal-tabs, .tabs, .xterm-accessibility");
    return {
      pageWidth: document.documentElement.scrollWidth,
      width,
      wider: [...document.querySelectorAll("body *")]
        .filter((el) => el.getClientRects().length > 0 && el.getBoundingClientRect().right > width + 0.5 && !inBox(el))
        .map((el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className}`),
    };
  });
}
