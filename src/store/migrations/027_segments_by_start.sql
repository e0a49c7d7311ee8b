-- Ring pruning and clip cuts walk a camera's segments oldest first
-- (ORDER BY start_ms, id): in index order, without sorting every row.
CREATE INDEX segments_by_start ON segments (did, start_ms, id);
