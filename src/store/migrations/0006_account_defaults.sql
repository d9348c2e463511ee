-- Per-account default model and speed, hidden models, CLI identity, pending sign-ins.

ALTER TABLE accounts ADD COLUMN default_model TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN default_speed TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN disabled_models TEXT NOT NULL DEFAULT '[]';
ALTER TABLE accounts ADD COLUMN identity TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN pending INTEGER NOT NULL DEFAULT 0;
