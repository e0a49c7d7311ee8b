CREATE TABLE keycheck (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  salt BLOB NOT NULL,
  tag BLOB NOT NULL
);
CREATE TABLE models (
  modality TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  version TEXT NOT NULL
);
CREATE TABLE people (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  name BLOB NOT NULL,
  consent_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE person_groups (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  name BLOB NOT NULL,
  name_mac BLOB NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
CREATE TABLE group_members (
  group_id TEXT NOT NULL REFERENCES person_groups(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  PRIMARY KEY (group_id, person_id)
);
CREATE INDEX group_members_person ON group_members(person_id);
CREATE TABLE samples (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  source TEXT NOT NULL,
  origin TEXT NOT NULL,
  status TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  quality REAL NOT NULL DEFAULT 0,
  pose TEXT NOT NULL DEFAULT '',
  lighting TEXT NOT NULL DEFAULT '',
  masked INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER,
  conflict_person TEXT NOT NULL DEFAULT '',
  conflict_sim REAL NOT NULL DEFAULT 0,
  content_mac BLOB NOT NULL,
  blob TEXT NOT NULL,
  thumb TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  model_name TEXT NOT NULL DEFAULT '',
  model_version TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX samples_person ON samples(person_id);
CREATE TABLE embeddings (
  sample_id TEXT NOT NULL REFERENCES samples(id) ON DELETE CASCADE,
  variant TEXT NOT NULL,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (sample_id, variant, model_name, model_version)
);
CREATE TABLE prototypes (
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  variant TEXT NOT NULL,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  idx INTEGER NOT NULL,
  sample_id TEXT NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (person_id, variant, model_name, model_version, idx)
);
CREATE TABLE profiles (
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  threshold REAL NOT NULL,
  similar TEXT NOT NULL,
  PRIMARY KEY (person_id, model_name, model_version)
);
CREATE TABLE body_samples (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  sample_id TEXT REFERENCES samples(id) ON DELETE CASCADE,
  origin TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  data BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX body_samples_person ON body_samples(person_id);
CREATE INDEX body_samples_sample ON body_samples(sample_id);
CREATE TABLE jobs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  person_id TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  step TEXT NOT NULL DEFAULT '',
  done INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL DEFAULT 0,
  accepted INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  conflicts INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER
);
CREATE INDEX jobs_person ON jobs(person_id);
CREATE TABLE job_items (
  job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  sample_id TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (job_id, idx)
);
CREATE INDEX job_items_sample ON job_items(sample_id);
