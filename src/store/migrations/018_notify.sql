CREATE TABLE notify_devices (
  device_id TEXT PRIMARY KEY,
  owner INTEGER NOT NULL,
  account_id TEXT NOT NULL,
  sealed_key TEXT NOT NULL,
  kid TEXT NOT NULL,
  unseen INTEGER NOT NULL DEFAULT 0,
  seen_ms INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL
);

CREATE TABLE notify_mutes (
  account_id TEXT NOT NULL,
  did TEXT NOT NULL,
  until_ms INTEGER NOT NULL,
  PRIMARY KEY (account_id, did)
);
