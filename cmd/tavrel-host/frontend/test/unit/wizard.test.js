// The wizard's pure decisions: step payloads, when a step may move on,
// "fetch" lines, component rows and the service step's elapsed time.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  componentsReady,
  errorAsset,
  formatElapsed,
  memoryFacts,
  parseStep,
  permissionsReady,
  readChecks,
  readComponents,
  readFetchLine,
  rowState,
  standingFetchError,
  systemReady,
} from "../../src/wizard/logic.js";

test("wizstep payloads: 0 to 6 as decimal text, nothing else", () => {
  for (const [payload, want] of [["0", 0], ["6", 6], ["3", 3], [3, 3], ["7", null], ["-1", null], ["abc", null],
    ["", null], ["1.5", null], [" 2", null], [null, null], [{ step: 2 }, null], [7, null]]) {
    assert.equal(parseStep(payload), want, JSON.stringify(payload));
  }
});

test("the system check passes a warning only on acceleration; permissions need every check ok", () => {
  const c = (id, state) => ({ id, state });
  assert.equal(systemReady(null), false);
  assert.equal(systemReady([c("os", "ok"), c("accel", "warn")]), true);
  assert.equal(systemReady([c("memory", "warn"), c("accel", "ok")]), false);
  assert.equal(systemReady([c("disk", "fail")]), false);
  assert.equal(systemReady([c("memory", "pending")]), true);
  assert.equal(permissionsReady([]), false);
  assert.equal(permissionsReady([c("sleep", "ok"), c("firewall", "ok")]), true);
  assert.equal(permissionsReady([c("sleep", "warn")]), false);
});

test("check and component replies of the wrong shape read as nothing or are dropped", () => {
  assert.equal(readChecks({ id: "os" }), null);
  assert.deepEqual(readChecks([null, 5, { id: "os", state: "ok", actions: ["fix", 3] }]), [
    { id: "os", state: "ok", reason: "", value: "", number: 0, path: "", actions: ["fix"] },
  ]);
  assert.equal(readComponents("x"), null);
  assert.deepEqual(readComponents([{ asset: "" }, { asset: "a", size: -3, bundled: "yes" }]), [
    { asset: "a", state: "", size: 0, version: "", path: "", bundled: false },
  ]);
});

test("fetch lines: not JSON, finished, progress kept within 0 and total", () => {
  assert.deepEqual(readFetchLine("not json"), { kind: "other" });
  assert.deepEqual(readFetchLine(null), { kind: "other" });
  assert.deepEqual(readFetchLine('{"finished":true,"error":""}'), { kind: "finished" });
  assert.deepEqual(readFetchLine({ asset: "a", done: 5, total: 10 }), { kind: "progress", asset: "a", done: 5, total: 10 });
  assert.deepEqual(readFetchLine({ asset: "a", done: 50, total: 10 }), { kind: "progress", asset: "a", done: 10, total: 10 });
  assert.deepEqual(readFetchLine({ asset: "a", done: -5, total: 10 }), { kind: "progress", asset: "a", done: 0, total: 10 });
  assert.deepEqual(readFetchLine({ asset: "a", done: "5", total: -1 }), { kind: "progress", asset: "a", done: 0, total: 0 });
  assert.deepEqual(readFetchLine({ phase: "verify" }), { kind: "other" });
});

test("component rows and the moving-on condition", () => {
  const missing = { asset: "yolox_s", state: "missing", size: 100 };
  assert.equal(rowState(missing, {}, false, ""), "missing");
  assert.equal(rowState(missing, {}, true, ""), "waiting");
  assert.equal(rowState(missing, { yolox_s: { done: 10, total: 100 } }, true, ""), "running");
  assert.equal(rowState(missing, { yolox_s: { done: 100, total: 100 } }, false, ""), "fetched");
  assert.equal(rowState(missing, {}, false, "yolox_s"), "error");
  assert.equal(rowState({ asset: "ffmpeg", state: "system" }, {}, true, ""), "system");
  const ffmpegMissing = [{ asset: "a", state: "fetched" }, { asset: "ffmpeg", state: "missing" }];
  assert.equal(componentsReady(ffmpegMissing, false, null), true);
  assert.equal(componentsReady(ffmpegMissing, true, null), false);
  assert.equal(componentsReady([missing], false, null), false);
  assert.equal(componentsReady(null, false, null), false);
  assert.equal(componentsReady(ffmpegMissing, false, { code: "paused" }), false);
  // A pause counts only while something is still missing.
  const paused = { code: "paused", text: "paused: the download was paused", asset: "" };
  assert.equal(standingFetchError(paused, ffmpegMissing), null);
  assert.equal(standingFetchError(paused, [missing]), paused);
  assert.equal(standingFetchError(paused, null), paused);
  const failed = { code: "bad_hash", text: "bad_hash: a: SHA-256", asset: "a" };
  assert.equal(standingFetchError(failed, ffmpegMissing), failed);
});

test("the asset an error names, except for no_space and the network's failures", () => {
  const list = [{ asset: "yolox_s" }, { asset: "arcface" }];
  assert.equal(errorAsset("bad_hash", "bad_hash: arcface: SHA-256 mismatch", list), "arcface");
  assert.equal(errorAsset("no_space", "no_space: arcface: disk full", list), "");
  for (const code of ["offline", "server_refused", "server_reset", "server_timeout"]) {
    assert.equal(errorAsset(code, `${code}: yolox_s: GET https://h/y.onnx: Couldn't connect to server`, list), "", code);
  }
  assert.equal(errorAsset("fetch_failed", "fetch_failed: signal: killed", list), "");
});

test("elapsed time and memory facts", () => {
  assert.equal(formatElapsed(3000), "0:03");
  assert.equal(formatElapsed(65_400), "1:05");
  assert.equal(formatElapsed(-5), "0:00");
  assert.deepEqual(memoryFacts(16 * 2 ** 30), { gb: 16, cameras: 8 });
  assert.deepEqual(memoryFacts(3 * 2 ** 30), { gb: 3, cameras: 1 });
  assert.deepEqual(memoryFacts("x"), { gb: 0, cameras: 1 });
});
