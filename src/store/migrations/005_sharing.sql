CREATE TABLE camera_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);

CREATE TABLE camera_group_members (
  group_id TEXT NOT NULL REFERENCES camera_groups (id) ON DELETE CASCADE,
  did TEXT NOT NULL,
  PRIMARY KEY (group_id, did)
);

CREATE TABLE grants (
  grant_id TEXT PRIMARY KEY,
  version INTEGER NOT NULL,
  account_id TEXT NOT NULL,
  account_key BLOB NOT NULL,
  share_id TEXT NOT NULL DEFAULT '',
  blob TEXT NOT NULL,
  not_after INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL CHECK (state IN ('active', 'revoked')),
  issued_ms INTEGER NOT NULL,
  received_ms INTEGER NOT NULL
);

CREATE INDEX grants_account ON grants (account_id, state);

CREATE TABLE view_log (
  id INTEGER PRIMARY KEY,
  grant_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  did TEXT NOT NULL,
  session TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER
);

CREATE INDEX view_log_start ON view_log (start_ms DESC, id DESC);
