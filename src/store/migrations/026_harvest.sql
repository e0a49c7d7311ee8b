CREATE TABLE event_frames (
  frame_id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  track_id TEXT NOT NULL,
  ts_ms INTEGER NOT NULL,
  meta TEXT NOT NULL,
  jpeg BLOB NOT NULL,
  created_ms INTEGER NOT NULL
);

CREATE INDEX event_frames_event ON event_frames (event_id, track_id, ts_ms);
CREATE INDEX event_frames_track ON event_frames (track_id);

CREATE TABLE event_harvests (
  event_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  sig TEXT NOT NULL,
  meta TEXT NOT NULL DEFAULT '{}',
  created_ms INTEGER NOT NULL
);

CREATE TRIGGER event_frames_event_gone AFTER DELETE ON events
BEGIN
  DELETE FROM event_frames WHERE event_id = OLD.id OR track_id = OLD.id;
  DELETE FROM event_harvests WHERE event_id = OLD.id;
END;

ALTER TABLE track_labels ADD COLUMN frame_ids TEXT NOT NULL DEFAULT '';
ALTER TABLE track_labels ADD COLUMN samples_pending INTEGER NOT NULL DEFAULT 0;

CREATE TABLE view_priors (
  did TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  updated_ms INTEGER NOT NULL
);

CREATE TRIGGER view_priors_camera_gone AFTER DELETE ON cameras
BEGIN
  DELETE FROM view_priors WHERE did = OLD.did;
END;
