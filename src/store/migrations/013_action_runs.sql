-- Runs of check-in rules are keyed by the check-in id, so the run history
-- can no longer reference events; triggers remove the runs instead.
CREATE TABLE action_runs_v2 (
  id INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL,
  rule_id TEXT,
  kind TEXT NOT NULL,
  name TEXT,
  ok INTEGER NOT NULL,
  status INTEGER,
  error TEXT,
  duration_ms INTEGER,
  at_ms INTEGER NOT NULL
);

INSERT INTO action_runs_v2 (id, event_id, rule_id, kind, name, ok, status, error, duration_ms, at_ms)
  SELECT id, event_id, rule_id, kind, name, ok, status, error, duration_ms, at_ms FROM action_runs;

DROP TABLE action_runs;
ALTER TABLE action_runs_v2 RENAME TO action_runs;

CREATE INDEX action_runs_event ON action_runs (event_id);
CREATE INDEX action_runs_rule ON action_runs (rule_id, id);

CREATE TRIGGER action_runs_event_gone AFTER DELETE ON events
BEGIN
  DELETE FROM action_runs WHERE event_id = OLD.id;
END;

CREATE TRIGGER action_runs_checkin_gone AFTER DELETE ON checkins
BEGIN
  DELETE FROM action_runs WHERE event_id = OLD.id;
END;
