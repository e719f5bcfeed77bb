// scripts/console.sh on a copy of its files: with node_modules as the lock
// file pins it, it serves within seconds and installs nothing; with a
// node_modules that does not match (another version, or an install killed
// before npm recorded what it installed) it says it installs, and serves
// even when the install cannot reach the registry.
//
// Runs in a network namespace with only loopback (see CMakeLists.txt): no
// registry can be reached, as on a machine without a network. Needs
// `npm ci` in examples/console first.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { repoRoot } from "./support/service.js";

const PORT = 3990;
const FILES = ["scripts/console.sh", "scripts/lib.sh", "tests/browser/support/static_server.js", "examples/console"];

function copyOfTheScript(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-console-sh-"));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (const file of FILES) fs.cpSync(path.join(repoRoot, file), path.join(root, file), { recursive: true });
  return root;
}

const get = (urlPath) => new Promise((resolve, reject) => {
  http.get(`http://127.0.0.1:${PORT}${urlPath}`, (response) => {
    response.resume();
    response.on("end", () => resolve(response.statusCode));
  }).on("error", reject);
});

// Starts the script; resolves once it says where it serves, with what it
// wrote on stderr and how long that took.
function serve(t, root) {
  const started = Date.now();
  const child = spawn(path.join(root, "scripts/console.sh"), [String(PORT)], { stdio: ["ignore", "ignore", "pipe"] });
  t.after(() => {
    if (child.exitCode === null) child.kill("SIGTERM");
    return new Promise((resolve) => (child.exitCode === null ? child.once("exit", resolve) : resolve()));
  });
  let stderr = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`not serving after 120 s: ${stderr}`)), 120_000);
    child.stderr.setEncoding("utf8").on("data", (chunk) => {
      stderr += chunk;
      if (/serving .* on http:\/\/localhost:\d+/.test(stderr)) {
        clearTimeout(timer);
        resolve({ stderr, ms: Date.now() - started });
      }
    });
    child.once("exit", (code) => reject(new Error(`console.sh exited with ${code}: ${stderr}`)));
  });
}

test("scripts/console.sh installs only when node_modules does not match the lock file, says so, and serves", {
  timeout: 300_000,
}, async (t) => {
  const emulator = "examples/console/node_modules/@xterm/xterm/lib/xterm.mjs";
  assert.ok(fs.existsSync(path.join(repoRoot, emulator)), "needs npm ci in examples/console first");
  const installs = /^Installing the console's npm packages \(node_modules does not match examples\/console\/package-lock\.json\): npm ci$/m;
  const record = "examples/console/node_modules/.package-lock.json";
  const cases = [
    { name: "as locked", change: () => {}, installs: false },
    {
      name: "another version installed",
      change: (root) => {
        const file = path.join(root, record);
        const installed = JSON.parse(fs.readFileSync(file, "utf8"));
        installed.packages["node_modules/@xterm/xterm"].version = "5.5.0";
        fs.writeFileSync(file, JSON.stringify(installed));
      },
      installs: true,
    },
    {
      // npm records what it installed once it has finished.
      name: "an install killed part-way",
      change: (root) => {
        fs.rmSync(path.join(root, record));
        fs.rmSync(path.join(root, "examples/console/node_modules/@xterm/addon-fit"), { recursive: true });
      },
      installs: true,
    },
  ];
  for (const each of cases) {
    await t.test(each.name, async (t) => {
      const root = copyOfTheScript(t);
      each.change(root);
      const { stderr, ms } = await serve(t, root);
      assert.equal(installs.test(stderr), each.installs, stderr);
      if (!each.installs) assert.ok(ms < 5_000, `served after ${ms} ms`);
      // From npm's cache, an install needs no network; without one it fails
      // and says what the page then lacks.
      const failed = /could not be installed/.test(stderr);
      if (!failed) assert.equal(await get("/node_modules/@xterm/xterm/lib/xterm.mjs"), 200, stderr);
      assert.equal(await get("/"), 200, "the page is served either way");
      t.diagnostic(`${each.name}: serving after ${ms} ms`);
    });
  }
});
