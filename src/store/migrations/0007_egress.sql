-- Egress policy per project.

ALTER TABLE projects ADD COLUMN egress TEXT NOT NULL DEFAULT 'ask';
