/*
 * Turns the embedded SQL scripts into a checked, ordered list and applies the missing ones to a
 * database. LoadMigrations reads each version from the file name, hashes the bytes, and refuses a
 * list that is not 1, 2, 3, ... Migrate then compares that list with the rows of
 * schema_migrations, refuses a newer or altered history, and runs each unrecorded script in a
 * transaction of its own. The hash links the two: it is computed at load, recorded on applying and
 * compared on later runs.
 */
#include "store/migrate.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"
#include "store/store.h"

namespace zek::store {

// extern makes these declarations; a plain const here would define a separate object local to this
// file.
extern const std::string_view kMigration0001;
extern const std::string_view kMigration0002;
extern const std::string_view kMigration0003;
extern const std::string_view kMigration0004;
extern const std::string_view kMigration0005;
extern const std::string_view kMigration0006;
extern const std::string_view kMigration0007;
extern const std::string_view kMigration0008;
extern const std::string_view kMigration0009;
extern const std::string_view kMigration0010;
extern const std::string_view kMigration0011;
extern const std::string_view kMigration0012;
extern const std::string_view kMigration0013;
extern const std::string_view kMigration0014;
extern const std::string_view kMigration0015;

// The array is static, so the returned span stays valid. A new script needs both a declaration
// above and an entry here.
std::span<const EmbeddedFile> EmbeddedMigrations() {
  static const EmbeddedFile files[] = {
      {"0001_init.sql", kMigration0001},
      {"0002_workmode.sql", kMigration0002},
      {"0003_models_accounts.sql", kMigration0003},
      {"0004_project_dirs.sql", kMigration0004},
      {"0005_vyr.sql", kMigration0005},
      {"0006_account_defaults.sql", kMigration0006},
      {"0007_egress.sql", kMigration0007},
      {"0008_notes_snippets.sql", kMigration0008},
      {"0009_drop_vyr.sql", kMigration0009},
      {"0010_m1_visible_tasks.sql", kMigration0010},
      {"0011_m1_controlled_write.sql", kMigration0011},
      {"0012_m1_arbitration.sql", kMigration0012},
      {"0013_m1_multiple_files.sql", kMigration0013},
      {"0014_phase2_workflows.sql", kMigration0014},
      {"0015_phase2_actions.sql", kMigration0015},
  };
  return files;
}

namespace {

// A decimal integer with an optional sign, as strconv.Atoi reads it; the
// error texts are that parser's.
Result<int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return Fail(NewError("strconv.Atoi: parsing {}: invalid syntax", Quote(s)));
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A negative number may be one larger in magnitude: 2^63 fits as -9223372036854775808, while the
  // largest positive value is 2^63 - 1.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || v > limit) return Fail(NewError("strconv.Atoi: parsing {}: value out of range", Quote(s)));
  // Negates while still unsigned, where wrapping is defined; negating 2^63 as an int64_t would
  // overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Result<std::vector<Migration>> LoadMigrations(std::span<const EmbeddedFile> files) {
  std::vector<Migration> out;
  for (const EmbeddedFile& f : files) {
    if (!text::HasSuffix(f.name, ".sql")) continue;
    size_t us = f.name.find('_');
    if (us == std::string_view::npos) return Fail(NewError("store: bad migration name {}", Quote(f.name)));
    // For 0001_init.sql the underscore is at index 4, so 0001 is parsed and gives 1.
    auto v = Atoi(f.name.substr(0, us));
    if (!v) return Fail(Errorf("store: bad migration version in {}: {}", Quote(f.name), v.error()));
    // sql stays a view of f.bytes, so the script bytes must outlive the result; the name is
    // copied.
    out.push_back(Migration{*v, std::string(f.name), f.bytes, Sha256Hex(f.bytes)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // After sorting, version must equal index + 1, which catches a gap, a duplicate and a wrong
  // start at once: 1, 3 fails at position 2, and so does 1, 1.
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].version != static_cast<int64_t>(i + 1)) {
      return Fail(
          NewError("store: migrations must be consecutive from 1, got {} at position {}", out[i].version, i + 1));
    }
  }
  return out;
}

// A failure stops at that script; those committed before it stay, and the next run goes on after
// them.
Status Migrate(sql::Pool& db, const std::vector<Migration>& migrations) {
  const Ctx bg;
  ZEK_TRY(db.Exec(bg,
                  "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                  "sha256 TEXT NOT NULL, applied_at TEXT NOT NULL)"));
  std::map<int64_t, std::string> applied;
  ZEK_TRY(db.Query(bg, "SELECT version, sha256 FROM schema_migrations", {}, [&](const sql::Row& r) -> Status {
    int64_t v = ZEK_TRY(r.GetInt(0));
    applied[v] = ZEK_TRY(r.GetText(1));
    return Ok();
  }));
  int64_t latest = migrations.empty() ? 0 : migrations.back().version;
  // Checked before any script runs, so a newer database is refused without applying anything.
  for (const auto& [v, sha] : applied) {
    if (v > latest) {
      return Fail(Errorf("{}: db has version {}, this build knows up to {}", kSchemaNewer, v, latest));
    }
  }
  for (const Migration& m : migrations) {
    auto it = applied.find(m.version);
    if (it != applied.end()) {
      if (it->second != m.sha) return Fail(Errorf("{}: {}", kMigrationModified, m.name));
      continue;
    }
    sql::Tx tx = ZEK_TRY(db.Begin(bg));
    // Another process may have applied it while this one waited for the
    // write lock: look again under the lock.
    std::string recorded;
    bool found = ZEK_TRY(tx.QueryRow(bg, "SELECT sha256 FROM schema_migrations WHERE version = ?", {m.version},
                                     [&](const sql::Row& r) -> Status {
                                       recorded = ZEK_TRY(r.GetText(0));
                                       return Ok();
                                     }));
    if (found) {
      if (recorded != m.sha) return Fail(Errorf("{}: {}", kMigrationModified, m.name));
      continue;  // rolled back by the Tx
    }
    auto st = tx.ExecScript(bg, m.sql);
    if (!st) return Fail(Errorf("store: migration {} failed: {}", m.name, st.error()));
    // Same transaction as the script: a crash leaves either both the schema change and its record
    // or neither.
    ZEK_TRY(tx.Exec(bg, "INSERT INTO schema_migrations (version, name, sha256, applied_at) VALUES (?, ?, ?, ?)",
                    {m.version, m.name, m.sha, TimeText(Time::Now())}));
    ZEK_TRY(tx.Exec(bg, fmt::format("PRAGMA user_version = {}", m.version)));
    ZEK_TRY(tx.Commit());
  }
  return Ok();
}

}  // namespace zek::store
