-- Every camera stored before this file is a Mi Home camera whose id is
-- already in the short form, so no stored id changes.
ALTER TABLE cameras ADD COLUMN provider TEXT NOT NULL DEFAULT 'mihome';

CREATE INDEX cameras_provider ON cameras (provider, did);

CREATE TABLE manual_cameras (
  did TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  name TEXT NOT NULL,
  model TEXT NOT NULL,
  connection TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
