CREATE TABLE segments (
  id INTEGER PRIMARY KEY,
  did TEXT NOT NULL,
  quality TEXT NOT NULL CHECK (quality IN ('hd', 'sd')),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  path TEXT NOT NULL UNIQUE,
  codec TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  frames INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX segments_time ON segments (did, quality, start_ms);
CREATE INDEX segments_end ON segments (did, end_ms);

CREATE TABLE event_clips (
  event_id TEXT NOT NULL,
  part INTEGER NOT NULL DEFAULT 1,
  did TEXT NOT NULL,
  quality TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  path TEXT NOT NULL,
  codec TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  fps REAL NOT NULL DEFAULT 0,
  pre_roll_ms INTEGER NOT NULL DEFAULT 0,
  post_roll_ms INTEGER NOT NULL DEFAULT 0,
  truncated INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'ready' CHECK (state IN ('ready', 'expired')),
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (event_id, part)
);

CREATE INDEX event_clips_age ON event_clips (state, pinned, end_ms);

CREATE TABLE recording_settings (
  did TEXT PRIMARY KEY,
  mode TEXT NOT NULL DEFAULT 'events' CHECK (mode IN ('events', 'continuous', 'off')),
  continuous_quality TEXT NOT NULL DEFAULT 'hd' CHECK (continuous_quality IN ('hd', 'sd', 'sd+hd_events')),
  audio INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE system_events (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  did TEXT,
  at_ms INTEGER NOT NULL,
  detail TEXT
);

CREATE INDEX system_events_at ON system_events (at_ms DESC);

ALTER TABLE cameras ADD COLUMN enabled_at INTEGER NOT NULL DEFAULT 0;
