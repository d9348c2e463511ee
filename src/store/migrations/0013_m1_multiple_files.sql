-- Several declared write paths per subtask.

ALTER TABLE subtasks ADD COLUMN write_paths TEXT NOT NULL DEFAULT '[]';
