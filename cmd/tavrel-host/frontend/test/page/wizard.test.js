// The setup wizard on the built page with a stub Host and a fake clock: when
// each step moves on by itself, the download, the service start, the
// permission fixes, pairing, tour mode, and hub text that stays text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startBrowser } from "./harness.js";

let b;
before(async () => {
  b = await startBrowser();
});
after(() => b.close());

const check = (id, state, extra = {}) => ({ id, state, ...extra });
const OK_SYSTEM = [
  check("os", "ok", { value: "Debian GNU/Linux 12" }),
  check("cpu", "ok", { value: "Intel N100", number: 4 }),
  check("memory", "ok", { number: 16 * 2 ** 30 }),
  check("disk", "ok", { number: 200e9, value: "/home/lan/.local/share/tavrel" }),
  check("accel", "ok", { reason: "cpu_only" }),
];
const OK_PERMS = ["background", "autostart", "firewall", "sleep"].map((id) => check(id, "ok", { reason: "service" }));
const FETCHED = [
  { asset: "yolox_s", state: "fetched", size: 900e6 },
  { asset: "ffmpeg", state: "system", size: 0, path: "/usr/bin/ffmpeg" },
];
const STATUS = { name: "Mini", version: "1.4.2", uptime: 30, worker_id: "w1", owner: { name: "" }, cameras: { enabled: 0 } };

function answers(extra = {}) {
  return {
    Info: { value: { data_dir: "/home/lan/.local/share/tavrel", os: "linux", lang: "en", service_control: true } },
    SetupInfo: { value: { needed: true, os: "linux", lang: "en", tour: false } },
    AppLocation: { value: { in_applications: true } },
    SetLanguage: { value: null },
    SystemCheck: { value: OK_SYSTEM },
    OpenSystemSettings: { value: null },
    Components: { value: FETCHED },
    FetchComponents: { hold: true, value: null },
    PauseComponents: { value: null },
    Overview: { value: { running: false } },
    StartService: { hold: true, value: STATUS },
    Permissions: { value: OK_PERMS },
    PermissionAction: { value: null },
    Pairing: { value: { paired: false, code: "482913", qr: [], address: "192.168.1.20:8443", lan: true } },
    FinishSetup: { value: null },
    HideWindow: { value: null },
    OpenFolder: { value: null },
    ...extra,
  };
}

async function open(extra, options = {}) {
  const s = await b.open(answers(extra), { clock: true, ...options });
  await s.page.waitForSelector("main.wizard-main");
  // From here time moves only when a test says so.
  await s.page.clock.pauseAt((await s.page.evaluate(() => Date.now())) + 500);
  return s;
}
const stepOf = (s) => s.page.getAttribute("main.wizard-main", "data-step");
const run = (s, ms) => s.page.clock.runFor(ms);
// Lets replies, renders and effects (which wait for a frame) settle: a few
// frames of fake time.
async function settle(s) {
  for (let i = 0; i < 5; i++) {
    await s.page.clock.runFor(16);
    await s.page.waitForTimeout(5);
  }
}
const button = (s, label) => s.page.getByRole("button", { name: label, exact: true });

