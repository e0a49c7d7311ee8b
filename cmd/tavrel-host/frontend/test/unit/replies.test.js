import { test } from "node:test";
import assert from "node:assert/strict";
import { makeT } from "../../src/texts/dict.js";
import { NOT_RUNNING, readJournal, readOverview, readPairing } from "../../src/overview.js";
import { actionText, eventText, recentEvents } from "../../src/logs.js";
import { readAudio, testFailure, testResult } from "../../src/sound.js";
import { qrLayout } from "../../src/qr.js";

const t = makeT("en", "linux");

test("overview replies with missing keys, nulls and wrong types read as empty values", () => {
  for (const bad of [null, 7, "x", [], { running: "yes" }, { running: true, status: null, cameras: { items: null } }]) {
    const o = readOverview(bad);
    assert.equal(typeof o.running, "boolean");
    assert.deepEqual(o.cameras, []);
    assert.equal(o.status.name, "");
  }
  const o = readOverview({
    running: true,
    status: { name: 42, uptime: "1", cameras: { online: null }, owner: { name: ["x"] }, xiaomi: { user_id: 12345678 } },
    cameras: { items: [null, 3, { did: "a", name: { x: 1 }, online: "true" }] },
    grants: { items: [{ devices: null }] },
    events: { items: "none" },
    storage: { per_camera: [null], free_bytes: "9", system_events: [{ kind: 3 }] },
  });
  assert.equal(o.status.name, "");
  assert.equal(o.status.uptime, 0);
  assert.equal(o.status.owner_name, "");
  assert.equal(o.status.xiaomi_user_id, "12345678");
  assert.deepEqual(o.cameras[2], { did: "a", name: "", enabled: false, online: false, region: "" });
  assert.deepEqual(o.grants[0].devices, []);
  assert.equal(o.events, null);
  assert.equal(o.storage.free_bytes, 0);
  assert.equal(o.storage.system_events[0].kind, "");
  assert.equal(NOT_RUNNING.running, false);
  assert.deepEqual(readJournal(null), []);
  assert.deepEqual(readPairing({ code: 5, qr: ["01", 3] }), { paired: false, code: "", qr: ["01"], address: "" });
});

test("recent events: the first 8, the storage's events with camera names when the list is absent", () => {
  const many = Array.from({ length: 20 }, (_, i) => ({ kind: "camera.online", did: "d" + i }));
  assert.equal(recentEvents(readOverview({ events: { items: many } })).length, 8);
  const o = readOverview({
    cameras: { items: [{ did: "d1", name: "Porch" }] },
    storage: { system_events: [{ kind: "camera.offline", did: "d1" }, { kind: "camera.offline", did: "d9" }] },
  });
  const [a, b] = recentEvents(o);
  assert.equal(eventText(a, t, "en").what, "Porch camera disconnected");
  assert.equal(eventText(b, t, "en").what, "d9 camera disconnected");
  assert.deepEqual(eventText({ kind: "storage.ring_pruned", detail: "2500000000", camera: "Hall" }, t, "en"), {
    what: "Removed 2.5 GB of old video",
    sub: "Loop recording · Hall",
  });
  const vi = makeT("vi", "linux");
  assert.equal(eventText({ kind: "storage.ring_pruned", detail: "1500000000" }, vi, "vi").what, "Đã xóa 1,5 GB video cũ");
  assert.equal(eventText({ kind: "storage.ring_pruned.sub" }, t, "en").what, "storage.ring_pruned.sub");
  assert.equal(eventText({ kind: "something.new" }, t, "en").what, "something.new");
});

test("admin-log texts by action, resets by level, others as they are", () => {
  assert.equal(actionText({ action: "grant.block" }, t), "Device blocked");
  assert.equal(actionText({ action: "reset", level: "factory" }, t), "Factory reset");
  assert.equal(actionText({ action: "reset", level: "moon" }, t), "reset");
  assert.equal(actionText({ action: "camera.offline" }, t), "camera.offline");
});

test("sound test results", () => {
  assert.equal(testResult({ ok: true, duration_ms: 2600 }, t), "Played (3 s). Did you hear it?");
  assert.equal(testResult({ ok: true, duration_ms: 100 }, t), "Played (1 s). Did you hear it?");
  assert.equal(testResult({ ok: false, error: "rate_limited" }, t), "Too many tests. Try again in 5 s.");
  assert.equal(testResult({ ok: false, error: "rate_limited", retry_after: 0 }, t), "Too many tests. Try again in 1 s.");
  assert.equal(testResult({ ok: false, error: "sound_busy" }, t), t("sound.busy"));
  assert.equal(testFailure("sound_unavailable: no output", t), t("sound.unavailable"));
  assert.equal(testFailure("timeout: hub slow", t), t("sound.timeout"));
  assert.equal(testFailure("sound_busy: another sound", t), t("sound.busy"));
  assert.equal(testFailure("http_500: boom", t), "Could not play: boom");
  const a = readAudio({ available: true, volume: 250, outputs: [{ id: 3 }, { id: "x", name: "Desk", default: true }], voices: { vi: false } });
  assert.equal(a.volume, 100);
  assert.deepEqual(a.outputs, [{ id: "x", name: "Desk", default: true }]);
  assert.deepEqual(a.voices, { en: true, vi: false });
  assert.equal(a.output, null);
});

test("the QR plan: nothing under 21 rows or for ragged rows; finders apart", () => {
  assert.equal(qrLayout(Array(20).fill("1".repeat(20))), null);
  assert.equal(qrLayout([...Array(20).fill("1".repeat(21)), "1"]), null);
  const full = qrLayout(Array(21).fill("1".repeat(21)));
  assert.deepEqual(full.finders, [[0, 0], [14, 0], [0, 14]]);
  assert.equal(full.modules.length, 21 * 21 - 3 * 49);
});
