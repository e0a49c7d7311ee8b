// The main window's pages on the built page, with a stub Host.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startBrowser } from "./harness.js";
import { AUDIO, PAIRING, hub, hubOverview, noHub, noOwner } from "./fixtures.js";

const PAGES = ["setup", "status", "account", "storage", "sound", "owner", "reset", "logs"];
const BANNER = "The worker is not running on this data directory.";

let env;
before(async () => (env = await startBrowser()));
after(async () => env && (await env.close()));

// Waits until the page's text holds every one of texts. (Polled with
// evaluate: waitForFunction would need eval, which the page's CSP refuses.)
async function shows(s, ...texts) {
  const has = () => s.page.evaluate((want) => want.every((x) => document.body.innerText.includes(x)), texts);
  for (let i = 0; i < 100; i++) {
    if (await has()) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  const body = await s.page.evaluate(() => document.body.innerText);
  assert.fail(`page lacks ${JSON.stringify(texts)}:\n${body}\n${JSON.stringify(await s.calls())}\n${(await s.errors()).join("\n")}`);
}

async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.fail(what);
}

async function open(answers, options) {
  const s = await env.open(answers, options);
  await s.page.waitForSelector(".sidebar");
  return s;
}

test("without a hub every page opens with the banner; Setup has no owner and no code", async () => {
  const s = await open(noHub());
  for (const p of PAGES) {
    await s.nav(p);
    await s.page.waitForSelector(`main[data-page="${p}"]`);
    await shows(s, BANNER);
  }
  await s.nav("setup");
  await shows(s, "None yet");
  assert.equal(await s.page.locator("svg.qr, .code .digit").count(), 0);
  assert.equal(await s.count("Pairing"), 0);
  assert.match(await s.text(".sidebar footer"), /Unnamed mini PC/);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("setup shows the QR from the module rows, the code digit by digit and the network", async () => {
  const s = await open(hub({ Overview: { value: noOwner() } }));
  await s.page.waitForSelector("svg.qr");
  const digits = await s.page.locator(".code .digit").allInnerTexts();
  assert.deepEqual(digits, [..."482913"]);
  await shows(s, "Or enter the code", "192.168.1.20", "None yet");
  // 21×21 dark modules minus the three finders, drawn as rects; finders as rings.
  assert.equal(await s.page.locator("svg.qr rect.qr-dark").count(), 21 * 21 - 3 * 49 + 3);
  assert.equal(await s.page.locator("svg.qr .qr-ring").count(), 3);
  assert.equal(await s.page.locator("svg.qr").getAttribute("width"), "200");
  assert.equal(await s.count("Pairing"), 1);
  assert.equal(await s.page.locator(".banner").count(), 0);
  // With an owner the page names them and asks for no code.
  await s.answer({ Overview: { value: hubOverview() } });
  await s.fire("refresh", null);
  await shows(s, "Owned by Ann.");
  assert.equal(await s.page.locator("svg.qr").count(), 0);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("setup asks for a code again when the hub's running state changes, and drops it when the hub stops", async () => {
  const s = await open(noHub({ Overview: { value: { running: false } } }));
  await shows(s, BANNER);
  await s.answer({ Overview: { value: noOwner() }, Pairing: { value: PAIRING } });
  await s.fire("refresh", null);
  await s.page.waitForSelector("svg.qr");
  assert.equal(await s.count("Pairing"), 1);
  await s.fire("refresh", null);
  await until(async () => (await s.count("Overview")) >= 3, "no third overview");
  assert.equal(await s.count("Pairing"), 1, "the same running state asks for no new code");
  await s.answer({ Overview: { error: "not_running: down" } });
  await s.fire("refresh", null);
  await shows(s, BANNER);
  assert.equal(await s.page.locator("svg.qr").count(), 0);
  await s.close();
});

test("status: the worker, cameras, server, owner, start at login, version and cameras' states", async () => {
  const s = await open(hub(), { query: "?page=status" });
  await shows(s, "Running · 3 days", "2 / 3", "Connected", "Ann", "Up to date", "1.4.0");
  const cams = await s.page.locator(".column:nth-child(2) .row").allInnerTexts();
  assert.deepEqual(
    cams.map((x) => x.replace(/\s+/g, " ").trim()),
    ["Porch Continuous", "Hall Disconnected", "Yard Recording off"],
  );
  await shows(s, "About 12 days left at the current rate", "150 GB used", "200 GB free");
  const sw = s.page.locator('input[name="start_at_login"]');
  assert.equal(await sw.isChecked(), true);
  // A failing change keeps the old value and says why.
  await s.answer({ SetStartAtLogin: { error: "service_failed: systemctl said no" } });
  await s.page.click(".switch");
  await shows(s, "Could not change it: systemctl said no");
  assert.equal(await sw.isChecked(), true);
  await s.answer({ SetStartAtLogin: { value: null } });
  await s.page.click(".switch");
  await until(async () => !(await sw.isChecked()), "the switch stayed on");
  assert.deepEqual((await s.calls("SetStartAtLogin")).map((c) => c.args), [[false], [false]]);
  // The version row checks for an update and reloads.
  const before = await s.count("Overview");
  await s.answer({ CheckUpdate: { value: { available: true, latest: "1.5.0" } }, Overview: { value: hubOverview({ top: { update: { available: true, latest: "1.5.0" } } }) } });
  await s.page.click("button.button-row");
  await shows(s, "Version 1.5.0 available");
  assert.equal(await s.count("CheckUpdate"), 1);
  assert.ok((await s.count("Overview")) > before);
  assert.ok((await s.count("StartAtLogin")) >= 2, "StartAtLogin reloads with the overview on Status");
  await s.close();
});

test("status: paused recording offers to resume; start at login is off without service control", async () => {
  const paused = hubOverview({ status: { recording: { paused: true } } });
  const s = await open(hub({ Overview: { value: paused }, Info: { value: { os: "linux", service_control: false } } }), { query: "?page=status" });
  await shows(s, "Recording is paused");
  assert.equal(await s.page.locator('input[name="start_at_login"]').isDisabled(), true);
  await s.answer({ SetRecordingPaused: { value: null }, Overview: { value: hubOverview() } });
  await s.page.click("text=Resume Recording");
  await until(async () => (await s.page.locator("text=Recording is paused").count()) === 0, "still paused");
  assert.deepEqual((await s.calls("SetRecordingPaused")).map((c) => c.args), [[false]]);
  await s.close();
});

test("account: masked id, sign out and unlink open the accounts sheet with their switches, announce", async () => {
  const s = await open(hub(), { query: "?page=account" });
  await shows(s, "1•••678", "3 cameras", "acct_9", "Linked · used for remote viewing");
  await s.page.click("text=Sign out of Xiaomi");
  await s.page.waitForSelector(".dialog.sheet");
  assert.equal(await s.page.locator('.dialog input[name="xiaomi"]').isChecked(), true);
  assert.equal(await s.page.locator('.dialog input[name="cloud"]').isChecked(), false);
  await s.page.keyboard.press("Escape");
  await s.page.click("text=Unlink from account");
  assert.equal(await s.page.locator('.dialog input[name="xiaomi"]').isChecked(), false);
  assert.equal(await s.page.locator('.dialog input[name="cloud"]').isChecked(), true);
  await s.page.keyboard.press("Escape");
  await s.answer({ SetAnnounce: { error: "http_500: hub: broke" } });
  await s.page.click(".switch");
  await shows(s, "Could not change it: hub: broke");
  assert.deepEqual((await s.calls("SetAnnounce")).map((c) => c.args), [[false]]);
  await s.close();

  const none = await open(noHub(), { query: "?page=account" });
  await shows(none, "Not signed in", "Not linked to an account");
  assert.equal(await none.page.locator('input[name="announce"]').isDisabled(), true);
  await none.close();
});

test("storage: meter, folder, limits and the picker's value, saving and failure", async () => {
  const s = await open(hub(), { query: "?page=storage" });
  await shows(s, "~/.local/share/tavrel", "Quota per camera", "100 GB", "14 days", "30 days", "3.0 of 10 GB");
  await s.answer({ OpenFolder: { value: null } });
  await s.page.click("text=Show in Files");
  assert.deepEqual((await s.calls("OpenFolder")).map((c) => c.args), [["recordings"]]);
  await s.page.click('[data-picker="quota"]');
  await s.page.waitForSelector(".dialog.picker");
  assert.equal(await s.page.locator('.choice[aria-selected="true"]').innerText(), "100 GB");
  await s.answer({ SetStorage: { error: "invalid_request: storage: too big" } });
  await s.page.click(".choice >> text=50 GB");
  await shows(s, "Could not save: storage: too big");
  assert.equal(await s.page.locator(".dialog.picker").count(), 1);
  await s.answer({ SetStorage: { value: {} } });
  await s.page.click(".choice >> text=50 GB");
  await until(async () => (await s.page.locator(".dialog").count()) === 0, "the picker stayed");
  assert.deepEqual((await s.calls("SetStorage")).map((c) => c.args), [[{ ring_bytes: 150e9 }], [{ ring_bytes: 150e9 }]]);
  await s.page.click('[data-picker="keep"]');
  await s.page.click(".choice >> text=60 days");
  await until(async () => (await s.count("SetStorage")) === 3, "no keep-up-to save");
  assert.deepEqual((await s.calls("SetStorage"))[2].args, [{ retention_days: 60 }]);
  await s.close();
});

test("storage: moving the data folder confirms the target, shows where it went or why not", async () => {
  const s = await open(hub({ ChooseDataLocation: { value: "/mnt/big" } }), { query: "?page=storage" });
  await s.answer({ MoveData: { error: "move_failed: target is not empty" } });
  await s.page.click("text=Change Location…");
  await shows(s, "Move the data folder?", "/mnt/big");
  await s.page.click(".dialog-actions >> text=\"Move\"");
  await shows(s, "Could not move: target is not empty");
  await s.answer({ MoveData: { value: { to: "/mnt/big/tavrel" } }, Info: { value: { os: "linux", data_dir: "/mnt/big/tavrel", service_control: true } } });
  await s.page.click(".dialog-actions >> text=\"Move\"");
  await shows(s, "Moved to /mnt/big/tavrel");
  await shows(s, "/mnt/big/tavrel");
  assert.equal(await s.page.locator(".dialog").count(), 0);
  assert.equal(await s.count("Info"), 2);
  // A cancelled choice asks nothing further.
  await s.answer({ ChooseDataLocation: { value: "" } });
  await s.page.click("text=Change Location…");
  await until(async () => (await s.count("ChooseDataLocation")) === 2, "no second choice");
  assert.equal(await s.page.locator(".dialog").count(), 0);
  await s.close();
});

test("sound: outputs, volume sent 400 ms after the last move, tests and their results", async () => {
  const s = await open(hub({ SetAudio: { value: {} } }), { query: "?page=sound" });
  await shows(s, "System output (Built-in Audio)", "Kitchen Speaker", "60%");
  assert.equal(await s.page.locator('.choice[aria-selected="true"]').innerText(), "System output (Built-in Audio)");
  await s.page.click("text=Kitchen Speaker");
  await until(async () => (await s.count("SetAudio")) === 1, "no output sent");
  assert.deepEqual((await s.calls("SetAudio"))[0].args, [{ output: "bt1" }]);
  // Three moves of the slider send one volume, the last.
  const slider = s.page.locator('input[name="volume"]');
  for (const v of ["70", "75", "80"]) await slider.fill(v);
  await shows(s, "80%");
  await new Promise((ok) => setTimeout(ok, 700));
  assert.deepEqual((await s.calls("SetAudio")).slice(1).map((c) => c.args), [[{ volume: 80 }]]);
  // Speaking: English by default; Vietnamese has no voice here.
  await s.answer({ TestAudio: { value: { ok: false, error: "rate_limited" } } });
  await s.page.click('button[name="speak"]');
  await shows(s, "Too many tests. Try again in 5 s.");
  assert.deepEqual((await s.calls("TestAudio"))[0].args, [{ mode: "speak", lang: "en" }]);
  await s.page.selectOption('select[name="speak_lang"]', "vi");
  await shows(s, "No Vietnamese voice on this mini PC.");
  assert.equal(await s.page.locator('button[name="speak"]').isDisabled(), true);
  // Tones: known names translated, others as they are, the first chosen.
  assert.deepEqual(await s.page.locator('select[name="tone"] option').allInnerTexts(), ["Chime", "siren"]);
  await s.answer({ TestAudio: { value: { ok: true, duration_ms: 2400 }, delay: 300 } });
  await s.page.click('button[name="play"]');
  await shows(s, "Playing…");
  assert.equal(await s.page.locator('button[name="play"]').isDisabled(), true);
  await shows(s, "Played (2 s). Did you hear it?");
  assert.deepEqual((await s.calls("TestAudio"))[1].args, [{ mode: "tone", tone: "chime" }]);
  await s.answer({ TestAudio: { error: "sound_busy: another sound" } });
  await s.page.click('button[name="play"]');
  await shows(s, "Another sound is playing.");
  await s.answer({ OpenSoundSettings: { error: "spawn_failed: no settings app" } });
  await s.page.click("button >> text=Bluetooth Settings…");
  await shows(s, "Could not open the settings: no settings app");
  assert.deepEqual((await s.calls("OpenSoundSettings")).map((c) => c.args), [["bluetooth"]]);
  await s.close();
});

test("sound: a volume still waiting is sent when the page is left; read failures clear the page", async () => {
  const s = await open(hub({ SetAudio: { value: {} } }), { query: "?page=sound" });
  await shows(s, "60%");
  await s.page.locator('input[name="volume"]').fill("35");
  await s.nav("logs");
  await until(async () => (await s.count("SetAudio")) === 1, "the waiting volume was lost");
  assert.deepEqual((await s.calls("SetAudio"))[0].args, [{ volume: 35 }]);
  await s.answer({ Audio: { error: "http_404: not found" } });
  await s.nav("sound");
  await shows(s, "This worker version cannot play sound. Update it from Status.");
  assert.equal(await s.page.locator('input[name="volume"]').count(), 0);
  await s.answer({ Audio: { value: { ...AUDIO, available: false } } });
  await s.nav("logs");
  await s.nav("sound");
  await shows(s, "No speaker on the mini PC", "Bluetooth Settings…", "Sound Settings…");
  assert.equal(await s.page.locator('input[name="volume"]').count(), 0);
  await s.close();
});

test("owner: the owner, devices, removal, approved devices and blocking", async () => {
  const s = await open(hub(), { query: "?page=owner" });
  await shows(s, "Ann", "Paired Nov 14 · acct_9", "Paired first", "Ann's iPad", "Added Mar 9", "Bo's iPad", "Admin", "acc_b", "Blocked");
  await s.answer({ RemoveOwnerDevice: { error: "http_409: owner: the last device" } });
  await s.page.click('[data-device="d2"]');
  await shows(s, "Remove Ann's iPad?");
  await s.page.click(".dialog-actions >> text=\"Remove\"");
  await shows(s, "Could not change it: owner: the last device");
  await s.answer({ RemoveOwnerDevice: { value: null } });
  await s.page.click(".dialog-actions >> text=\"Remove\"");
  await until(async () => (await s.page.locator(".dialog").count()) === 0, "removal stayed open");
  assert.deepEqual((await s.calls("RemoveOwnerDevice")).map((c) => c.args), [["d2"], ["d2"]]);
  await s.answer({ SetGrantBlocked: { value: null } });
  await s.page.click('[data-grant="g2"]');
  await shows(s, "Unblock acc_b?");
  await s.page.click(".dialog-actions >> text=\"Unblock\"");
  await until(async () => (await s.count("SetGrantBlocked")) === 1, "no unblock");
  assert.deepEqual((await s.calls("SetGrantBlocked"))[0].args, ["g2", false]);
  await s.close();

  const none = await open(noHub(), { query: "?page=owner" });
  await shows(none, "None yet");
  assert.equal(await none.page.locator("text=Transfer to a New Owner…").isDisabled(), true);
  assert.equal(await none.page.locator("text=I Lost My iPhone").isDisabled(), true);
  await none.close();
});

test("owner with a Tavrelon account counts its devices", async () => {
  const o = hubOverview();
  o.owner.account_id = "acc_owner";
  o.owner.account_email = "ann@example.com";
  const s = await open(hub({ Overview: { value: o } }), { query: "?page=owner" });
  await shows(s, "ann@example.com", "Tavrelon account · 2 devices");
  await s.close();
});

test("logs: the first 8 events and journal entries, the computer user, export", async () => {
  const journal = Array.from({ length: 10_000 }, (_, i) => ({
    at_ms: Date.UTC(2024, 4, 1) - i * 60_000,
    action: i % 2 ? "grant.block" : "reset",
    level: "video",
    os_user: "ann",
  }));
  const events = Array.from({ length: 30 }, (_, i) => ({ kind: "camera.online", at_ms: Date.UTC(2024, 4, 1, 8, i), camera: "Porch" }));
  const s = await open(hub({ Journal: { value: journal }, Overview: { value: hubOverview({ top: { events: { items: events } } }) } }), {
    query: "?page=logs",
  });
  await shows(s, "08:00 · Porch camera reconnected", "May 1 · Delete video", "Computer user: ann");
  assert.equal(await s.page.locator(".section:nth-of-type(1) .row").count(), 8);
  assert.equal(await s.page.locator(".section:nth-of-type(2) .row").count(), 8);
  await s.answer({ ExportLogs: { error: "no_log: the hub has written no log" } });
  await s.page.click('button[name="export"]');
  await shows(s, "There is no log file yet.");
  await s.answer({ ExportLogs: { error: "io_failed: disk" } });
  await s.page.click('button[name="export"]');
  await shows(s, "io_failed: disk");
  await s.answer({ ExportLogs: { value: "/home/ann/Desktop/tavrel-log.txt" } });
  await s.page.click('button[name="export"]');
  await shows(s, "Saved to /home/ann/Desktop/tavrel-log.txt");
  // Opening a page clears the export note.
  await s.nav("logs");
  await until(async () => (await s.page.locator("text=Saved to").count()) === 0, "the note stayed");
  await s.close();
});

test("logs without an event list read the storage's events with camera names", async () => {
  const o = hubOverview();
  delete o.events;
  o.storage.system_events = [{ kind: "storage.ring_pruned", at_ms: Date.UTC(2024, 0, 1, 7, 30), did: "c1", detail: "1500000000" }];
  const s = await open(hub({ Overview: { value: o } }), { query: "?page=logs" });
  await shows(s, "07:30 · Removed 1.5 GB of old video", "Loop recording · Porch");
  await s.close();
});

test("Vietnamese: the host's language, a decimal comma", async () => {
  const s = await open(hub({ Info: { value: { os: "linux", lang: "vi", data_dir: "/d", service_control: true } } }), { query: "?page=storage" });
  await shows(s, "Lưu trữ", "3,0 / 10 GB");
  assert.equal(await s.page.evaluate(() => document.documentElement.lang), "vi");
  await s.close();
  // The lang parameter comes first.
  const en = await open(hub({ Info: { value: { os: "linux", lang: "vi" } } }), { query: "?lang=en&page=status" });
  await shows(en, "Start at login");
  await en.close();
});

test("theme: the parameter fixes the scheme, else the system's preference", async () => {
  const dark = await open(hub(), { query: "?theme=dark" });
  assert.equal(await dark.page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await dark.close();
  const system = await open(hub(), { query: "?theme=auto" });
  await system.page.emulateMedia({ colorScheme: "dark" });
  await until(async () => (await system.page.evaluate(() => document.documentElement.dataset.theme)) === "dark", "did not follow");
  await system.page.emulateMedia({ colorScheme: "light" });
  await until(async () => (await system.page.evaluate(() => document.documentElement.dataset.theme)) === "light", "did not follow back");
  await system.close();
});

test("Info and SetupInfo failing still open the main window, on the page parameter", async () => {
  const s = await open(noHub({ Info: { error: "x: y" }, SetupInfo: { error: "x: y" } }), { query: "?page=reset" });
  await s.page.waitForSelector('main[data-page="reset"]');
  await shows(s, "Factory reset", "Levels 1, 4 and 5 ask for the computer password.");
  await s.close();
  const bad = await open(noHub(), { query: "?page=nowhere" });
  await bad.page.waitForSelector('main[data-page="setup"]');
  await bad.close();
});

test("a failing reload keeps the last values shown; only the running state is lost", async () => {
  const journal = [{ action: "grant", at_ms: Date.UTC(2024, 1, 3), os_user: "ann" }];
  const s = await open(hub({ Journal: { value: journal } }), { query: "?page=logs" });
  await shows(s, "Feb 3 · Device approved", "Computer user: ann", "Casa");
  await s.answer({ Overview: { error: "http_500: boom" }, Journal: { error: "http_500: boom" } });
  await s.fire("refresh", null);
  await shows(s, BANNER);
  await shows(s, "Feb 3 · Device approved", "Computer user: ann", "Casa", "Hall camera disconnected");
  await s.close();
});

test("the sound page's timers stop when the page goes", async () => {
  const s = await open(hub(), { query: "?page=sound" });
  await shows(s, "60%");
  await s.nav("logs");
  const asked = await s.count("Audio");
  await new Promise((ok) => setTimeout(ok, 5500));
  assert.equal(await s.count("Audio"), asked, "Audio was polled off its page");
  assert.equal(await s.count("SetAudio"), 0);
  await s.close();
});

test("the built page: one module script, one style sheet, no inline code; the script within 120 KB", async () => {
  const { readFile, stat } = await import("node:fs/promises");
  const { join } = await import("node:path");
  const dist = process.env.TAVREL_PAGE_DIST || new URL("../../dist", import.meta.url).pathname;
  const html = await readFile(join(dist, "index.html"), "utf8");
  assert.deepEqual(html.match(/<script[^>]*>/g), ['<script type="module" src="app.js">']);
  assert.deepEqual(html.match(/<link[^>]*>/g), ['<link rel="stylesheet" href="app.css">']);
  assert.doesNotMatch(html, /<style|\son\w+=|<script>/);
  assert.match(html, /<title>Tavrelon Host<\/title>/);
  assert.match(html, /<div id="root"><\/div>/);
  const size = (await stat(join(dist, "app.js"))).size;
  assert.ok(size <= 120_000, `app.js is ${size} bytes`);
});

test("zbarimg reads the drawn QR: rounded modules and finder rings keep it scannable", async () => {
  const { readFile, mkdtemp, rm } = await import("node:fs/promises");
  const { execFileSync } = await import("node:child_process");
  const { join } = await import("node:path");
  const { tmpdir } = await import("node:os");
  // Rows as the host makes them (libqrencode, level M) for a pairing link.
  const { text, rows } = JSON.parse(await readFile(new URL("./qr_rows.json", import.meta.url), "utf8"));
  for (const theme of ["light", "dark"]) {
    const s = await open(hub({ Overview: { value: noOwner() }, Pairing: { value: { ...PAIRING, qr: rows } } }), { query: `?theme=${theme}` });
    await s.page.waitForSelector("svg.qr");
    const dir = await mkdtemp(join(tmpdir(), "qr-"));
    const png = join(dir, "qr.png");
    await s.page.locator("svg.qr").screenshot({ path: png });
    assert.equal(execFileSync("zbarimg", ["--raw", "-q", png], { encoding: "utf8" }).trim(), text, theme);
    await rm(dir, { recursive: true });
    await s.close();
  }
});
