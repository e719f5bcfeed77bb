// The console's word splitter against the table of cases the service's
// splitter is tested against (tests/docker_ops/words_test.cpp), so the page
// decides whether a command needs a terminal from the words the service
// will run.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { splitWords, describeCommand } = await import(path.join(repoRoot, "examples/console/words.js"));
const table = JSON.parse(fs.readFileSync(path.join(repoRoot, "tests/support/word_splitting_cases.json"), "utf8"));

test("splits every shared case as the service does, or fails with the service's reason", () => {
  let checked = 0;
  for (const { group, cases } of table.groups) {
    for (const c of cases) {
      const expected = "error" in c ? { error: c.error } : { words: c.words };
      assert.deepEqual(splitWords(c.text), expected, `${group}: ${JSON.stringify(c.text)}`);
      ++checked;
    }
  }
  assert.ok(checked > 40, `the shared cases were read: ${checked}`);
});

test("routes by the service's words: a continued line or a CR still finds -it", () => {
  const cases = [
    ["docker run \\\n -it busybox sh", true],
    ["docker run\r-it busybox sh", true],
    ['docker run "-it\\\n" busybox', true],
    ["docker run busybox echo '-it'", false],
    ["docker run -it busybox sh \\", false],  // the service refuses it: sent as a command to show why
  ];
  for (const [text, interactive] of cases) {
    assert.equal(describeCommand(text).interactive, interactive, JSON.stringify(text));
  }
  assert.equal(describeCommand("   ").empty, true);
});

test("finds the container a command goes into, and the name and image of a run", () => {
  const cases = [
    ["docker exec -it -e A=1 -u root web sh", { container: "web", name: null, image: null }],
    ["docker container exec --interactive --tty db bash", { container: "db", name: null, image: null }],
    ["docker attach --sig-proxy=false job", { container: "job", name: null, image: null }],
    ["docker start -ai old", { container: "old", name: null, image: null }],
    ["docker run -it --rm --name web -p 80:80 busybox sh", { container: null, name: "web", image: "busybox" }],
    ["docker run -it --name=db -v /a:/b busybox", { container: null, name: "db", image: "busybox" }],
    ["docker run -it busybox", { container: null, name: null, image: "busybox" }],
  ];
  for (const [text, expected] of cases) {
    const { container, name, image } = describeCommand(text);
    assert.deepEqual({ container, name, image }, expected, text);
  }
});
