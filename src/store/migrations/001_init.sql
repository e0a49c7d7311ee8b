CREATE TABLE pairing (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state TEXT NOT NULL CHECK (state IN ('unpaired', 'paired')),
  salt BLOB,
  verifier BLOB,
  failed_total INTEGER NOT NULL DEFAULT 0,
  failed_streak INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  last_attempt INTEGER NOT NULL DEFAULT 0,
  owner_public_key BLOB,
  owner_cert BLOB,
  owner_name TEXT,
  paired_at INTEGER
);

INSERT INTO pairing (id, state) VALUES (1, 'unpaired');

CREATE TABLE cameras (
  did TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  model TEXT NOT NULL,
  mac TEXT,
  ip TEXT,
  region TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  location TEXT,
  quality TEXT NOT NULL DEFAULT 'auto',
  custom_name TEXT,
  updated_at INTEGER NOT NULL
);
