-- Node registration and the chained audit log.

CREATE TABLE vyr_node (
  id                INTEGER PRIMARY KEY CHECK (id = 1),
  base_url          TEXT NOT NULL DEFAULT '',
  installation_id   TEXT NOT NULL DEFAULT '',
  node_id           TEXT NOT NULL DEFAULT '',
  token_enc         TEXT NOT NULL DEFAULT '',
  state             TEXT NOT NULL DEFAULT 'not_connected',
  since             TEXT NOT NULL DEFAULT '',
  policy_revision   INTEGER NOT NULL DEFAULT 0,
  policy_json       TEXT NOT NULL DEFAULT '',
  manifest_revision INTEGER NOT NULL DEFAULT 0,
  manifest_sequence INTEGER NOT NULL DEFAULT 0,
  manifest_json     TEXT NOT NULL DEFAULT '',
  last_ok_at        TEXT NOT NULL DEFAULT '',
  fail_count        INTEGER NOT NULL DEFAULT 0,
  block_reason      TEXT NOT NULL DEFAULT '',
  updated_at        TEXT NOT NULL DEFAULT ''
);

CREATE TABLE audit_chain (
  seq       INTEGER PRIMARY KEY,
  at        TEXT NOT NULL,
  type      TEXT NOT NULL,
  data      TEXT NOT NULL DEFAULT '{}',
  prev_hash TEXT NOT NULL,
  hash      TEXT NOT NULL,
  sent      INTEGER NOT NULL DEFAULT 0
);

INSERT INTO vyr_node (id) VALUES (1);
