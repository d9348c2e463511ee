-- Several folders per project; each existing root becomes the first folder.

CREATE TABLE project_dirs (
  id         TEXT PRIMARY KEY,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  path       TEXT NOT NULL,
  label      TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (project_id, path)
);

CREATE INDEX project_dirs_project ON project_dirs(project_id, sort_order, created_at);

INSERT INTO project_dirs (id, project_id, path, label, sort_order, created_at, updated_at)
  SELECT 'd-' || id, id, root_path, '', 0, created_at, updated_at
  FROM projects
  WHERE root_path <> '';
