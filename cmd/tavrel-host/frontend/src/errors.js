// Error texts of host calls (the bridge rejects with "code: message") read
// as a code and the reason shown to the user.

// Searched in this order; the first one the text contains wins.
export const ERROR_CODES = [
  "not_running",
  "name_mismatch",
  "not_authenticated",
  "no_log",
  "no_tavrel",
  "service_failed",
  "move_failed",
  "needs_approval",
  "spawn_failed",
  "not_healthy",
  "bad_hash",
  "no_space",
  "server_refused",
  "server_reset",
  "server_timeout",
  "offline",
  "fetch_failed",
  "paused",
  "busy",
  "cancelled",
];

export function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

export function errorCode(err) {
  const text = errorText(err);
  return ERROR_CODES.find((c) => text.includes(c)) ?? text;
}

// The text after the first ": ", or the whole text.
export function errorReason(err) {
  const text = errorText(err);
  const at = text.indexOf(": ");
  return at < 0 ? text : text.slice(at + 2);
}
