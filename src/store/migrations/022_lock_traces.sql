CREATE TABLE lock_traces (
  event_id TEXT PRIMARY KEY REFERENCES events (id) ON DELETE CASCADE,
  lock_id TEXT NOT NULL,
  incident_id TEXT REFERENCES incidents (id) ON DELETE SET NULL,
  did TEXT NOT NULL,
  kind TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  onset_ms INTEGER NOT NULL DEFAULT 0,
  sensitivity TEXT NOT NULL DEFAULT '',
  params TEXT NOT NULL DEFAULT '',
  clip_from_ms INTEGER NOT NULL DEFAULT 0,
  clip_to_ms INTEGER NOT NULL DEFAULT 0,
  trace TEXT NOT NULL DEFAULT '[]',
  auto_tune TEXT,
  created_ms INTEGER NOT NULL
);

CREATE INDEX lock_traces_lock ON lock_traces (lock_id, at_ms);
CREATE INDEX lock_traces_at ON lock_traces (at_ms);
CREATE INDEX lock_traces_incident ON lock_traces (incident_id);
