// Download progress of the components: per-asset speed, the overall bar,
// file number and time left, and the space a "no_space" failure asks for.

// A progress line for one asset: `done`, `total`; the speed is measured from
// the asset's first line, only after more than 0.5 s.
export function assetProgress(prev, done, total, nowMs) {
  const first = prev ? prev.first : nowMs;
  const secs = (nowMs - first) / 1000;
  const speed = secs > 0.5 ? done / secs : prev ? prev.speed : 0;
  return { done, total, first, latest: nowMs, speed };
}

const counted = (components) => components.filter((c) => c.asset !== "ffmpeg");

function complete(c, p) {
  return c.state !== "missing" || (p !== undefined && p.total > 0 && p.done >= p.total);
}

// Over the components other than ffmpeg: bytes done and in all, the number
// of the file under way (finished + 1, at most the count) and seconds left
// at the highest current speed (null without one).
export function overall(components, progress) {
  const list = counted(components);
  let done = 0;
  let total = 0;
  let finished = 0;
  let speed = 0;
  for (const c of list) {
    const p = progress[c.asset];
    total += c.size;
    if (complete(c, p)) {
      done += c.size;
      finished += 1;
    } else if (p) {
      done += Math.min(p.done, c.size);
      speed = Math.max(speed, p.speed);
    }
  }
  const fileNumber = Math.min(finished + 1, list.length);
  const left = speed > 0 ? Math.ceil((total - done) / speed) : null;
  return { done, total, fileNumber, count: list.length, left };
}

// Under 90 s in seconds (at least 1), else whole minutes rounded up.
export function formatLeft(seconds, t) {
  if (seconds < 90) {
    const n = Math.max(1, Math.ceil(seconds));
    return t(n === 1 ? "comp.second" : "comp.seconds", { n });
  }
  const n = Math.ceil(seconds / 60);
  return t("comp.minutes", { n });
}

// What "no_space" asks to free: 1.2 × the size of what is still missing.
export function spaceToFree(components) {
  return 1.2 * counted(components).reduce((sum, c) => sum + (c.state === "missing" ? c.size : 0), 0);
}
