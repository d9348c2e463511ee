-- Work modes: project and task settings, rounds, subtasks, their outputs,
-- the trail and the cost ledger.

ALTER TABLE projects ADD COLUMN work_mode TEXT NOT NULL DEFAULT 'M0' CHECK (work_mode IN ('M0', 'M1'));
ALTER TABLE projects ADD COLUMN route_default TEXT NOT NULL DEFAULT 'eco' CHECK (route_default IN ('fast', 'acc', 'eco'));
ALTER TABLE projects ADD COLUMN concurrency INTEGER NOT NULL DEFAULT 2 CHECK (concurrency >= 1);
ALTER TABLE projects ADD COLUMN budget_cap REAL NOT NULL DEFAULT 0 CHECK (budget_cap >= 0);
ALTER TABLE projects ADD COLUMN subtask_cap REAL NOT NULL DEFAULT 0 CHECK (subtask_cap >= 0);

ALTER TABLE tasks ADD COLUMN route_override TEXT NOT NULL DEFAULT '' CHECK (route_override IN ('', 'fast', 'acc', 'eco'));
ALTER TABLE tasks ADD COLUMN budget_cap REAL NOT NULL DEFAULT 0 CHECK (budget_cap >= 0);

CREATE TABLE orch_runs (
  id         TEXT PRIMARY KEY,
  task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  seq        INTEGER NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('idle', 'planning', 'dispatching', 'collecting', 'closing', 'done', 'failed', 'cancelled')),
  route      TEXT NOT NULL CHECK (route IN ('fast', 'acc', 'eco')),
  paused     INTEGER NOT NULL DEFAULT 0 CHECK (paused IN (0, 1)),
  prompt     TEXT NOT NULL,
  plan       TEXT NOT NULL DEFAULT '',
  summary    TEXT NOT NULL DEFAULT '',
  failure    TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (task_id, seq)
);

CREATE TABLE subtasks (
  id           TEXT PRIMARY KEY,
  run_id       TEXT NOT NULL REFERENCES orch_runs(id) ON DELETE CASCADE,
  task_id      TEXT NOT NULL,
  seq          INTEGER NOT NULL,
  title        TEXT NOT NULL,
  input        TEXT NOT NULL,
  expected     TEXT NOT NULL,
  budget_cap   REAL NOT NULL CHECK (budget_cap > 0),
  timeout_sec  INTEGER NOT NULL CHECK (timeout_sec > 0),
  verify_cmd   TEXT NOT NULL DEFAULT '',
  group_key    TEXT NOT NULL DEFAULT '',
  role         TEXT NOT NULL DEFAULT 'worker' CHECK (role IN ('worker', 'verify')),
  vendor       TEXT NOT NULL DEFAULT '',
  model        TEXT NOT NULL DEFAULT '',
  speed        TEXT NOT NULL DEFAULT '',
  account_id   TEXT NOT NULL DEFAULT '',
  channel      TEXT NOT NULL DEFAULT '',
  state        TEXT NOT NULL CHECK (state IN ('queued', 'running', 'done', 'failed', 'cancelled')),
  attempt      INTEGER NOT NULL DEFAULT 0,
  failure_kind TEXT NOT NULL DEFAULT '',
  failure_msg  TEXT NOT NULL DEFAULT '',
  created_at   TEXT NOT NULL,
  updated_at   TEXT NOT NULL,
  UNIQUE (run_id, seq)
);

CREATE INDEX subtasks_task ON subtasks(task_id, state);

CREATE TABLE subtask_outputs (
  subtask_id TEXT PRIMARY KEY REFERENCES subtasks(id) ON DELETE CASCADE,
  attempt    INTEGER NOT NULL,
  raw        TEXT NOT NULL,
  archived   INTEGER NOT NULL DEFAULT 1 CHECK (archived IN (0, 1)),
  created_at TEXT NOT NULL
);

CREATE TABLE trail_entries (
  id         TEXT PRIMARY KEY,
  task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  run_id     TEXT NOT NULL DEFAULT '',
  subtask_id TEXT NOT NULL DEFAULT '',
  seq        INTEGER NOT NULL,
  kind       TEXT NOT NULL CHECK (kind IN ('triplet', 'failure', 'verify', 'milestone', 'note', 'switch')),
  conclusion TEXT NOT NULL,
  evidence   TEXT NOT NULL DEFAULT '[]',
  cost       TEXT NOT NULL DEFAULT '{}',
  origin     TEXT NOT NULL DEFAULT '{}',
  milestone  INTEGER NOT NULL DEFAULT 0 CHECK (milestone IN (0, 1)),
  created_at TEXT NOT NULL,
  UNIQUE (task_id, seq)
);

CREATE TABLE ledger_entries (
  id         TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task_id    TEXT NOT NULL,
  run_id     TEXT NOT NULL DEFAULT '',
  subtask_id TEXT NOT NULL DEFAULT '',
  role       TEXT NOT NULL CHECK (role IN ('lead', 'worker', 'verify')),
  route      TEXT NOT NULL DEFAULT '',
  vendor     TEXT NOT NULL,
  model      TEXT NOT NULL,
  account_id TEXT NOT NULL DEFAULT '',
  channel    TEXT NOT NULL DEFAULT '',
  tokens_in  INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0,
  amount     REAL NOT NULL DEFAULT 0,
  currency   TEXT NOT NULL DEFAULT '',
  tier       TEXT NOT NULL CHECK (tier IN ('official', 'manual', 'local_est', 'unknown')),
  created_at TEXT NOT NULL
);

CREATE UNIQUE INDEX ledger_entries_subtask ON ledger_entries(subtask_id) WHERE subtask_id <> '';
CREATE INDEX ledger_entries_task ON ledger_entries(task_id);
CREATE INDEX ledger_entries_project ON ledger_entries(project_id);
