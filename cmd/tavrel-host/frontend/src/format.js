// Numbers, sizes, durations, times and ids as the page shows them. Pure:
// the language is an argument ("en" or "vi").

const locale = (lang) => (lang === "vi" ? "vi-VN" : "en-US");

function decimal(n, digits, lang) {
  const s = n.toFixed(digits);
  return lang === "vi" ? s.replace(".", ",") : s;
}

// Decimal units: from 10 GB whole gigabytes, from 1 GB one decimal, below
// whole megabytes, at least 1 unless minOne is false; then a size under
// 1 MB shows in whole kilobytes (a small file is not "0 MB") and only
// nothing at all is "0 MB".
export function formatBytes(bytes, lang, minOne = true) {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n >= 10e9) return `${Math.round(n / 1e9)} GB`;
  if (n >= 1e9) return `${decimal(n / 1e9, 1, lang)} GB`;
  const mb = Math.round(n / 1e6);
  if (minOne) return `${Math.max(1, mb)} MB`;
  const kb = Math.max(1, Math.round(n / 1e3));
  return n > 0 && kb < 1000 ? `${kb} KB` : `${mb} MB`;
}

// Two sizes for "{used} of {limit}": the unit once, on the second, when
// both have the same one.
export function formatBytesPair(a, b, lang) {
  const used = formatBytes(a, lang);
  const limit = formatBytes(b, lang);
  const unit = (s) => s.slice(s.lastIndexOf(" "));
  return unit(used) === unit(limit) ? { used: used.slice(0, used.lastIndexOf(" ")), limit } : { used, limit };
}

// Uptime: days, else hours, else minutes (at least 1).
export function formatDuration(seconds, t) {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  const unit = (n, one, many) => t(n === 1 ? one : many, { n });
  if (s >= 86400) return unit(Math.floor(s / 86400), "time.day", "time.days");
  if (s >= 3600) return unit(Math.floor(s / 3600), "time.hour", "time.hours");
  return unit(Math.max(1, Math.floor(s / 60)), "time.minute", "time.minutes");
}

export function formatTime(ms, lang) {
  return new Intl.DateTimeFormat(locale(lang), { hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(ms);
}

export function formatDate(ms, lang) {
  return new Intl.DateTimeFormat(locale(lang), { day: "numeric", month: "short" }).format(ms);
}

// paired_at comes as seconds or milliseconds: below 10^12 it is seconds.
export function pairedAtMs(value) {
  if (!Number.isFinite(value) || value <= 0) return null;
  return value < 1e12 ? value * 1000 : value;
}

// A Xiaomi user id: an e-mail-like id keeps its first character and the part
// from the at sign; a longer one its first and last three characters.
export function maskId(id) {
  if (typeof id !== "string") return "";
  const chars = Array.from(id);
  const at = chars.indexOf("@");
  if (at > 0) return chars[0] + "•••" + chars.slice(at).join("");
  if (chars.length > 4) return chars[0] + "•••" + chars.slice(-3).join("");
  return id;
}

// A leading user home folder (C:\Users\<name>, /Users/<name>, /home/<name>)
// shown as "~".
export function tildePath(path) {
  if (typeof path !== "string") return "";
  return path.replace(/^(?:[A-Za-z]:[\\/]Users[\\/][^\\/]+|\/(?:Users|home)\/[^/]+)(?=[\\/]|$)/, "~");
}

// The one region the cameras share, or "" when they have none or several.
export function commonRegion(cameras) {
  const regions = new Set(cameras.map((c) => c.region).filter((r) => r));
  return regions.size === 1 ? [...regions][0] : "";
}
