-- Visible tasks and dependencies of subtasks; every output kept per attempt.

ALTER TABLE subtasks ADD COLUMN visible_task_id TEXT NOT NULL DEFAULT '';
ALTER TABLE subtasks ADD COLUMN depends_on TEXT NOT NULL DEFAULT '[]';

CREATE UNIQUE INDEX m1_visible_task ON subtasks(visible_task_id) WHERE visible_task_id <> '';

CREATE TABLE m1_output_versions (
  subtask_id TEXT NOT NULL REFERENCES subtasks(id) ON DELETE CASCADE,
  attempt    INTEGER NOT NULL,
  raw        TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (subtask_id, attempt)
);

INSERT INTO m1_output_versions (subtask_id, attempt, raw, created_at)
  SELECT subtask_id, attempt, raw, created_at FROM subtask_outputs;
