-- Node registration and the chained audit log are gone.

DROP TABLE IF EXISTS audit_chain;
DROP TABLE IF EXISTS vyr_node;
