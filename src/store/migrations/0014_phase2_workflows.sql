-- Workbench workflows, the requests applied to them and their events.

CREATE TABLE phase2_workflows (
  task_id    TEXT PRIMARY KEY REFERENCES tasks(id) ON DELETE CASCADE,
  revision   INTEGER NOT NULL CHECK (revision > 0),
  snapshot   TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE phase2_commands (
  task_id     TEXT NOT NULL REFERENCES phase2_workflows(task_id) ON DELETE CASCADE,
  request_id  TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  revision    INTEGER NOT NULL,
  PRIMARY KEY (task_id, request_id)
);

CREATE TABLE phase2_events (
  task_id TEXT NOT NULL REFERENCES phase2_workflows(task_id) ON DELETE CASCADE,
  seq     INTEGER NOT NULL,
  kind    TEXT NOT NULL,
  state   TEXT NOT NULL,
  at      TEXT NOT NULL,
  PRIMARY KEY (task_id, seq)
);
