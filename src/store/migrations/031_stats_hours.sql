-- The statistics report counts displayed events per UTC hour and camera
-- from these tables instead of reading every event of its range. Writers
-- only mark the hours they touch (the triggers below, in the writer's own
-- transaction, reading no review column); the report recounts the marked
-- hours of its range from the events before it reads, so the counts can
-- never drift from the rows. Hours are start_ms / 3600000.
CREATE TABLE stats_hours (
  hour INTEGER NOT NULL,
  did TEXT NOT NULL,
  kind TEXT NOT NULL,
  events INTEGER,
  with_known INTEGER,
  with_unknown INTEGER,
  unknown_people INTEGER,
  several INTEGER,
  vehicle INTEGER,
  animal INTEGER,
  PRIMARY KEY (hour, did, kind)
) WITHOUT ROWID;

-- One row per element value of review_people; a JSON null is kept as the
-- empty blob, which no JSON element reads as.
CREATE TABLE stats_hour_people (
  hour INTEGER NOT NULL,
  did TEXT NOT NULL,
  person NOT NULL,
  events INTEGER,
  last_ms INTEGER,
  PRIMARY KEY (hour, did, person)
) WITHOUT ROWID;

CREATE TABLE stats_dirty (
  hour INTEGER NOT NULL,
  did TEXT NOT NULL,
  PRIMARY KEY (hour, did)
) WITHOUT ROWID;

-- Before the insert too: an INSERT OR REPLACE removes the old row without
-- its delete trigger.
CREATE TRIGGER stats_event_replace BEFORE INSERT ON events BEGIN
  INSERT INTO stats_dirty SELECT start_ms / 3600000, did FROM events WHERE id = NEW.id ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER stats_event_insert AFTER INSERT ON events BEGIN
  INSERT INTO stats_dirty VALUES (NEW.start_ms / 3600000, NEW.did) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER stats_event_update AFTER UPDATE ON events BEGIN
  INSERT INTO stats_dirty VALUES (OLD.start_ms / 3600000, OLD.did), (NEW.start_ms / 3600000, NEW.did)
    ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER stats_event_delete AFTER DELETE ON events BEGIN
  INSERT INTO stats_dirty VALUES (OLD.start_ms / 3600000, OLD.did) ON CONFLICT DO NOTHING;
END;

-- Stored events are counted by the first report that reads their hours.
INSERT INTO stats_dirty SELECT DISTINCT start_ms / 3600000, did FROM events;
