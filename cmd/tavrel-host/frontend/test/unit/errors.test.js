import { test } from "node:test";
import assert from "node:assert/strict";
import { ERROR_CODES, errorCode, errorReason } from "../../src/errors.js";

test("the error code is the first of the list the text contains, else the whole text", () => {
  assert.deepEqual(ERROR_CODES, [
    "not_running", "name_mismatch", "not_authenticated", "no_log", "no_tavrel", "service_failed", "move_failed",
    "needs_approval", "spawn_failed", "not_healthy", "bad_hash", "no_space", "server_refused", "server_reset",
    "server_timeout", "offline", "fetch_failed", "paused",
    "busy", "cancelled",
  ]);
  const cases = [
    ["not_running: the hub is not running", "not_running"],
    // The list's order decides, not where the code stands in the text.
    ["fetch_failed: models: offline", "offline"],
    ["busy: not_running yet", "not_running"],
    ["move_failed: no_space on the target", "move_failed"],
    ["bad_hash: cancelled", "bad_hash"],
    ["http_404: not found", "http_404: not found"],
    ["", ""],
  ];
  for (const [text, code] of cases) assert.equal(errorCode(text), code, text);
  assert.equal(errorCode(new Error("paused: by the user")), "paused");
});

test("the reason is the text after the first ': '", () => {
  assert.equal(errorReason("move_failed: rename: no room: at all"), "rename: no room: at all");
  assert.equal(errorReason("plain text"), "plain text");
  assert.equal(errorReason("a:b"), "a:b");
  assert.equal(errorReason("code: "), "");
});
