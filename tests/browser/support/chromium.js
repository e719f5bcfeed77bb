// Debian's Chromium, driven by playwright-core. The real binary is used, not
// the /usr/bin/chromium wrapper script, which adds flags of its own.

import fs from "node:fs";
import { chromium } from "playwright-core";
import { findOnPath } from "./service.js";

// Keeps Chromium from calling home: no update checks, no sync, no first-run
// tasks, no QUIC probes. (The tests run in a network namespace with loopback
// only as well, so nothing could leave anyway.)
const QUIET_FLAGS = [
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
  "--disable-gpu",
];

export function chromiumExecutable() {
  const candidates = [process.env.NIMBREL_CHROMIUM, "/usr/lib/chromium/chromium"];
  for (const name of ["chromium", "chromium-browser"]) {
    const onPath = findOnPath(name);
    if (onPath) candidates.push(fs.realpathSync(onPath));
  }
  for (const candidate of candidates) {
    if (!candidate) continue;
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // try the next
    }
  }
  throw new Error(
    "no Chromium found (looked for NIMBREL_CHROMIUM, /usr/lib/chromium/chromium, chromium on PATH); " +
    "install Debian's chromium package",
  );
}

export function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: chromiumExecutable(),
    headless: true,
    args: [...QUIET_FLAGS, ...extraArgs],
  });
}
