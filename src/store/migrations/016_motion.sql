CREATE TABLE motion_spans (
  did TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  PRIMARY KEY (did, start_ms)
) WITHOUT ROWID;

CREATE INDEX motion_spans_end ON motion_spans (end_ms);
