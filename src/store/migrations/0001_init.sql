-- Settings, projects, tasks, conversation messages, accounts and the audit log.

CREATE TABLE settings (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE projects (
  id              TEXT PRIMARY KEY,
  name            TEXT NOT NULL,
  root_path       TEXT NOT NULL DEFAULT '',
  main_vendor     TEXT NOT NULL DEFAULT '',
  main_model      TEXT NOT NULL DEFAULT '',
  main_speed      TEXT NOT NULL DEFAULT 'std',
  main_account_id TEXT NOT NULL DEFAULT '',
  created_at      TEXT NOT NULL,
  updated_at      TEXT NOT NULL
);

CREATE TABLE tasks (
  id         TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  title      TEXT NOT NULL,
  state      TEXT NOT NULL CHECK (state IN ('running', 'stopped', 'done', 'archived')),
  inherit    INTEGER NOT NULL DEFAULT 1 CHECK (inherit IN (0, 1)),
  vendor     TEXT NOT NULL DEFAULT '',
  model      TEXT NOT NULL DEFAULT '',
  speed      TEXT NOT NULL DEFAULT 'std',
  account_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX tasks_project_state ON tasks(project_id, state);

CREATE TABLE messages (
  id         TEXT PRIMARY KEY,
  task_id    TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
  seq        INTEGER NOT NULL,
  role       TEXT NOT NULL,
  blocks     TEXT NOT NULL,
  origin     TEXT NOT NULL,
  usage      TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (task_id, seq)
);

CREATE TABLE accounts (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  vendor     TEXT NOT NULL,
  channel    TEXT NOT NULL CHECK (channel IN ('api', 'sub')),
  plan       TEXT NOT NULL DEFAULT '',
  health     TEXT NOT NULL DEFAULT 'unknown',
  meter      TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE audit (
  id      INTEGER PRIMARY KEY AUTOINCREMENT,
  at      TEXT NOT NULL,
  event   TEXT NOT NULL,
  subject TEXT NOT NULL,
  detail  TEXT NOT NULL DEFAULT ''
);
