// The hub's replies as the page reads them: every field checked for its
// type, so that missing keys, nulls and wrong types read as empty values
// and never reach a component.

const obj = (v) => (v !== null && typeof v === "object" && !Array.isArray(v) ? v : {});
const list = (v) => (Array.isArray(v) ? v.map(obj) : []);
const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const bool = (v) => v === true;
const maybe = (v, read) => (v !== null && typeof v === "object" && !Array.isArray(v) ? read(v) : null);

const event = (e) => ({
  kind: str(e.kind),
  at_ms: num(e.at_ms),
  did: str(e.did),
  camera: str(e.camera),
  detail: typeof e.detail === "number" ? String(e.detail) : str(e.detail),
});

function storage(s) {
  return {
    ring_used_bytes: num(s.ring_used_bytes),
    events_used_bytes: num(s.events_used_bytes),
    pinned_used_bytes: num(s.pinned_used_bytes),
    free_bytes: num(s.free_bytes),
    estimated_ring_days: typeof s.estimated_ring_days === "number" ? num(s.estimated_ring_days) : null,
    pinned_near_limit: bool(s.pinned_near_limit),
    ring_bytes: num(s.ring_bytes),
    retention_days: num(s.retention_days),
    event_retention_days: num(s.event_retention_days),
    pinned_bytes_limit: num(s.pinned_bytes_limit),
    per_camera: list(s.per_camera).map((c) => ({ did: str(c.did), mode: str(c.mode) })),
    system_events: Array.isArray(s.system_events) ? list(s.system_events).map(event) : null,
  };
}

export function readOverview(reply) {
  const o = obj(reply);
  const s = obj(o.status);
  const cams = obj(s.cameras);
  const owner = obj(s.owner);
  const xiaomi = obj(s.xiaomi);
  return {
    running: bool(o.running),
    status: {
      name: str(s.name),
      version: str(s.version),
      uptime: num(s.uptime),
      worker_id: str(s.worker_id),
      online: num(cams.online),
      enabled: num(cams.enabled),
      paused: bool(obj(s.recording).paused),
      owner_name: str(owner.name),
      paired_at: owner.paired_at,
      xiaomi_logged_in: bool(xiaomi.logged_in),
      xiaomi_user_id: typeof xiaomi.user_id === "number" ? String(xiaomi.user_id) : str(xiaomi.user_id),
    },
    cameras: list(obj(o.cameras).items).map((c) => ({
      did: str(c.did),
      name: str(c.name),
      enabled: bool(c.enabled),
      online: bool(c.online),
      region: str(c.region),
    })),
    storage: maybe(o.storage, storage),
    cloud: maybe(o.cloud, (c) => ({
      linked: bool(c.linked),
      online: bool(c.online),
      account_id: str(c.account_id),
      announce: c.announce !== false,
    })),
    grants: list(obj(o.grants).items).map((g) => ({
      grant_id: str(g.grant_id),
      blocked: bool(g.blocked),
      role: str(g.role),
      account_id: str(g.account_id),
      devices: list(g.devices).map((d) => ({ name: str(d.name) })),
    })),
    events: Array.isArray(obj(o.events).items) ? list(o.events.items).map(event) : null,
    update: maybe(o.update, (u) => ({ available: bool(u.available), latest: str(u.latest) })),
    owner: maybe(o.owner, (w) => ({
      account_id: str(w.account_id),
      account_email: str(w.account_email),
      items: list(w.items).map((d) => ({
        id: str(d.id),
        name: str(d.name),
        paired: bool(d.paired),
        added_ms: num(d.added_ms),
      })),
    })),
  };
}

export const NOT_RUNNING = readOverview({ running: false });

export function readJournal(reply) {
  return list(reply).map((e) => ({
    at_ms: num(e.at_ms),
    action: str(e.action),
    level: str(e.level),
    os_user: str(e.os_user),
  }));
}

// The pairing reply: a code and QR rows of "0"/"1" text, or nothing.
export function readPairing(reply) {
  const p = obj(reply);
  return {
    paired: bool(p.paired),
    code: str(p.code),
    qr: Array.isArray(p.qr) ? p.qr.filter((r) => typeof r === "string") : [],
    address: str(p.address),
  };
}

// Info's reply; a failed call reads as empty values.
export function readInfo(reply) {
  const i = obj(reply);
  return { data_dir: str(i.data_dir), os: str(i.os), lang: str(i.lang), service_control: bool(i.service_control) };
}

// SetupInfo's reply; a failed call reads as not needed.
export function readSetupInfo(reply) {
  const s = obj(reply);
  return { ...s, needed: bool(s.needed), tour: bool(s.tour) };
}
