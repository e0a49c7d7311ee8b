-- Clean-up by age reads displayed events oldest review end first, and rows
-- never reviewed oldest end first: in index order, stopping at its batch.
CREATE INDEX events_review_end ON events (review_end_ms, id) WHERE merged_into IS NULL AND review_kind IS NOT NULL;
CREATE INDEX events_unreviewed_end ON events (end_ms, id) WHERE merged_into IS NULL AND review_kind IS NULL;
