// The texts of recent events and admin-log entries.
import { formatBytes } from "./format.js";

// The first 8 events: the overview's, else the storage's system events with
// camera names looked up.
export function recentEvents(ov) {
  if (ov.events) return ov.events.slice(0, 8);
  const events = ov.storage && ov.storage.system_events ? ov.storage.system_events : [];
  const names = new Map(ov.cameras.map((c) => [c.did, c.name]));
  return events.slice(0, 8).map((e) => ({ ...e, camera: e.camera || names.get(e.did) || "" }));
}

const EVENTS = new Set([
  "pairing.done",
  "owner.changed",
  "camera.offline",
  "camera.online",
  "share.granted",
  "share.revoked",
  "share.blocked",
  "share.unblocked",
  "recording.paused",
  "recording.resumed",
  "storage.ring_pruned",
  "storage.low",
  "storage.pruned_early",
  "clock.adjusted",
]);

// { what, sub } for one event.
export function eventText(e, t, lang) {
  const key = "logs.kind." + e.kind;
  const camera = e.camera || e.did;
  if (e.kind === "storage.ring_pruned") {
    const bytes = Number(e.detail);
    return { what: t(key, { size: formatBytes(Number.isFinite(bytes) ? bytes : 0, lang) }), sub: t(key + ".sub", { camera }) };
  }
  return { what: EVENTS.has(e.kind) ? t(key, { camera }) : e.kind, sub: "" };
}

const ACTIONS = new Set([
  "recordings.delete",
  "grant",
  "revoke",
  "grant.block",
  "grant.unblock",
  "recording.pause",
  "recording.resume",
  "data.move",
  "owner.changed",
  "owner.transfer_code",
  "owner.device_added",
  "owner.device_removed",
]);
const RESET_LEVELS = new Set(["owner", "accounts", "video", "recognition", "factory"]);

export function actionText(entry, t) {
  if (entry.action === "reset" && RESET_LEVELS.has(entry.level)) return t(`reset.${entry.level}.title`);
  return ACTIONS.has(entry.action) ? t("logs.kind." + entry.action) : entry.action;
}
