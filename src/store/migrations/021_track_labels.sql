CREATE TABLE track_labels (
  track_id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  did TEXT NOT NULL,
  track INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  verdict TEXT NOT NULL,
  person_id TEXT,
  was_person_id TEXT,
  was_kind TEXT NOT NULL,
  was_by TEXT,
  correction INTEGER NOT NULL DEFAULT 0,
  sample_ids TEXT NOT NULL DEFAULT '[]',
  by_device TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);

CREATE INDEX track_labels_event ON track_labels (event_id);
CREATE INDEX track_labels_at ON track_labels (at_ms);
CREATE INDEX track_labels_person ON track_labels (person_id, at_ms);

CREATE TRIGGER track_labels_event_gone AFTER DELETE ON events
BEGIN
  DELETE FROM track_labels WHERE track_id = OLD.id;
END;
