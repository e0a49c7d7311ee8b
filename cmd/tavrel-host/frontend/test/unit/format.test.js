import { test } from "node:test";
import assert from "node:assert/strict";
import { makeT } from "../../src/texts/dict.js";
import {
  commonRegion,
  formatBytes,
  formatBytesPair,
  formatDate,
  formatDuration,
  formatTime,
  maskId,
  pairedAtMs,
  tildePath,
} from "../../src/format.js";

test("bytes in decimal units, a decimal comma in Vietnamese", () => {
  const cases = [
    [0, "en", "1 MB"],
    [499_999, "en", "1 MB"],
    [12_400_000, "en", "12 MB"],
    [999_000_000, "en", "999 MB"],
    [1_000_000_000, "en", "1.0 GB"],
    [1_500_000_000, "en", "1.5 GB"],
    [1_500_000_000, "vi", "1,5 GB"],
    [9_940_000_000, "en", "9.9 GB"],
    [10_000_000_000, "en", "10 GB"],
    [123_456_000_000, "vi", "123 GB"],
    [-5, "en", "1 MB"],
    [NaN, "en", "1 MB"],
  ];
  for (const [n, lang, want] of cases) assert.equal(formatBytes(n, lang), want, `${n} ${lang}`);
  // Component sizes: a small file in kilobytes, nothing at all as 0 MB.
  assert.equal(formatBytes(232_428, "en", false), "232 KB");
  assert.equal(formatBytes(400, "vi", false), "1 KB");
  assert.equal(formatBytes(999_600, "en", false), "1 MB");
  assert.equal(formatBytes(0, "en", false), "0 MB");
  assert.equal(formatBytes(12_400_000, "en", false), "12 MB");
});

test("a pair of sizes shows a shared unit once, on the second", () => {
  assert.deepEqual(formatBytesPair(3e9, 10e9, "en"), { used: "3.0", limit: "10 GB" });
  assert.deepEqual(formatBytesPair(300e6, 10e9, "en"), { used: "300 MB", limit: "10 GB" });
  assert.deepEqual(formatBytesPair(2.5e9, 5e9, "vi"), { used: "2,5", limit: "5,0 GB" });
  const t = makeT("en", "linux");
  assert.equal(t("storage.ofLimit", formatBytesPair(3e9, 10e9, "en")), "3.0 of 10 GB");
});

test("durations: days, else hours, else minutes, singular for 1", () => {
  const en = makeT("en", "linux");
  const vi = makeT("vi", "linux");
  assert.equal(formatDuration(0, en), "1 minute");
  assert.equal(formatDuration(59, en), "1 minute");
  assert.equal(formatDuration(150, en), "2 minutes");
  assert.equal(formatDuration(3600, en), "1 hour");
  assert.equal(formatDuration(86399, en), "23 hours");
  assert.equal(formatDuration(86400, en), "1 day");
  assert.equal(formatDuration(3 * 86400 + 5, en), "3 days");
  assert.equal(formatDuration(3 * 86400, vi), "3 ngày");
});

test("masked Xiaomi ids", () => {
  assert.equal(maskId("12345678"), "1•••678");
  assert.equal(maskId("anna@mi.com"), "a•••@mi.com");
  assert.equal(maskId("@lead"), "@•••ead");
  assert.equal(maskId("1234"), "1234");
  assert.equal(maskId("12345"), "1•••345");
  assert.equal(maskId(12345678), "");
});

test("a home folder shows as ~", () => {
  assert.equal(tildePath("/home/ann/.tavrel"), "~/.tavrel");
  assert.equal(tildePath("/home/ann"), "~");
  assert.equal(tildePath("/Users/bo/Library/Tavrelon"), "~/Library/Tavrelon");
  assert.equal(tildePath("C:\\Users\\bo\\AppData"), "~\\AppData");
  assert.equal(tildePath("/home/"), "/home/");
  assert.equal(tildePath("/srv/home/ann"), "/srv/home/ann");
  assert.equal(tildePath("/homeless/x"), "/homeless/x");
});

test("paired_at as seconds or milliseconds lands on the same day of 2023", () => {
  assert.equal(pairedAtMs(1_700_000_000), 1_700_000_000_000);
  assert.equal(pairedAtMs(1_700_000_000_000), 1_700_000_000_000);
  assert.equal(new Date(pairedAtMs(1_700_000_000)).getUTCFullYear(), 2023);
  assert.equal(pairedAtMs(0), null);
  assert.equal(pairedAtMs("1700000000"), null);
  const day = formatDate(pairedAtMs(1_700_000_000), "en");
  assert.equal(day, formatDate(pairedAtMs(1_700_000_000_000), "en"));
});

test("times of day on a 24-hour clock, dates as day and short month", () => {
  process.env.TZ = "UTC";
  const at = Date.UTC(2023, 10, 14, 22, 13, 20);
  assert.equal(formatTime(at, "en"), "22:13");
  assert.equal(formatTime(at, "vi"), "22:13");
  assert.equal(formatDate(at, "en"), "Nov 14");
  assert.match(formatDate(at, "vi"), /14/);
});

test("a region only when the cameras share one", () => {
  assert.equal(commonRegion([{ region: "sg" }, { region: "sg" }, { region: "" }]), "sg");
  assert.equal(commonRegion([{ region: "sg" }, { region: "us" }]), "");
  assert.equal(commonRegion([]), "");
});
