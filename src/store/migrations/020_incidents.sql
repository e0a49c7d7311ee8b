-- Locks are deleted softly so that history keeps the object's name; every
-- alert belongs to an incident; every push is a row.
ALTER TABLE locks ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE locks ADD COLUMN deleted_ms INTEGER;

UPDATE locks SET name = COALESCE(json_extract(definition, '$.name'), '')
  WHERE json_valid(definition);

-- Locks that old lock events still name come back as deleted locks.
INSERT INTO locks (id, did, definition, armed, state, state_since, created_ms, name, deleted_ms)
  SELECT label, MIN(did), '{}', 0, 'unknown', 0, MIN(start_ms), '(đã xoá)', MAX(end_ms)
  FROM events
  WHERE kind IN ('lock_moved', 'lock_removed', 'lock_touched', 'lock_approaching',
                 'lock_loitering', 'lock_occluded', 'zone_entered')
    AND label GLOB 'lock_[0-9a-f]*'
    AND label NOT IN (SELECT id FROM locks)
  GROUP BY label;

CREATE INDEX locks_live ON locks (deleted_ms, did);

CREATE TABLE incidents (
  id TEXT PRIMARY KEY,
  subject_kind TEXT NOT NULL,
  lock_id TEXT REFERENCES locks (id),
  zone_id TEXT REFERENCES restricted_zones (id) ON DELETE SET NULL,
  did TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT '',
  severity INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  opened_ms INTEGER NOT NULL,
  closed_ms INTEGER NOT NULL DEFAULT 0,
  close_reason TEXT NOT NULL DEFAULT '',
  acked_by TEXT,
  acked_ms INTEGER NOT NULL DEFAULT 0,
  verdict TEXT,
  event_id TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX incidents_opened ON incidents (opened_ms, id);
CREATE INDEX incidents_lock ON incidents (lock_id, state);
CREATE INDEX incidents_zone ON incidents (zone_id, opened_ms);
CREATE INDEX incidents_kind ON incidents (subject_kind, state, opened_ms);

INSERT INTO incidents (id, subject_kind, zone_id, did, kind, state, opened_ms, closed_ms, data)
  SELECT z.id, 'zone',
         (SELECT r.id FROM restricted_zones r WHERE r.id = z.zone_id),
         COALESCE(CASE WHEN json_valid(z.data) THEN json_extract(z.data, '$.cameras[0]') END, ''),
         z.kind, z.state, z.start_ms, z.end_ms, z.data
  FROM zone_incidents z;

DROP TABLE zone_incidents;

ALTER TABLE events ADD COLUMN lock_id TEXT REFERENCES locks (id);
ALTER TABLE events ADD COLUMN incident_id TEXT REFERENCES incidents (id) ON DELETE SET NULL;

CREATE INDEX events_lock ON events (lock_id, start_ms);
CREATE INDEX events_incident ON events (incident_id);

UPDATE events SET lock_id = label
  WHERE kind IN ('lock_moved', 'lock_removed', 'lock_touched', 'lock_approaching',
                 'lock_loitering', 'lock_occluded', 'zone_entered')
    AND label IN (SELECT id FROM locks);

-- The analysis writes the lock id into label; name the lock of every new
-- lock event.
CREATE TRIGGER events_lock_id AFTER INSERT ON events
  WHEN NEW.lock_id IS NULL AND NEW.label GLOB 'lock_[0-9a-f]*'
BEGIN
  UPDATE events SET lock_id = NEW.label
    WHERE id = NEW.id AND EXISTS (SELECT 1 FROM locks WHERE id = NEW.label);
END;

INSERT INTO incidents (id, subject_kind, lock_id, did, kind, severity, state, opened_ms,
                       closed_ms, close_reason, event_id)
  SELECT 'inc_' || substr(id, 5), 'lock', lock_id, did, kind,
         CASE kind WHEN 'lock_approaching' THEN 1 WHEN 'lock_moved' THEN 3
                   WHEN 'lock_removed' THEN 4 ELSE 2 END,
         'closed', start_ms, end_ms, 'migrated', id
  FROM events WHERE lock_id IS NOT NULL;

UPDATE events SET incident_id = 'inc_' || substr(id, 5) WHERE lock_id IS NOT NULL;

CREATE TABLE notifications (
  id INTEGER PRIMARY KEY,
  incident_id TEXT REFERENCES incidents (id) ON DELETE CASCADE,
  event_id TEXT NOT NULL DEFAULT '',
  did TEXT NOT NULL DEFAULT '',
  collapse_id TEXT NOT NULL DEFAULT '',
  severity INTEGER NOT NULL DEFAULT 0,
  loc_key TEXT NOT NULL,
  title_loc_key TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'push',
  ok INTEGER NOT NULL DEFAULT 1,
  sent_ms INTEGER NOT NULL,
  superseded_by INTEGER REFERENCES notifications (id) ON DELETE SET NULL
);

CREATE INDEX notifications_camera ON notifications (did, sent_ms);
CREATE INDEX notifications_incident ON notifications (incident_id, id);

CREATE TABLE notification_deliveries (
  notification_id INTEGER NOT NULL REFERENCES notifications (id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  status TEXT NOT NULL,
  apns_id TEXT,
  ms INTEGER NOT NULL,
  PRIMARY KEY (notification_id, device_id)
);

ALTER TABLE action_runs ADD COLUMN incident_id TEXT REFERENCES incidents (id) ON DELETE SET NULL;

UPDATE action_runs
  SET incident_id = (SELECT e.incident_id FROM events e WHERE e.id = action_runs.event_id)
  WHERE EXISTS (SELECT 1 FROM events e
                WHERE e.id = action_runs.event_id AND e.incident_id IS NOT NULL);

CREATE INDEX action_runs_incident ON action_runs (incident_id);

CREATE TABLE rule_locks (
  rule_id TEXT NOT NULL REFERENCES rules (id) ON DELETE CASCADE,
  lock_id TEXT NOT NULL REFERENCES locks (id) ON DELETE CASCADE,
  PRIMARY KEY (rule_id, lock_id)
);

CREATE INDEX rule_locks_lock ON rule_locks (lock_id);

INSERT OR IGNORE INTO rule_locks (rule_id, lock_id)
  SELECT r.id, j.value
  FROM rules r,
       json_each(CASE WHEN json_valid(r.definition) THEN r.definition ELSE '{}' END,
                 '$.trigger.lock_ids') j
  WHERE j.value IN (SELECT id FROM locks WHERE deleted_ms IS NULL);
