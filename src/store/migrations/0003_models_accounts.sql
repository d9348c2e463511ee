-- Account order, sample flag, sign-in state and protected key; user models.

ALTER TABLE accounts ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN sample INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN auth_state TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE accounts ADD COLUMN auth_detail TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN auth_checked_at TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN auth_verified INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN secret_enc TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN secret_hint TEXT NOT NULL DEFAULT '';

CREATE TABLE models (
  id         TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  vendor     TEXT NOT NULL,
  alias      TEXT NOT NULL,
  model_id   TEXT NOT NULL,
  speeds     TEXT NOT NULL DEFAULT '["std"]',
  sort_order INTEGER NOT NULL DEFAULT 0,
  context_k  INTEGER NOT NULL DEFAULT 0,
  price_note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE INDEX models_account ON models(account_id, sort_order);
