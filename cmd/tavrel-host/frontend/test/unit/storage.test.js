import { test } from "node:test";
import assert from "node:assert/strict";
import { readOverview } from "../../src/overview.js";
import { PICKERS, isCurrent, meter } from "../../src/storage.js";

const storage = (s) => readOverview({ running: true, storage: s }).storage;

test("the meter: event clips less the pinned ones, not below 0; the whole is used + free", () => {
  assert.deepEqual(
    meter(storage({ ring_used_bytes: 50, events_used_bytes: 30, pinned_used_bytes: 10, free_bytes: 100 })),
    { loop: 50, events: 20, pinned: 10, used: 80, free: 100, whole: 180 },
  );
  assert.equal(meter(storage({ events_used_bytes: 5, pinned_used_bytes: 10 })).events, 0);
});

test("300 GB over 3 cameras is 100 GB per camera; 50 GB sends 150,000,000,000", () => {
  const s = storage({ ring_bytes: 300e9, per_camera: [{ did: "a" }, { did: "b" }, { did: "c" }] });
  const quota = PICKERS.quota;
  assert.equal(quota.current(s), 100e9);
  assert.deepEqual(
    quota.choices.filter((c) => isCurrent(c, quota.current(s))),
    [100e9],
  );
  assert.deepEqual(quota.send(s, 50e9), { ring_bytes: 150_000_000_000 });
  // No cameras count as one.
  const none = storage({ ring_bytes: 20e9 });
  assert.equal(quota.current(none), 20e9);
  assert.deepEqual(quota.send(none, 10e9), { ring_bytes: 10e9 });
});

test("a choice is current within 1 % or within 1", () => {
  assert.ok(isCurrent(100e9, 100.9e9));
  assert.ok(!isCurrent(100e9, 101.1e9));
  assert.ok(isCurrent(7, 8));
  assert.ok(!isCurrent(7, 9));
  assert.ok(!isCurrent(7, NaN));
  const s = storage({ retention_days: 14, event_retention_days: 30, pinned_bytes_limit: 20e9 });
  assert.deepEqual(PICKERS.keep.send(s, 30), { retention_days: 30 });
  assert.deepEqual(PICKERS.keepClips.send(s, 365), { event_retention_days: 365 });
  assert.deepEqual(PICKERS.pinned.send(s, 5e9), { pinned_bytes_limit: 5e9 });
  assert.deepEqual(PICKERS.keep.choices.filter((c) => isCurrent(c, PICKERS.keep.current(s))), [14]);
});
