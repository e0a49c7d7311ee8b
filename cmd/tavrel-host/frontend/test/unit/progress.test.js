import { test } from "node:test";
import assert from "node:assert/strict";
import { makeT } from "../../src/texts/dict.js";
import { assetProgress, formatLeft, overall, spaceToFree } from "../../src/progress.js";

test("an asset's speed is measured from its first line, only after 0.5 s", () => {
  let p = assetProgress(undefined, 100, 1000, 10_000);
  assert.equal(p.speed, 0);
  p = assetProgress(p, 200, 1000, 10_400);
  assert.equal(p.speed, 0);
  p = assetProgress(p, 500, 1000, 12_000);
  assert.equal(p.speed, 250);
  assert.equal(p.first, 10_000);
  assert.equal(p.latest, 12_000);
});

test("overall progress, file number and time left leave ffmpeg out", () => {
  const comps = [
    { asset: "ffmpeg", state: "missing", size: 0 },
    { asset: "onnxruntime", state: "fetched", size: 100 },
    { asset: "detector", state: "missing", size: 1000 },
    { asset: "face", state: "missing", size: 900 },
  ];
  const progress = {
    detector: { done: 400, total: 1000, speed: 20 },
    face: { done: 900, total: 900, speed: 50 },
  };
  const o = overall(comps, progress);
  assert.equal(o.total, 2000);
  assert.equal(o.done, 100 + 400 + 900);
  assert.equal(o.count, 3);
  assert.equal(o.fileNumber, 3);
  // (2000 − 1400) ÷ the highest current speed (the finished one's no longer counts).
  assert.equal(o.left, 30);
  const done = overall(comps.map((c) => ({ ...c, state: "fetched" })), {});
  assert.equal(done.fileNumber, 3);
  assert.equal(overall(comps, {}).left, null);
});

test("time left: seconds under 90 s, else minutes rounded up", () => {
  const t = makeT("en", "linux");
  assert.equal(formatLeft(0.2, t), "1 second");
  assert.equal(formatLeft(42, t), "42 seconds");
  assert.equal(formatLeft(89.5, t), "90 seconds");
  assert.equal(formatLeft(90, t), "2 minutes");
  assert.equal(formatLeft(601, t), "11 minutes");
});

test("no_space asks to free 1.2 × what is missing", () => {
  const comps = [
    { asset: "ffmpeg", state: "missing", size: 0 },
    { asset: "a", state: "missing", size: 1.5e9 },
    { asset: "b", state: "missing", size: 0.5e9 },
    { asset: "c", state: "fetched", size: 9e9 },
  ];
  assert.equal(spaceToFree(comps), 2.4e9);
});
