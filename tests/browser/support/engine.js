// The private Docker engine and registry of the test run. scripts/test.sh
// starts one and names its settings file in NIMBREL_ENGINE_ENV; a manual run
// without it starts one of its own here and stops it at the end.
//
// Without an engine the tests that need one are skipped, loudly; in CI
// (CI=true) they fail instead, so a broken engine can never pass unnoticed.

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { repoRoot } from "./service.js";

const engineScript = path.join(repoRoot, "tests/e2e/engine.sh");

function readEnvFile(file) {
  const settings = {};
  for (const line of fs.readFileSync(file, "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) settings[line.slice(0, at)] = line.slice(at + 1);
  }
  return settings;
}

export async function acquireEngine() {
  let file = process.env.NIMBREL_ENGINE_ENV;
  let ownDir = null;
  if (!file) {
    // A short path: the engine's unix sockets live under it.
    ownDir = fs.mkdtempSync("/tmp/nbr-engine.");
    fs.rmdirSync(ownDir);
    console.error(`NIMBREL_ENGINE_ENV is not set: starting a private engine in ${ownDir}`);
    spawnSync(engineScript, ["start", ownDir], { stdio: ["ignore", "inherit", "inherit"] });
    file = path.join(ownDir, "engine.env");
  }
  const release = () => {
    if (ownDir) spawnSync(engineScript, ["stop", ownDir], { stdio: ["ignore", "inherit", "inherit"] });
  };

  let settings;
  try {
    settings = readEnvFile(file);
  } catch (error) {
    return { available: false, reason: `cannot read ${file}: ${error.message}`, release };
  }
  if (settings.NIMBREL_ENGINE_UNAVAILABLE !== undefined) {
    return { available: false, reason: settings.NIMBREL_ENGINE_UNAVAILABLE, release };
  }
  for (const name of ["DOCKER_HOST", "NIMBREL_TEST_IMAGE", "NIMBREL_TEST_REGISTRY",
    "NIMBREL_TEST_REGISTRY_USER", "NIMBREL_TEST_REGISTRY_PASSWORD"]) {
    if (!settings[name]) return { available: false, reason: `${file} has no ${name}`, release };
  }
  return { available: true, ...settings, release };
}

// The options for a node:test test that needs the engine: skipped (with the
// reason on stderr) when there is none, except in CI, where the test runs and
// fails on `requireEngine`.
export function engineTestOptions(engine, options = {}) {
  if (engine.available || process.env.CI === "true") return options;
  console.error(
    "======================================================================\n" +
    `NO DOCKER ENGINE (${engine.reason}): browser tests that need one are SKIPPED\n` +
    "======================================================================",
  );
  return { ...options, skip: `no Docker engine: ${engine.reason}` };
}

export function requireEngine(engine) {
  if (!engine.available) throw new Error(`a Docker engine is required in CI: ${engine.reason}`);
}
