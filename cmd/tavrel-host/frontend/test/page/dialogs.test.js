// The main window's dialogs, host events, stale replies and bad input.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startBrowser } from "./harness.js";
import { PAIRING, hub, hubOverview, noOwner } from "./fixtures.js";

let env;
before(async () => (env = await startBrowser()));
after(async () => env && (await env.close()));

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    if (await check()) return;
    await sleep(50);
  }
  assert.fail(what);
}

// Polled with evaluate: waitForFunction would need eval, which the CSP refuses.
async function shows(s, ...texts) {
  const has = () => s.page.evaluate((want) => want.every((x) => document.body.innerText.includes(x)), texts);
  await until(has, `page lacks ${JSON.stringify(texts)}`).catch(async (e) => {
    throw new Error(`${e.message}:\n${await s.page.evaluate(() => document.body.innerText)}`);
  });
}

async function open(answers, options) {
  const s = await env.open(answers, options);
  await s.page.waitForSelector(".sidebar");
  return s;
}

const dialogTitle = (s) => s.page.locator(".dialog h2").allInnerTexts();

test("one dialog at a time, by precedence; Escape cancels the one shown", async () => {
  const s = await open(hub(), { query: "?page=storage" });
  await s.page.click('[data-picker="keep"]');
  assert.deepEqual(await dialogTitle(s), ["Keep up to"]);
  await s.fire("sheet", "video");
  assert.deepEqual(await dialogTitle(s), ["Delete video?"]);
  await s.fire("sheet", "owner");
  assert.deepEqual(await dialogTitle(s), ["Transfer to a new owner?"]);
  await s.page.keyboard.press("Escape");
  assert.deepEqual(await dialogTitle(s), ["Delete video?"]);
  await s.page.keyboard.press("Escape");
  assert.deepEqual(await dialogTitle(s), ["Keep up to"]);
  await s.page.keyboard.press("Escape");
  assert.deepEqual(await dialogTitle(s), []);
  assert.equal(await s.count("Reset"), 0);
  assert.equal(await s.count("SetStorage"), 0);
  await s.close();
});

test("the 5 s reload waits while a dialog is open", async () => {
  const s = await open(hub(), { query: "?page=reset" });
  await until(async () => (await s.count("Overview")) === 1, "no first overview");
  await sleep(5300);
  assert.equal(await s.count("Overview"), 2, "no reload after 5 s");
  await s.page.click('[data-level="video"]');
  await sleep(10_500);
  assert.equal(await s.count("Overview"), 2, "reloaded under an open sheet");
  await s.page.keyboard.press("Escape");
  await sleep(5300);
  assert.ok((await s.count("Overview")) >= 3, "no reload once the sheet closed");
  await s.close();
});

