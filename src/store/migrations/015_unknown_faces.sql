CREATE TABLE unknown_faces (
  event_id TEXT PRIMARY KEY,
  cluster_id TEXT,
  embedding TEXT,
  at_ms INTEGER NOT NULL
);

CREATE INDEX unknown_faces_cluster ON unknown_faces (cluster_id, at_ms);

CREATE TRIGGER unknown_faces_event_gone AFTER DELETE ON events
BEGIN
  DELETE FROM unknown_faces WHERE event_id = OLD.id;
END;
