// Starts the built nimbrel for one test: its own working directory, a fresh
// DOCKER_CONFIG, the private engine's DOCKER_HOST (or a socket that does not
// exist, so a docker started by mistake can never reach the machine's own
// engine), and a recorder standing in for docker first on its PATH. Without
// the recorder (`recorder: false`) docker itself runs, as it does outside
// the tests: on a terminal it is then the session's leader, which gets the
// hang-up, and `dockerCalls()` is always empty. With `fakeDocker: true` the
// recorder runs the end-to-end tests' fake docker instead of the real one
// (its behaviour chosen by the first argument: `docker until-term` waits
// for SIGTERM and exits 143).

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
const recorderDir = path.join(here, "docker-recorder");
const fakeDockerPath = path.join(repoRoot, "tests/e2e/fake_docker/docker");

export const SERVICE_URL = "http://127.0.0.1:5001";

export function nimbrelBinary() {
  const binary = process.env.NIMBREL_BINARY;
  if (!binary) {
    throw new Error("NIMBREL_BINARY is not set: give it the path of the built nimbrel binary");
  }
  fs.accessSync(binary, fs.constants.X_OK);
  return binary;
}

// The first executable NAME on PATH outside `skipDir`, or null.
export function findOnPath(name, skipDir = null) {
  for (const dir of (process.env.PATH ?? "").split(":")) {
    if (dir === "" || (skipDir && path.resolve(dir) === path.resolve(skipDir))) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

export const realDocker = findOnPath("docker", recorderDir);

function parseCalls(text) {
  const calls = [];
  const byPid = new Map();
  for (const line of text.split("\n")) {
    if (line === "") continue;
    const [event, time, pid, ...rest] = line.split("\t");
    if (event === "start") {
      const call = { pid, args: rest, start: Number(time), end: null, status: null };
      calls.push(call);
      byPid.set(pid, call);
    } else if (event === "end" && byPid.has(pid)) {
      const call = byPid.get(pid);
      call.end = Number(time);
      call.status = Number(rest[0]);
    }
  }
  return calls;
}

// Resolves once 127.0.0.1:5001 is served; rejects with what the service wrote
// on stderr when it ends first or says nothing within 10 s.
export async function startService({ origins = [], engine = null, recorder = true, fakeDocker = false } = {}) {
  const binary = nimbrelBinary();
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), "nimbrel-browser-"));
  const dockerConfig = path.join(workDir, "docker-config");
  const dockerLog = path.join(workDir, "docker-calls.log");
  fs.mkdirSync(dockerConfig);
  fs.writeFileSync(dockerLog, "");

  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith("DOCKER_")) delete env[name];
  }
  Object.assign(env, {
    PATH: `${recorder ? recorderDir + ":" : ""}${process.env.PATH ?? "/usr/bin:/bin"}`,
    DOCKER_CONFIG: dockerConfig,
    DOCKER_HOST: engine ? engine.DOCKER_HOST : `unix://${workDir}/no-engine.sock`,
    NIMBREL_DOCKER_LOG: dockerLog,
    NIMBREL_REAL_DOCKER: fakeDocker ? fakeDockerPath : realDocker ?? "/nonexistent/docker",
  });
  if (fakeDocker) {
    env.NIMBREL_FAKE_LOG = path.join(workDir, "fake-calls");
    fs.mkdirSync(env.NIMBREL_FAKE_LOG);
  }

  const args = origins.flatMap((origin) => ["--allow-origin", origin]);
  const child = spawn(binary, args, { cwd: workDir, env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.setEncoding("utf8").on("data", (chunk) => (out += chunk));
  child.stderr.setEncoding("utf8").on("data", (chunk) => (err += chunk));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const listening = new Promise((resolve) => {
    const check = () => (err.includes(" listening on ") ? resolve(true) : undefined);
    child.stderr.on("data", check);
    check();
  });
  const timeout = new Promise((resolve) => setTimeout(() => resolve("timeout"), 10_000).unref());
  const first = await Promise.race([listening, exited, timeout]);
  if (first !== true) {
    child.kill("SIGKILL");
    fs.rmSync(workDir, { recursive: true, force: true });
    throw new Error(`nimbrel did not start (${JSON.stringify(first)}); stderr: ${err}`);
  }

  return {
    dockerConfig,
    stdout: () => out,
    stderr: () => err,
    // stdout split into lines, without line ends.
    consoleLines: () => out.split("\n").filter((line) => line !== ""),
    // Every docker the service started, in start order, with times (seconds).
    dockerCalls: () => parseCalls(fs.readFileSync(dockerLog, "utf8")),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        // Past the 5 s the service itself gives a terminal's docker to end,
        // so that a stop is the service's own, outcome and close included.
        const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(workDir, { recursive: true, force: true });
    },
  };
}

// One request to the service from outside any browser, with exactly the
// given headers: { status, headers, body (text) }.
export function request(method, urlPath, { body = null, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === null ? null : Buffer.from(body);
    const req = http.request(
      `${SERVICE_URL}${urlPath}`,
      {
        method,
        headers: { ...headers, ...(payload ? { "Content-Length": payload.length } : {}) },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      },
    );
    req.on("error", reject);
    req.setTimeout(30_000, () => req.destroy(new Error(`${method} ${urlPath}: no reply within 30 s`)));
    req.end(payload ?? undefined);
  });
}
