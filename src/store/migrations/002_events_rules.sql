CREATE TABLE events (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  did TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  open INTEGER NOT NULL DEFAULT 1,
  track_id INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL DEFAULT '',
  person_id TEXT,
  group_ids TEXT NOT NULL DEFAULT '[]',
  confidence REAL NOT NULL DEFAULT 0,
  masked INTEGER NOT NULL DEFAULT 0,
  identity TEXT,
  snapshot TEXT,
  pinned INTEGER NOT NULL DEFAULT 0,
  updated_ms INTEGER NOT NULL
);

CREATE INDEX events_start ON events (start_ms DESC, id DESC);
CREATE INDEX events_kind ON events (kind, start_ms DESC, id DESC);
CREATE INDEX events_camera ON events (did, start_ms DESC, id DESC);
CREATE INDEX events_person ON events (person_id, start_ms DESC, id DESC);

CREATE TABLE action_runs (
  id INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL REFERENCES events (id) ON DELETE CASCADE,
  rule_id TEXT,
  kind TEXT NOT NULL,
  name TEXT,
  ok INTEGER NOT NULL,
  status INTEGER,
  error TEXT,
  duration_ms INTEGER,
  at_ms INTEGER NOT NULL
);

CREATE INDEX action_runs_event ON action_runs (event_id);

CREATE TABLE rules (
  id TEXT PRIMARY KEY,
  definition TEXT NOT NULL,
  last_fired_ms INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL
);
