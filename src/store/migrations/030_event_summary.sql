-- The summary of displayed events counts them per bucket and kind over a
-- start range: this index holds every column it reads, so the count never
-- visits the wide event rows.
CREATE INDEX events_summary ON events (start_ms, review_kind, did) WHERE merged_into IS NULL AND review_kind IS NOT NULL;
