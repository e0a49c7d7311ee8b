CREATE TABLE restricted_zones (
  id TEXT PRIMARY KEY,
  definition TEXT NOT NULL,
  runtime TEXT NOT NULL DEFAULT '{}',
  created_ms INTEGER NOT NULL
);

CREATE TABLE zone_incidents (
  id TEXT PRIMARY KEY,
  zone_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL
);

CREATE INDEX zone_incidents_start ON zone_incidents (start_ms, id);
CREATE INDEX zone_incidents_zone ON zone_incidents (zone_id, start_ms);
