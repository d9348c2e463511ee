// The embedded migration scripts and the step that applies them. Each
// script is applied once, in its own BEGIN IMMEDIATE transaction, and
// recorded in schema_migrations with the SHA-256 of its exact bytes; a
// recorded script whose bytes changed refuses the database.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "store/sql.h"

namespace zek::store {

// One file of the embedded "migrations" folder.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

struct Migration {
  int64_t version = 0;   // the number before the first "_" of the name
  std::string name;      // "0001_init.sql"
  std::string_view sql;  // the whole script
  std::string sha;       // lower-case hex SHA-256 of the script's bytes
};

// The embedded folder, in name order.
std::span<const EmbeddedFile> EmbeddedMigrations();

// Reads the ".sql" entries of files into migrations sorted by version; the
// versions must be 1, 2, 3, ...
Result<std::vector<Migration>> LoadMigrations(std::span<const EmbeddedFile> files);
inline Result<std::vector<Migration>> LoadMigrations() { return LoadMigrations(EmbeddedMigrations()); }

// Brings the database up to date with `migrations` (all of them must be
// given, in order).
Status Migrate(sql::Pool& db, const std::vector<Migration>& migrations);

}  // namespace zek::store