test("the system check moves on once, after 1.2 s, past a processor-only warning", async () => {
  const warnAccel = OK_SYSTEM.map((c) => (c.id === "accel" ? { ...c, state: "warn" } : c));
  const s = await open({ SystemCheck: { value: warnAccel } });
  assert.equal(await stepOf(s), "language");
  await run(s, 5000);
  assert.equal(await stepOf(s), "language"); // the language step waits for a click
  await button(s, "Continue").click();
  await settle(s);
  assert.match(await s.text("main"), /Processor only: recognition is slower\./);
  // The requirement of this platform, not another's.
  assert.match(await s.text("main"), /Debian GNU\/Linux 12\s+Requires a 64-bit Linux with systemd/);
  assert.doesNotMatch(await s.text("main"), /Windows/);
  await run(s, 1100);
  assert.equal(await stepOf(s), "system");
  await run(s, 200);
  assert.equal(await stepOf(s), "components");
  // Going back does not move on by itself a second time.
  await button(s, "Back").click();
  await run(s, 3000);
  assert.equal(await stepOf(s), "system");
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("a memory warning stops the system check until Continue", async () => {
  const warnMemory = OK_SYSTEM.map((c) => (c.id === "memory" ? { ...c, state: "warn", number: 8 * 2 ** 30 } : c));
  const s = await open({ SystemCheck: { value: warnMemory } });
  await s.fire("wizstep", "1");
  await run(s, 5000);
  assert.equal(await stepOf(s), "system");
  assert.match(await s.text("main"), /8 GB memory/);
  assert.match(await s.text("main"), /Enough for about 4 cameras\. 16 GB is recommended for more\./);
  await button(s, "Continue").click();
  assert.equal(await stepOf(s), "components");
  await s.close();
});

test("a failing disk offers Check Again and Open Storage Settings, and a late reply is dropped", async () => {
  const failDisk = OK_SYSTEM.map((c) => (c.id === "disk" ? { ...c, state: "fail", number: 5e9 } : c));
  const s = await open({ SystemCheck: [{ value: failDisk }, { hold: true, value: OK_SYSTEM }, { value: failDisk }] });
  await s.fire("wizstep", "1");
  await settle(s);
  assert.match(await s.text("main"), /Under 10 GB free in \/home\/lan/);
  await button(s, "Open Storage Settings").click();
  assert.deepEqual((await s.calls("OpenSystemSettings")).map((c) => c.args), [["storage"]]);
  await button(s, "Check Again").click(); // held
  await button(s, "Check Again").click(); // answered: still failing
  await settle(s);
  await s.release("SystemCheck"); // the older reply, all ok, comes last
  await run(s, 3000);
  assert.equal(await stepOf(s), "system");
  assert.match(await s.text("main"), /Under 10 GB free/);
  await s.close();
});

test("components: the automatic download runs once and its progress is shown", async () => {
  const missing = [{ asset: "yolox_s", state: "missing", size: 900e6 }, FETCHED[1]];
  const s = await open({ Components: [{ value: missing }, { value: FETCHED }] });
  await s.fire("wizstep", "2");
  await settle(s);
  assert.equal(await s.count("FetchComponents"), 1);
  assert.deepEqual((await s.calls("FetchComponents"))[0].args, [[]]);
  await s.fire("fetch", { asset: "yolox_s", done: 100e6, total: 900e6 });
  await run(s, 1000);
  await s.fire("fetch", { asset: "yolox_s", done: 300e6, total: 900e6 });
  await settle(s);
  const text = await s.text("main");
  assert.match(text, /Downloading 1 of 1 files/);
  assert.match(text, /300 MB \/ 900 MB · about 2 seconds left/);
  assert.ok(await button(s, "Pause").isVisible());
  // Entering the step again starts no second download.
  await s.fire("wizstep", "2");
  await settle(s);
  assert.equal(await s.count("FetchComponents"), 1);
  await s.fire("fetch", { finished: true, error: "" });
  await s.release("FetchComponents");
  await settle(s);
  await run(s, 1200);
  assert.equal(await stepOf(s), "service");
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("components: only ffmpeg missing still moves on, and bad fetch lines break nothing", async () => {
  const noFfmpeg = [FETCHED[0], { asset: "ffmpeg", state: "missing", size: 0 }];
  const s = await open({ Components: { value: noFfmpeg } });
  await s.fire("wizstep", "2");
  await settle(s);
  assert.match(await s.text("main"), /Not found: video analysis and snapshots need it\./);
  for (const line of ["not json", { asset: "yolox_s", done: 5e9, total: 1e9 }, { asset: "yolox_s", done: -5, total: -1 }, null, 7]) {
    await s.fire("fetch", line);
  }
  await s.fire("fetch", { finished: true });
  await settle(s);
  await run(s, 1200);
  assert.equal(await stepOf(s), "service");
  assert.equal(await s.count("FetchComponents"), 0);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("components: a pause shows no error and offers Try again; no_space asks for 1.2 times the missing size", async () => {
  const missing = [{ asset: "yolox_s", state: "missing", size: 2e9 }, FETCHED[1]];
  const s = await open({
    Components: { value: missing },
    FetchComponents: [{ hold: true, error: "paused: the download was paused" }, { error: "no_space: not enough space" }],
  });
  await s.fire("wizstep", "2");
  await settle(s);
  await button(s, "Pause").click();
  assert.equal(await s.count("PauseComponents"), 1);
  await s.release("FetchComponents");
  await settle(s);
  assert.equal(await s.page.locator(".banner").count(), 0);
  await button(s, "Try again").click();
  await settle(s);
  assert.match(await s.text("main"), /Not enough space: free 2\.4 GB and try again\./);
  assert.ok(await button(s, "Open Storage Settings").isVisible());
  assert.ok(await button(s, "Try again").isVisible());
  await run(s, 3000);
  assert.equal(await stepOf(s), "components");
  await s.close();
});

test("components: the network's failures each say what happened, blame no file and offer Try again", async () => {
  const missing = [{ asset: "rtmpose_t", state: "missing", size: 12e6 }, { asset: "yunet", state: "missing", size: 232_428 }, FETCHED[1]];
  const get = "rtmpose_t: GET https://github.com/r.onnx: ";
  const cases = [
    ["offline: " + get + "Couldn't resolve host name", "No internet connection."],
    ["server_refused: " + get + "Couldn't connect to server", "The download server refused the connection. Try again later."],
    ["server_timeout: " + get + "Timeout was reached", "The download server stopped answering. Try again later."],
    ["server_reset: " + get + "Failure when receiving data from the peer", "The connection to the download server broke off. Try again."],
  ];
  const s = await open({ Components: { value: missing }, FetchComponents: cases.map(([error]) => ({ error })) });
  await s.fire("wizstep", "2");
  await settle(s);
  for (const [error, want] of cases) {
    const text = await s.text("main");
    assert.ok(text.includes(want), `${error}\n${text}`);
    assert.doesNotMatch(text, /failed to download; the other files stay|Download failed/, error);
    assert.equal(await s.page.locator(".badge.red").count(), 0, error);
    // Named components, and the small one in kilobytes.
    assert.match(text, /Pose estimation · RTMPose-t/);
    assert.match(text, /Face detection · YuNet\s+232 KB/);
    await button(s, "Try again").click();
    await settle(s);
  }
  // The automatic download, then one per "Try again".
  assert.equal(await s.count("FetchComponents"), 1 + cases.length);
  await s.close();
});

test("components: a failed file's row shows the reason without the error code", async () => {
  const missing = [{ asset: "yolox_s", state: "missing", size: 2e9 }, FETCHED[1]];
  const s = await open({ Components: { value: missing }, FetchComponents: { error: "fetch_failed: yolox_s: GET https://h/y.onnx: 404 Not Found" } });
  await s.fire("wizstep", "2");
  await settle(s);
  const text = await s.text("main");
  assert.match(text, /Download failed: yolox_s: GET https:\/\/h\/y\.onnx: 404 Not Found/);
  assert.equal(await s.page.locator(".badge.red").count(), 1);
  const row = await s.text(".wiz-row:has(.badge.red) .wiz-row-detail");
  assert.equal(row, "yolox_s: GET https://h/y.onnx: 404 Not Found");
  await s.close();
});

test("components: after a pause with nothing missing any more the step goes on", async () => {
  const missing = [{ asset: "yolox_s", state: "missing", size: 2e9 }, FETCHED[1]];
  const s = await open({
    Components: [{ value: missing }, { value: FETCHED }],
    FetchComponents: { hold: true, error: "paused: the download was paused" },
  });
  await s.fire("wizstep", "2");
  await settle(s);
  await button(s, "Pause").click();
  await s.release("FetchComponents");
  await settle(s);
  // The last file had finished as the pause came: nothing is missing.
  assert.equal(await button(s, "Try again").count(), 0);
  assert.ok(await button(s, "Continue").isVisible());
  await run(s, 1200);
  assert.equal(await stepOf(s), "service");
  await s.close();
});

test("components: a damaged file is named on its row and in the banner", async () => {
  const missing = [{ asset: "yolox_s", state: "missing", size: 2e9 }, { asset: "arcface", state: "missing", size: 1e9 }, FETCHED[1]];
  const s = await open({ Components: { value: missing }, FetchComponents: { error: "bad_hash: arcface: SHA-256 mismatch" } });
  await s.fire("wizstep", "2");
  await settle(s);
  const text = await s.text("main");
  assert.match(text, /The download was damaged\. Try again\./);
  assert.match(text, /arcface failed to download; the other files stay\./);
  assert.equal(await s.page.locator(".badge.red").count(), 1);
  await s.close();
});

test("service: a failure's reason and the way to its log stand apart", async () => {
  const s = await open({ StartService: { error: "service_failed: systemctl enable: tavrel.service exited with status 1" } });
  await s.fire("wizstep", "3");
  await settle(s);
  const detail = await s.text(".wiz-row-detail.red");
  assert.equal(detail, "The service did not start: systemctl enable: tavrel.service exited with status 1");
  assert.match(await s.text("main"), /The worker's log says why\. Fix it, then try again\./);
  assert.doesNotMatch(await s.text("main"), /in Logs/);
  await s.close();
});

test("service: phases, elapsed time, failure and Try again", async () => {
  const s = await open({ StartService: [{ hold: true, error: "not_healthy: no answer" }, { hold: true, value: STATUS }] });
  await s.fire("wizstep", "3");
  await settle(s);
  assert.equal(await s.count("StartService"), 1);
  assert.match(await s.text("main"), /can take up to 5 minutes\./);
  assert.doesNotMatch(await s.text("main"), /so far/);
  await run(s, 3000);
  assert.match(await s.text("main"), /\(0:03 so far\)/);
  await run(s, 62000);
  assert.match(await s.text("main"), /\(1:05 so far\)/);
  assert.ok(await button(s, "Continue").isDisabled());
  await s.release("StartService");
  await settle(s);
  assert.match(await s.text("main"), /Tavrelon did not answer within 5 minutes\./);
  await button(s, "Open Log Folder").click();
  assert.deepEqual((await s.calls("OpenFolder")).map((c) => c.args), [["logs"]]);
  await button(s, "Try again").click();
  assert.equal(await s.count("StartService"), 2);
  await s.release("StartService");
  await settle(s);
  assert.match(await s.text("main"), /Running · version 1\.4\.2/);
  assert.equal(await s.count("StartService"), 2);
  assert.match(await s.text("main"), /\/home\/lan\/\.local\/share\/tavrel/);
  await run(s, 1200);
  assert.equal(await stepOf(s), "permissions");
  await s.close();
});

test("service: a hub already running needs no start", async () => {
  const s = await open({ Overview: { value: { running: true, status: STATUS } } });
  await s.fire("wizstep", "3");
  await settle(s);
  assert.equal(await s.count("StartService"), 0);
  await run(s, 1200);
  assert.equal(await stepOf(s), "permissions");
  await s.close();
});

test("permissions: polled every 3 s while shown, fixes, a cancelled fix is silent", async () => {
  const sleeps = [...OK_PERMS.slice(0, 3), check("sleep", "warn", { reason: "sleeps", number: 20, actions: ["system", "open"] })];
  const s = await open({
    Permissions: { value: sleeps },
    PermissionAction: [{ error: "cancelled: the prompt was dismissed" }, { error: "action_failed: pkexec refused" }],
  });
  await s.fire("wizstep", "4");
  await settle(s);
  assert.equal(await s.count("Permissions"), 1);
  assert.match(await s.text("main"), /The computer sleeps after 20 minutes on power adapter\./);
  assert.match(await s.text("main"), /“Fix” may ask for your computer password\./);
  await run(s, 6000);
  assert.equal(await s.count("Permissions"), 3);
  await button(s, "Never Sleep on Power").click();
  await settle(s);
  assert.deepEqual((await s.calls("PermissionAction")).map((c) => c.args), [["sleep", "system"]]);
  assert.equal(await s.page.locator("main .error").count(), 0);
  await button(s, "Never Sleep on Power").click();
  await settle(s);
  assert.match(await s.text("main"), /Could not fix it: pkexec refused/);
  assert.equal(await s.count("Permissions"), 5); // reloaded after each fix
  await run(s, 3000);
  assert.equal(await stepOf(s), "permissions");
  // Leaving the step stops the poll.
  await button(s, "Back").click();
  const polls = await s.count("Permissions");
  await run(s, 9000);
  assert.equal(await s.count("Permissions"), polls);
  await s.close();
});

test("permissions all ok move on; pairing reaches done within about 3 s of the phone pairing", async () => {
  const owned = { running: true, status: { ...STATUS, owner: { name: "Lan's iPhone" }, cameras: { enabled: 2 } } };
  const s = await open({ Overview: [{ value: { running: true, status: STATUS } }] });
  await s.fire("wizstep", "4");
  await settle(s);
  await run(s, 1200);
  assert.equal(await stepOf(s), "pair");
  await settle(s);
  assert.match(await s.text("main"), /482913/);
  assert.match(await s.text("main"), /Waiting for your iPhone…/);
  // The poll reloads the overview, not the code (each ask may make a new one).
  await run(s, 6000);
  assert.equal(await s.count("Pairing"), 1);
  await s.answer({ Overview: { value: owned } });
  await run(s, 3000);
  await settle(s);
  assert.equal(await stepOf(s), "done");
  await settle(s);
  const text = await s.text("main");
  assert.match(text, /Lan's iPhone/);
  assert.match(text, /2 cameras watched/);
  assert.equal(await s.count("FinishSetup"), 1);
  await button(s, "Close").click();
  await s.page.waitForSelector("main.wizard-main", { state: "detached" });
  assert.equal(await s.count("HideWindow"), 1);
  await s.close();
});

test("tour mode: nothing moves on by itself and the setup is never finished", async () => {
  const owned = { running: true, status: { ...STATUS, owner: { name: "Lan" } } };
  const s = await open({
    SetupInfo: { value: { needed: true, os: "linux", lang: "en", tour: true } },
    Overview: { value: owned },
  });
  for (const i of ["1", "2", "3", "4", "5"]) {
    await s.fire("wizstep", i);
    await settle(s);
    await run(s, 5000);
    assert.equal(await stepOf(s), ["language", "system", "components", "service", "permissions", "pair"][Number(i)]);
  }
  await s.fire("wizstep", "6");
  await settle(s);
  assert.equal(await stepOf(s), "done");
  assert.equal(await s.count("FinishSetup"), 0);
  await s.close();
});

test("wizstep payloads other than 0 to 6 are ignored", async () => {
  const s = await open({});
  await s.fire("wizstep", "1");
  for (const bad of ["7", "-1", "abc", "", "1.5", null, { step: 2 }]) await s.fire("wizstep", bad);
  await settle(s);
  assert.equal(await stepOf(s), "system");
  assert.equal(await s.count("SystemCheck"), 1);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("names from the hub are shown as text and make no element", async () => {
  const evil = '<img src=x onerror="window.hit=1"><b>Lan</b>';
  const s = await open({
    Overview: { value: { running: true, status: { ...STATUS, owner: { name: evil } } } },
    SystemCheck: { value: OK_SYSTEM.map((c) => (c.id === "cpu" ? { ...c, value: evil } : c)) },
  });
  await s.fire("wizstep", "1");
  await settle(s);
  assert.ok((await s.text("main")).includes(evil + " · 4 cores"));
  await s.fire("wizstep", "5");
  await settle(s);
  assert.ok((await s.text("main")).includes(evil));
  assert.equal(await s.page.locator("main img, main b").count(), 0);
  assert.equal(await s.page.evaluate(() => window.hit), undefined);
  const names = new Set((await s.calls()).map((c) => c.name));
  // An owner on the pairing step ends the wizard: FinishSetup is the only change.
  assert.deepEqual([...names].sort(), ["AppLocation", "FinishSetup", "Info", "Overview", "SetupInfo", "SystemCheck"]);
  await s.close();
});

test("leaving a step before its 1.2 s cancels its advance", async () => {
  const s = await open({});
  await s.fire("wizstep", "1");
  await settle(s);
  await run(s, 800);
  await button(s, "Back").click();
  await run(s, 3000);
  assert.equal(await stepOf(s), "language");
  // Not yet advanced by itself: coming back, it still may.
  await button(s, "Continue").click();
  await settle(s);
  await run(s, 1200);
  assert.equal(await stepOf(s), "components");
  await s.close();
});

test("replies of the wrong shape leave each step waiting, without errors", async () => {
  const s = await open({
    SystemCheck: { value: { id: "os" } },
    Components: { value: "components" },
    Permissions: { value: null },
    Overview: { value: { running: "yes", status: 5 } },
    Pairing: { value: { code: 42, qr: "rows" } },
  });
  for (const [i, name] of [["1", "system"], ["2", "components"], ["4", "permissions"], ["5", "pair"], ["6", "done"]]) {
    await s.fire("wizstep", i);
    await settle(s);
    await run(s, 4000);
    assert.equal(await stepOf(s), name);
  }
  assert.match(await s.text("main"), /Not running/);
  assert.equal(await s.count("FetchComponents"), 0);
  assert.equal(await s.count("StartService"), 0);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});
