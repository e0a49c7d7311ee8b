import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { texts, makeT, pickLang, fill } from "../../src/texts/dict.js";

const FAMILIES = {
  app: 1, sidebar: 2, nav: 8, common: 5, banner: 1, setup: 13, status: 23, time: 6, storage: 26, account: 14,
  region: 6, sound: 43, owner: 28, reset: 14, sheet: 44, xfer: 20, logs: 34, wiz: 18, lang: 6, loc: 5, sys: 22,
  comp: 53, perm: 53, svc: 23, pair: 8, done: 14,
};
// The Linux texts added beside the shared keys: the folder button, the
// background service's title, the system requirement and the "Fix" footer.
const LINUX = ["storage.show.linux", "perm.background.linux", "sys.os.linux", "perm.footer.linux"];

const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

test("every key has both languages, the same placeholders and text", () => {
  for (const [key, entry] of Object.entries(texts)) {
    assert.ok(Array.isArray(entry) && entry.length === 2, key);
    const [en, vi] = entry;
    assert.ok(typeof en === "string" && en.trim() !== "", `${key} en`);
    assert.ok(typeof vi === "string" && vi.trim() !== "", `${key} vi`);
    assert.deepEqual(placeholders(vi), placeholders(en), key);
    assert.doesNotMatch(en + vi, /[<>]/, `${key} holds markup`);
  }
});

test("the families hold their counts, 490 keys beside the Linux ones", () => {
  const counts = {};
  for (const key of Object.keys(texts)) {
    if (key.endsWith(".linux")) continue;
    const family = key.split(".")[0];
    counts[family] = (counts[family] ?? 0) + 1;
  }
  assert.deepEqual(counts, FAMILIES);
  assert.equal(Object.values(counts).reduce((a, b) => a + b), 490);
  assert.deepEqual(Object.keys(texts).filter((k) => k.endsWith(".linux")).sort(), [...LINUX].sort());
  // Each stands beside a shared or a Windows text of the same role.
  for (const k of LINUX) {
    const base = k.slice(0, -".linux".length);
    assert.ok(texts[base] || texts[base + ".win"], `${k} stands alone`);
  }
  assert.equal(Object.keys(texts).length, 494);
});

test("lookup: platform suffixes, placeholders and missing keys", () => {
  const linux = makeT("en", "linux");
  const windows = makeT("en", "windows");
  const vi = makeT("vi", "linux");
  assert.equal(linux("perm.background"), "systemd service");
  assert.equal(windows("perm.background"), "Windows service");
  assert.equal(linux("storage.show"), "Show in Files");
  assert.equal(windows("storage.show"), "Show in Explorer");
  // Linux never picks a Windows text, even where no Linux one exists.
  assert.equal(linux("comp.name.onnxruntime", { version: "1.2" }), "ONNX Runtime 1.2");
  assert.equal(windows("comp.name.onnxruntime", { version: "1.2" }), "ONNX Runtime 1.2 · DirectML");
  assert.equal(vi("storage.moved", { path: "/x" }), "Đã chuyển đến /x");
  assert.equal(linux("no.such.key"), "no.such.key");
  assert.equal(linux.has("no.such.key"), false);
  assert.equal(linux.has("sys.os.linux"), true);
  // Every occurrence is filled; a missing argument stays visible.
  assert.equal(fill("{a}-{a}-{b}", { a: 1 }), "1-1-{b}");
  // Arguments are text: no second pass over what they bring in.
  assert.equal(fill("{a}", { a: "{b}" }), "{b}");
});

test("the language: the first non-empty candidate, Vietnamese when it starts with vi", () => {
  assert.equal(pickLang("", "VI-vn", "en"), "vi");
  assert.equal(pickLang(null, "", "vi"), "vi");
  assert.equal(pickLang("en", "vi"), "en");
  assert.equal(pickLang("fr"), "en");
  assert.equal(pickLang(), "en");
  assert.equal(pickLang(undefined, "video"), "vi");
});

// The console's catalogue, as its source names it: the wizard lists these
// ids, and each one has a name in both languages (a missing key shows the
// bare id).
test("every catalogue entry has a component name", async () => {
  const source = await readFile(new URL("../../../../../src/vision/models/catalog.cpp", import.meta.url), "utf8");
  const ids = [...source.matchAll(/\(\s*"([a-z0-9_]+)",\s*"[^"]+\.onnx"/g)].map((m) => m[1]);
  assert.ok(ids.length >= 10, `catalogue ids: ${ids}`);
  ids.push("onnxruntime", "ffmpeg");
  for (const lang of ["en", "vi"]) {
    const t = makeT(lang, "linux");
    for (const id of ids) {
      assert.ok(t.has("comp.name." + id), `comp.name.${id}`);
      assert.notEqual(t("comp.name." + id, { version: "1" }), "comp.name." + id);
    }
  }
  // No name stands for an id the catalogue does not have.
  const named = Object.keys(texts).filter((k) => k.startsWith("comp.name.")).map((k) => k.split(".")[2]);
  assert.deepEqual(named.filter((id) => !ids.includes(id)), []);
});
