ALTER TABLE checkins ADD COLUMN method TEXT NOT NULL DEFAULT '';
ALTER TABLE checkins ADD COLUMN provisional INTEGER NOT NULL DEFAULT 0;
ALTER TABLE checkin_pending ADD COLUMN method TEXT NOT NULL DEFAULT '';

CREATE TABLE checkin_presence (
  person_key TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  since_ms INTEGER NOT NULL,
  last_seen_ms INTEGER,
  point_id TEXT,
  in_id TEXT,
  out_id TEXT,
  updated_ms INTEGER NOT NULL
);
