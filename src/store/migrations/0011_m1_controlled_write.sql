-- Declared write path of a subtask.

ALTER TABLE subtasks ADD COLUMN write_path TEXT NOT NULL DEFAULT '';
