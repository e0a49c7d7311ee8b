CREATE TABLE grant_blocks (
  grant_id TEXT PRIMARY KEY,
  blocked_ms INTEGER NOT NULL
);

CREATE TABLE grant_devices (
  grant_id TEXT NOT NULL,
  name TEXT NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  PRIMARY KEY (grant_id, name)
);