test("host events: page, sheet and refresh", async () => {
  const s = await open(hub());
  await s.fire("page", "logs");
  await s.page.waitForSelector('main[data-page="logs"]');
  for (const bad of ["nowhere", 7, null, { page: "status" }]) await s.fire("page", bad);
  await s.page.waitForSelector('main[data-page="logs"]');
  await s.fire("sheet", "factory");
  assert.deepEqual(await dialogTitle(s), ["Factory reset?"]);
  await s.fire("sheet", { level: "video" });
  assert.deepEqual(await dialogTitle(s), []);
  await s.fire("sheet", "owner");
  await s.fire("sheet", "accounts");
  await s.fire("sheet", "bogus");
  // Anything else closes only the reset sheet.
  assert.deepEqual(await dialogTitle(s), ["Transfer to a new owner?"]);
  await s.fire("sheet", "accounts");
  await s.fire("sheet", "");
  assert.deepEqual(await dialogTitle(s), []);
  const before = await s.count("Overview");
  await s.fire("refresh", null);
  await until(async () => (await s.count("Overview")) === before + 1, "refresh did not reload");
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("reset sheets: switches, the typed name checked before any call, failures and success", async () => {
  const s = await open(hub({ Reset: { value: {} } }), { query: "?page=reset" });
  await s.page.click('[data-level="accounts"]');
  const action = s.page.locator(".dialog-actions button.danger");
  await s.page.click('.dialog .switch:has(input[name="xiaomi"])');
  await s.page.click('.dialog .switch:has(input[name="cloud"])');
  assert.equal(await action.isDisabled(), true);
  await s.page.click('.dialog .switch:has(input[name="cloud"])');
  await action.click();
  await until(async () => (await s.count("Reset")) === 1, "no accounts reset");
  assert.deepEqual((await s.calls("Reset"))[0].args, [{ level: "accounts", typed: "", reason: "", xiaomi: false, cloud: true }]);
  assert.deepEqual(await dialogTitle(s), []);

  await s.page.click('[data-level="video"]');
  await shows(s, "Keep pinned clips");
  await s.page.click('.dialog .switch:has(input[name="keep_pinned"])');
  await action.click();
  await until(async () => (await s.count("Reset")) === 2, "no video reset");
  assert.deepEqual((await s.calls("Reset"))[1].args, [{ level: "video", typed: "", reason: "", keep_pinned: false }]);

  await s.page.click('[data-level="recognition"]');
  await shows(s, "Type “Casa” to confirm", "Requires your computer password");
  await s.page.fill('.dialog input[name="typed"]', "casa");
  await action.click();
  await shows(s, "The name does not match.");
  assert.equal(await s.count("Reset"), 2, "a mismatched name reached the host");
  await s.answer({ Reset: { error: "not_authenticated: not authenticated" } });
  await s.page.fill('.dialog input[name="typed"]', "  Casa ");
  await action.click();
  await shows(s, "Not allowed: the computer did not confirm it was you.");
  assert.deepEqual((await s.calls("Reset"))[2].args, [
    { level: "recognition", typed: "Casa", reason: "delete the recognition data of this mini PC" },
  ]);
  await s.answer({ Reset: { error: "http_500: reset: disk full" } });
  await action.click();
  await shows(s, "Could not reset: reset: disk full");
  assert.equal(await s.page.locator(".dialog.sheet").count(), 1);
  await s.page.keyboard.press("Escape");

  // A factory reset opens Setup, which asks for the new code.
  await s.page.click('[data-level="factory"]');
  await shows(s, "The owner and 2 approved devices", "Nothing");
  await s.answer({ Reset: { value: {} }, Overview: { value: noOwner() } });
  await s.page.fill('.dialog input[name="typed"]', "Casa");
  await action.click();
  await s.page.waitForSelector('main[data-page="setup"]');
  await s.page.waitForSelector("svg.qr");
  assert.equal((await s.calls("Reset"))[4].args[0].reason, "factory reset this mini PC");
  await s.close();
});

test("the transfer flow: reset, the new code, and the new owner seen by a new paired_at", async () => {
  const s = await open(hub({ Reset: { error: "not_authenticated: no" } }), { query: "?page=reset" });
  await s.page.click('[data-level="owner"]');
  await shows(s, "The owner's phone and devices (2)", "Shares with other people", "Recordings and event clips");
  await s.page.click("text=Show Pairing Code");
  await shows(s, "Not allowed: the computer did not confirm it was you.");
  assert.equal(await s.page.locator(".dialog.xfer").count(), 1);
  // The old owner still shows until the reset lands: no "new owner" for it.
  await s.answer({ Reset: { value: {} }, Pairing: { value: PAIRING } });
  await s.page.click("text=Show Pairing Code");
  await s.page.waitForSelector('main[data-page="owner"] svg.qr');
  await shows(s, "Waiting for the new owner…");
  assert.deepEqual((await s.calls("Reset"))[1].args, [{ level: "owner", typed: "", reason: "transfer this mini PC to a new owner" }]);
  await s.fire("refresh", null);
  await sleep(200);
  await shows(s, "Waiting for the new owner…");
  const bo = hubOverview({ status: { owner: { name: "Bo", paired_at: 1_800_000_000 } } });
  await s.answer({ Overview: { value: bo } });
  await s.fire("refresh", null);
  await shows(s, "New owner: Bo");
  await s.page.click("text=Done");
  await shows(s, "Paired first");
  assert.equal(await s.page.locator("svg.qr").count(), 0);
  await s.close();
});

test("I Lost My iPhone removes the owner's devices only", async () => {
  const s = await open(hub(), { query: "?page=owner" });
  await s.page.click("text=I Lost My iPhone");
  await shows(s, "Lost your iPhone?", "The owner's phone and devices (2)");
  assert.equal(await s.page.locator("text=Shares with other people").count(), 0);
  await s.close();
});

test("a reply that comes back after a newer one never overwrites it", async () => {
  const s = await open(hub(), { query: "?page=status" });
  await shows(s, "Casa");
  const named = (name) => hubOverview({ status: { name } });
  await s.answer({ Overview: [{ hold: true, value: named("Old") }, { value: named("New") }] });
  await s.fire("refresh", null);
  await s.fire("refresh", null);
  await shows(s, "New");
  assert.equal(await s.release("Overview"), 1);
  await sleep(200);
  assert.match(await s.text(".sidebar footer"), /New/);
  assert.doesNotMatch(await s.text(".sidebar footer"), /Old/);
  // Same for a page change: the journal asked on Logs is dropped on Status.
  await s.answer({ Journal: { hold: true, value: [{ action: "grant", at_ms: 1, os_user: "x" }] }, Overview: { value: named("New") } });
  await s.nav("logs");
  await s.nav("status");
  await s.release("Journal");
  await s.nav("logs");
  await sleep(200);
  assert.equal(await s.page.locator("text=Computer user: x").count(), 0);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

const MARKUP = '<img src=x onerror="Host.Reset({level:\'factory\'})"><b>bold</b>';

test("markup in hub names shows as text: no element made, no host call", async () => {
  const o = hubOverview({ status: { name: MARKUP, owner: { name: MARKUP, paired_at: 1_700_000_000 } } });
  o.cameras.items[0].name = MARKUP;
  o.cameras.items[1].name = "مرحبا كاميرا";
  o.cameras.items[2].name = "🐈 Yard 🏡";
  o.grants.items[0].devices[0].name = MARKUP;
  o.grants.items[0].account_id = MARKUP;
  o.owner.items[1].name = MARKUP;
  o.events.items = [{ kind: "camera.offline", camera: MARKUP, at_ms: 0 }, { kind: MARKUP, at_ms: 0 }];
  const journal = [{ action: MARKUP, at_ms: 0, os_user: MARKUP }];
  const s = await open(hub({ Overview: { value: o }, Journal: { value: journal } }), { query: "?page=status" });
  for (const p of ["status", "owner", "logs", "setup", "reset"]) {
    await s.nav(p);
    await s.page.waitForSelector(`main[data-page="${p}"]`);
    await shows(s, MARKUP.slice(0, 20));
    assert.equal(await s.page.locator("img, b").count(), 0, p);
  }
  await s.nav("status");
  await shows(s, "مرحبا كاميرا", "🐈 Yard 🏡");
  await s.nav("owner");
  await s.page.click('[data-device="d2"]');
  await shows(s, `Remove ${MARKUP}?`);
  await s.page.keyboard.press("Escape");
  const names = new Set((await s.calls()).map((c) => c.name));
  assert.deepEqual([...names].sort(), ["Info", "Journal", "Overview", "SetupInfo", "StartAtLogin"]);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});

test("bad overview replies: missing keys, wrong types, null lists and 1,000 cameras", async () => {
  const replies = [
    { running: true },
    { running: true, status: null, cameras: null, storage: null, grants: { items: null }, events: { items: null }, owner: null },
    {
      running: true,
      status: { name: 5, uptime: "long", cameras: [], owner: "Ann", xiaomi: { logged_in: true, user_id: null } },
      cameras: { items: [null, 1, "x", { did: 2 }] },
      storage: { per_camera: null, ring_bytes: "big", system_events: "none", estimated_ring_days: "x" },
      grants: { items: [null, { devices: "x" }] },
      owner: { items: [null, { name: 3 }] },
      update: "yes",
    },
    "not an object",
    null,
  ];
  const s = await open(hub({ Overview: { value: replies[0] } }));
  for (const reply of replies) {
    await s.answer({ Overview: { value: reply } });
    for (const p of ["setup", "status", "account", "storage", "owner", "reset", "logs"]) {
      await s.nav(p);
      await s.page.waitForSelector(`main[data-page="${p}"]`);
    }
  }
  assert.deepEqual(await s.errors(), []);
  const o = hubOverview();
  o.cameras.items = Array.from({ length: 1000 }, (_, i) => ({ did: "c" + i, name: "Cam " + i, enabled: true, online: i % 2 === 0 }));
  await s.answer({ Overview: { value: o } });
  await s.nav("status");
  await shows(s, "Cam 999");
  assert.equal(await s.page.locator(".column:nth-child(2) .row").count(), 1000);
  assert.deepEqual(await s.errors(), []);
  await s.close();
});
