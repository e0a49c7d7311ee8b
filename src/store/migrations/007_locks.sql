ALTER TABLE cameras ADD COLUMN tracking TEXT NOT NULL DEFAULT '';

CREATE TABLE locks (
  id TEXT PRIMARY KEY,
  did TEXT NOT NULL,
  definition TEXT NOT NULL,
  armed INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'unknown',
  state_since INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL
);

CREATE INDEX locks_camera ON locks (did, created_ms);
