-- Ring pruning, clip cuts and the timeline walk a camera's segments oldest
-- first (ORDER BY start_ms, id): in index order, without sorting. The index
-- also holds what usage totals and timelines read, so those never touch
-- the table.
CREATE INDEX segments_by_start ON segments (did, start_ms, id, end_ms, quality, bytes);

-- Bytes per camera, kept by triggers: the storage report and every prune
-- read them without summing every segment.
CREATE TABLE segment_usage (
  did TEXT PRIMARY KEY,
  segments INTEGER NOT NULL,
  bytes INTEGER NOT NULL
);
INSERT INTO segment_usage (did, segments, bytes) SELECT did, count(*), sum(bytes) FROM segments GROUP BY did;

CREATE TRIGGER segment_usage_insert AFTER INSERT ON segments BEGIN
  INSERT INTO segment_usage (did, segments, bytes) VALUES (new.did, 1, new.bytes)
    ON CONFLICT (did) DO UPDATE SET segments = segments + 1, bytes = bytes + excluded.bytes;
END;

CREATE TRIGGER segment_usage_delete AFTER DELETE ON segments BEGIN
  UPDATE segment_usage SET segments = segments - 1, bytes = bytes - old.bytes WHERE did = old.did;
  DELETE FROM segment_usage WHERE did = old.did AND segments <= 0;
END;

CREATE TRIGGER segment_usage_update AFTER UPDATE OF did, bytes ON segments BEGIN
  UPDATE segment_usage SET segments = segments - 1, bytes = bytes - old.bytes WHERE did = old.did;
  DELETE FROM segment_usage WHERE did = old.did AND segments <= 0;
  INSERT INTO segment_usage (did, segments, bytes) VALUES (new.did, 1, new.bytes)
    ON CONFLICT (did) DO UPDATE SET segments = segments + 1, bytes = bytes + excluded.bytes;
END;
