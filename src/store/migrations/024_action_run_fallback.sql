ALTER TABLE action_runs ADD COLUMN fallback TEXT;
