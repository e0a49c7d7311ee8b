// The storage meter and the limit picker's maths, from the overview's
// storage object (already read by overview.js).

export const GB = 1e9;

export function meter(s) {
  const loop = s.ring_used_bytes;
  const pinned = s.pinned_used_bytes;
  const events = Math.max(0, s.events_used_bytes - pinned);
  const used = loop + events + pinned;
  const free = s.free_bytes;
  return { loop, events, pinned, used, free, whole: used + free };
}

export function cameraCount(s) {
  return Math.max(1, s.per_camera.length);
}

// The picker's rows: the choices, the current value and what a choice sends.
export const PICKERS = {
  quota: {
    label: "storage.quota",
    choices: [10, 20, 50, 100, 200].map((n) => n * GB),
    current: (s) => s.ring_bytes / cameraCount(s),
    send: (s, v) => ({ ring_bytes: v * cameraCount(s) }),
    unit: "bytes",
  },
  keep: {
    label: "storage.keep",
    choices: [1, 3, 7, 14, 30, 60, 90],
    current: (s) => s.retention_days,
    send: (_, v) => ({ retention_days: v }),
    unit: "days",
  },
  keepClips: {
    label: "storage.keepClips",
    choices: [7, 14, 30, 60, 90, 180, 365],
    current: (s) => s.event_retention_days,
    send: (_, v) => ({ event_retention_days: v }),
    unit: "days",
  },
  pinned: {
    label: "storage.pinnedClips",
    choices: [5, 10, 20, 50, 100].map((n) => n * GB),
    current: (s) => s.pinned_bytes_limit,
    send: (_, v) => ({ pinned_bytes_limit: v }),
    unit: "bytes",
  },
};

// A choice is the current one when within 1 % of it, or within 1.
export function isCurrent(choice, current) {
  if (!Number.isFinite(current)) return false;
  const diff = Math.abs(choice - current);
  return diff <= 1 || diff <= Math.abs(current) * 0.01;
}
