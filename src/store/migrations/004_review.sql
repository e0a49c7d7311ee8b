ALTER TABLE events ADD COLUMN merged_into TEXT;
ALTER TABLE events ADD COLUMN review_kind TEXT;
ALTER TABLE events ADD COLUMN review_end_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN review_open INTEGER NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN review_kinds TEXT NOT NULL DEFAULT '[]';
ALTER TABLE events ADD COLUMN review_people TEXT NOT NULL DEFAULT '[]';
ALTER TABLE events ADD COLUMN review_groups TEXT NOT NULL DEFAULT '[]';
ALTER TABLE events ADD COLUMN review_confidence REAL NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN merged_count INTEGER NOT NULL DEFAULT 1;
ALTER TABLE events ADD COLUMN prev_id TEXT;

CREATE INDEX events_merged ON events (merged_into);
CREATE INDEX events_review ON events (did, start_ms DESC, id DESC) WHERE merged_into IS NULL;
