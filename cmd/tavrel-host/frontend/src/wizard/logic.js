// The wizard's decisions, kept pure for node --test: which step a "wizstep"
// payload names, when a step may move on, how a "fetch" line and a
// component's row read, and the service step's elapsed time.

export const STEPS = ["language", "system", "components", "service", "permissions", "pair", "done"];

const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// The index a "wizstep" payload names (decimal text "0" to "6"), or null.
export function parseStep(payload) {
  const text = typeof payload === "number" ? String(payload) : payload;
  if (typeof text !== "string" || !/^[0-6]$/.test(text)) return null;
  return Number(text);
}

// A list reply of checks (SystemCheck, Permissions) with every field typed.
export function readChecks(reply) {
  if (!Array.isArray(reply)) return null;
  return reply.filter(isObj).map((c) => ({
    id: str(c.id),
    state: str(c.state),
    reason: str(c.reason),
    value: str(c.value),
    number: num(c.number),
    path: str(c.path),
    actions: Array.isArray(c.actions) ? c.actions.filter((a) => typeof a === "string") : [],
  }));
}

// The system check lets the wizard on: loaded, nothing failed, and a
// warning only on recognition acceleration.
export function systemReady(checks) {
  return Array.isArray(checks) && checks.every((c) => c.state !== "fail" && (c.state !== "warn" || c.id === "accel"));
}

export function permissionsReady(checks) {
  return Array.isArray(checks) && checks.length > 0 && checks.every((c) => c.state === "ok");
}

export function readComponents(reply) {
  if (!Array.isArray(reply)) return null;
  return reply
    .filter((c) => isObj(c) && typeof c.asset === "string" && c.asset !== "")
    .map((c) => ({
      asset: c.asset,
      state: str(c.state),
      size: Math.max(0, num(c.size)),
      version: str(c.version),
      path: str(c.path),
      bundled: c.bundled === true,
    }));
}

// Missing components other than ffmpeg (which the worker can do without).
export const missingOthers = (components) =>
  (components ?? []).filter((c) => c.asset !== "ffmpeg" && c.state === "missing");

// The download error the step still shows: a pause stops counting once
// nothing is missing any more.
export function standingFetchError(error, components) {
  if (error && error.code === "paused" && components && missingOthers(components).length === 0) return null;
  return error;
}

export function componentsReady(components, downloading, error) {
  return Array.isArray(components) && !downloading && !error && missingOthers(components).length === 0;
}

// One "fetch" event: {finished: true} ends the download, an asset line
// carries progress (done kept within 0 and total), anything else only says
// a download runs.
export function readFetchLine(payload) {
  let line = payload;
  if (typeof line === "string") {
    try {
      line = JSON.parse(line);
    } catch {
      return { kind: "other" };
    }
  }
  if (!isObj(line)) return { kind: "other" };
  if (line.finished === true) return { kind: "finished" };
  if (typeof line.asset === "string" && line.asset !== "") {
    const total = Math.max(0, num(line.total));
    const done = Math.min(Math.max(0, num(line.done)), total);
    return { kind: "progress", asset: line.asset, done, total };
  }
  return { kind: "other" };
}

// Download failures of the network, each with its text: none of them is one
// file's fault.
export const NETWORK_TEXTS = {
  offline: "comp.offline",
  server_refused: "comp.refused",
  server_reset: "comp.reset",
  server_timeout: "comp.timeout",
};

// The asset a download error names: the first component whose name and ": "
// occur in the text; none for "no_space" and the network's failures.
export function errorAsset(code, text, components) {
  if (code === "no_space" || NETWORK_TEXTS[code]) return "";
  const hit = (components ?? []).find((c) => text.includes(c.asset + ": "));
  return hit ? hit.asset : "";
}

// A component's row: "error", "fetched", "running", "waiting", "missing" or
// the state reported ("fetched", "system").
export function rowState(c, progress, downloading, errorAssetName) {
  if (errorAssetName && c.asset === errorAssetName) return "error";
  if (c.state !== "missing") return c.state;
  const p = progress[c.asset];
  if (p && p.total > 0 && p.done >= p.total) return "fetched";
  if (p && downloading) return "running";
  if (downloading) return "waiting";
  return "missing";
}

// Minutes, a colon and two-digit seconds.
export function formatElapsed(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// GiB of memory, rounded, and the cameras it is good for (half of it, at
// least 1).
export function memoryFacts(bytes) {
  const gib = num(bytes) / 2 ** 30;
  return { gb: Math.round(gib), cameras: Math.max(1, Math.floor(gib / 2)) };
}
