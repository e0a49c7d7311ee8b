import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";

const src = new URL("../../src", import.meta.url).pathname;

async function files(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...(await files(p)));
    else out.push(p);
  }
  return out;
}

// The page shows hub text as text only, and loads nothing from outside
// (the host's CSP would refuse it anyway).
test("the page's sources make no markup from text and fetch nothing remote", async () => {
  for (const f of await files(src)) {
    const text = await readFile(f, "utf8");
    assert.doesNotMatch(text, /innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, f);
    assert.doesNotMatch(text, /https?:\/\/|@import|url\(/, f);
  }
});
