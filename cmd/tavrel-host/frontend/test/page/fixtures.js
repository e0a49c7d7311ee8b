// Scripted host answers for the page tests.

export const INFO = { data_dir: "/home/ann/.local/share/tavrel", os: "linux", lang: "en", service_control: true };

// A 21-row QR whose modules are all dark.
const QR = Array(21).fill("1".repeat(21));

export function hubOverview(over = {}) {
  return {
    running: true,
    status: {
      name: "Casa",
      version: "1.4.0",
      uptime: 3 * 86400 + 60,
      worker_id: "w1",
      cameras: { online: 2, enabled: 3 },
      recording: { paused: false },
      owner: { name: "Ann", paired_at: 1_700_000_000 },
      xiaomi: { logged_in: true, user_id: "12345678" },
      ...over.status,
    },
    cameras: {
      items: [
        { did: "c1", name: "Porch", enabled: true, online: true },
        { did: "c2", name: "Hall", enabled: true, online: false },
        { did: "c3", name: "Yard", enabled: true, online: true },
      ],
    },
    storage: {
      ring_used_bytes: 120e9,
      events_used_bytes: 30e9,
      pinned_used_bytes: 3e9,
      free_bytes: 200e9,
      estimated_ring_days: 12.4,
      pinned_near_limit: false,
      ring_bytes: 300e9,
      retention_days: 14,
      event_retention_days: 30,
      pinned_bytes_limit: 10e9,
      per_camera: [
        { did: "c1", mode: "continuous" },
        { did: "c2", mode: "events" },
        { did: "c3", mode: "off" },
      ],
      system_events: [],
    },
    cloud: { linked: true, online: true, account_id: "acct_9", announce: true },
    grants: {
      items: [
        { grant_id: "g1", blocked: false, role: "admin", account_id: "acc_a", devices: [{ name: "Bo's iPad" }] },
        { grant_id: "g2", blocked: true, role: "viewer", account_id: "acc_b", devices: [] },
      ],
    },
    events: { items: [{ kind: "camera.offline", at_ms: Date.UTC(2024, 0, 2, 9, 5), did: "c2", camera: "Hall" }] },
    update: { available: false, latest: "1.4.0" },
    owner: {
      account_id: "",
      account_email: "",
      items: [
        { id: "d1", name: "Ann's iPhone", paired: true, added_ms: 1_700_000_000_000 },
        { id: "d2", name: "Ann's iPad", paired: false, added_ms: 1_710_000_000_000 },
      ],
    },
    ...over.top,
  };
}

export function noOwner(o = hubOverview()) {
  return { ...o, status: { ...o.status, owner: { name: "" } }, owner: { account_id: "", account_email: "", items: [] } };
}

export const PAIRING = { paired: false, code: "482913", qr: QR, address: "192.168.1.20", lan: true };

export const AUDIO = {
  available: true,
  output: null,
  output_connected: true,
  outputs: [
    { id: "sys", name: "Built-in Audio", default: true },
    { id: "bt1", name: "Kitchen Speaker", default: false },
  ],
  volume: 60,
  lang: "en",
  voices: { en: true, vi: false },
  tones: ["chime", "siren"],
};

// The answers of a host whose hub runs, unless given others.
export function hub(over = {}) {
  return {
    Info: { value: INFO },
    SetupInfo: { value: { needed: false } },
    Overview: { value: hubOverview() },
    Journal: { value: [] },
    StartAtLogin: { value: true },
    Pairing: { value: PAIRING },
    Audio: { value: AUDIO },
    ...over,
  };
}

// The answers of a host without a hub.
export function noHub(over = {}) {
  return hub({
    Overview: { value: { running: false } },
    Journal: { error: "not_running: the worker is not running" },
    Pairing: { error: "not_running: the worker is not running" },
    Audio: { error: "not_running: the worker is not running" },
    StartAtLogin: { value: false },
    ...over,
  });
}
