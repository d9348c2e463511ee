-- Idempotent side effects of workbench workflows.

CREATE TABLE phase2_actions (
  task_id     TEXT NOT NULL REFERENCES phase2_workflows(task_id) ON DELETE CASCADE,
  action_id   TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  kind        TEXT NOT NULL,
  state       TEXT NOT NULL CHECK (state IN ('running', 'succeeded', 'failed', 'unknown')),
  receipt     TEXT NOT NULL DEFAULT '{}',
  started_at  TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (task_id, action_id)
);
