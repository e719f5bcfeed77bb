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
