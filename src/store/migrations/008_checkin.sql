CREATE TABLE group_member_info (
  group_id TEXT NOT NULL,
  person_id TEXT NOT NULL,
  external_id TEXT,
  role TEXT,
  consent_by TEXT,
  consent_written INTEGER NOT NULL DEFAULT 0,
  consent_purpose TEXT,
  consent_ms INTEGER,
  joined_ms INTEGER NOT NULL,
  PRIMARY KEY (group_id, person_id)
);

CREATE INDEX group_member_info_person ON group_member_info (person_id);

CREATE TABLE checkin_points (
  id TEXT PRIMARY KEY,
  definition TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);

CREATE TABLE checkins (
  id TEXT PRIMARY KEY,
  person_id TEXT,
  person_key TEXT NOT NULL,
  person_name TEXT NOT NULL,
  point_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  confidence REAL,
  masked INTEGER NOT NULL DEFAULT 0,
  event_id TEXT,
  source TEXT NOT NULL,
  edited_by TEXT
);

CREATE INDEX checkins_time ON checkins (at_ms, id);
CREATE INDEX checkins_person ON checkins (person_key, at_ms);
CREATE INDEX checkins_event ON checkins (event_id);

CREATE TABLE checkin_pending (
  id TEXT PRIMARY KEY,
  person_id TEXT,
  person_key TEXT NOT NULL,
  person_name TEXT NOT NULL,
  point_id TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  confidence REAL,
  masked INTEGER NOT NULL DEFAULT 0,
  event_id TEXT
);

CREATE INDEX checkin_pending_time ON checkin_pending (at_ms, id);

CREATE TABLE checkin_days (
  person_key TEXT NOT NULL,
  day TEXT NOT NULL,
  first_in_ms INTEGER,
  last_out_ms INTEGER,
  present_ms INTEGER NOT NULL,
  complete INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (person_key, day)
);

CREATE TABLE checkin_marks (
  rule_id TEXT NOT NULL,
  person_key TEXT NOT NULL,
  day TEXT NOT NULL,
  PRIMARY KEY (rule_id, person_key, day)
);
