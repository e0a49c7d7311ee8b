// The Audio reply and a test's result as the sound page shows them.
import { errorReason, errorText } from "./errors.js";

const str = (v) => (typeof v === "string" ? v : "");

export function readAudio(reply) {
  const a = reply !== null && typeof reply === "object" && !Array.isArray(reply) ? reply : {};
  const voices = a.voices !== null && typeof a.voices === "object" ? a.voices : {};
  const volume = typeof a.volume === "number" && Number.isFinite(a.volume) ? Math.min(100, Math.max(0, a.volume)) : 0;
  return {
    available: a.available === true,
    output: typeof a.output === "string" && a.output !== "" ? a.output : null,
    output_connected: a.output_connected !== false,
    outputs: (Array.isArray(a.outputs) ? a.outputs : [])
      .filter((o) => o !== null && typeof o === "object" && typeof o.id === "string")
      .map((o) => ({ id: o.id, name: str(o.name), default: o.default === true })),
    volume,
    lang: str(a.lang),
    voices: { en: voices.en !== false, vi: voices.vi !== false },
    tones: (Array.isArray(a.tones) ? a.tones : []).filter((x) => typeof x === "string" && x !== ""),
  };
}

const ERRORS = {
  sound_unavailable: "sound.unavailable",
  sound_busy: "sound.busy",
  sound_failed: "sound.failedPlay",
  timeout: "sound.timeout",
};

export function testResult(reply, t) {
  const r = reply !== null && typeof reply === "object" ? reply : {};
  if (r.ok === true) {
    const ms = typeof r.duration_ms === "number" ? r.duration_ms : 0;
    return t("sound.played", { n: Math.max(1, Math.round(ms / 1000)) });
  }
  const error = str(r.error);
  if (error === "rate_limited") {
    const after = typeof r.retry_after === "number" && Number.isFinite(r.retry_after) ? r.retry_after : 5;
    return t("sound.rateLimited", { n: Math.max(1, Math.ceil(after)) });
  }
  if (ERRORS[error]) return t(ERRORS[error]);
  return t("sound.playFailed", { reason: error || str(r.message) });
}

// A TestAudio call that failed: the host reports the hub's sound errors as
// "code: message". Read from the text itself: the page's code search would
// find "busy" in "sound_busy".
export function testFailure(err, t) {
  const text = errorText(err);
  const known = Object.keys(ERRORS).find((k) => text === k || text.startsWith(k + ":"));
  return known ? t(ERRORS[known]) : t("sound.playFailed", { reason: errorReason(err) });
}
