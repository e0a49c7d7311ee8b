CREATE TABLE event_tracks (
  event_id TEXT PRIMARY KEY REFERENCES events (id) ON DELETE CASCADE,
  did TEXT NOT NULL,
  track_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  person_id TEXT,
  points TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL
);

ALTER TABLE checkin_pending ADD COLUMN kind TEXT NOT NULL DEFAULT 'seen';
