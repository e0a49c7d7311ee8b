-- Who made a rule: a shared viewer's account id, NULL for the owner. A
-- viewer may change, delete or test only the rules it made.
ALTER TABLE rules ADD COLUMN created_by TEXT;
