-- The clustering pass reloads every unknown face in (at_ms, event_id)
-- order and prunes by at_ms: read in index order, with no sort of the
-- embeddings' rows.
CREATE INDEX IF NOT EXISTS unknown_faces_at ON unknown_faces (at_ms, event_id);
