-- Staged write proposals, arbitration answers and write commits.

CREATE TABLE m1_write_proposals (
  subtask_id TEXT NOT NULL REFERENCES subtasks(id) ON DELETE CASCADE,
  attempt    INTEGER NOT NULL,
  payload    TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (subtask_id, attempt)
);

CREATE TABLE m1_arbitrations (
  run_id     TEXT PRIMARY KEY REFERENCES orch_runs(id) ON DELETE CASCADE,
  input_hash TEXT NOT NULL,
  raw        TEXT NOT NULL,
  created_at TEXT NOT NULL
);

CREATE TABLE m1_write_commits (
  run_id     TEXT NOT NULL REFERENCES orch_runs(id) ON DELETE CASCADE,
  group_key  TEXT NOT NULL,
  payload    TEXT NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('prepared', 'applied')),
  updated_at TEXT NOT NULL,
  PRIMARY KEY (run_id, group_key)
);
