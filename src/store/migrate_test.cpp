/*
 * Checks the loading of migration scripts and their application to real SQLite files. The first
 * tests feed LoadMigrations small made-up lists and compare the embedded scripts with the files in
 * the source tree. The others open databases: new ones, ones stopped at an earlier version, ones
 * with a changed or newer history, and one opened by two processes at once. Where a refusal must
 * leave the database alone, it is dumped before and after and the texts compared. The latest
 * version, 15, and the expected tables are literals here, so a new script means updating them.
 */
#include "store/migrate.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/codec.h"
#include "store/accounts.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::Dump;
using testing::MustOpen;
using testing::RawExec;
using testing::RawText;
using testing::TempDir;

TEST(LoadMigrations, NamesAndVersions) {
  struct Case {
    std::vector<EmbeddedFile> files;
    std::string err;  // empty: loads
    std::vector<int64_t> versions;
  };
  // README.md is skipped, input order does not matter, and an empty list loads as no migrations.
  // The last case pairs 0001 with 1: different names, same number, so the second stands at
  // position 2 with version 1 and is refused.
  const std::vector<Case> cases = {
      {{{"0001_a.sql", "A"}, {"0002_b.sql", "B"}, {"README.md", "x"}}, "", {1, 2}},
      {{{"0002_b.sql", "B"}, {"0001_a.sql", "A"}}, "", {1, 2}},
      {{}, "", {}},
      {{{"init.sql", ""}}, "store: bad migration name \"init.sql\"", {}},
      {{{"x1_init.sql", ""}},
       "store: bad migration version in \"x1_init.sql\": strconv.Atoi: parsing \"x1\": invalid syntax",
       {}},
      {{{"0001_a.sql", ""}, {"0003_c.sql", ""}},
       "store: migrations must be consecutive from 1, got 3 at position 2",
       {}},
      {{{"0002_b.sql", ""}}, "store: migrations must be consecutive from 1, got 2 at position 1", {}},
      {{{"0001_a.sql", ""}, {"1_again.sql", ""}},
       "store: migrations must be consecutive from 1, got 1 at position 2",
       {}},
  };
  for (const Case& c : cases) {
    auto m = LoadMigrations(c.files);
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.err;
      EXPECT_EQ(m.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    std::vector<int64_t> got;
    for (const auto& x : *m) got.push_back(x.version);
    EXPECT_EQ(got, c.versions);
  }
  auto m = LoadMigrations({{{"0001_a.sql", "A"}}});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].sha, Sha256Hex("A"));
  EXPECT_EQ((*m)[0].name, "0001_a.sql");
}

// The embedded scripts are the files' exact bytes.
TEST(LoadMigrations, EmbeddedScriptsAreTheFiles) {
  auto m = LoadMigrations();
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 15u);
  EXPECT_EQ(Store::LatestSchemaVersion(), 15);
  for (const Migration& x : *m) {
    // Binary mode keeps the file's bytes as they are. A file that cannot be opened reads as empty
    // text and so differs from a script with content.
    std::ifstream f(std::string(ZEK_SOURCE_DIR) + "/src/store/migrations/" + x.name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), x.sql) << x.name;
  }
}

// Neither new nor new/folder exists yet, so opening has to create the folders as well.
TEST(Migrate, FreshDatabase) {
  TempDir dir;
  auto s = MustOpen(dir / "new/folder/zek.db");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s->SchemaVersion(Ctx()), 15);
  auto m = LoadMigrations();
  std::vector<std::string> rows;
  ASSERT_TRUE(DB(*s).Query(Ctx(), "SELECT version, name, sha256, applied_at FROM schema_migrations ORDER BY version",
                           {}, [&](const sql::Row& r) -> Status {
                             // rows grows at the end of each callback, so its size is the index of
                             // the current row; ORDER BY version lines that up with the sorted
                             // migrations.
                             const Migration& x = (*m)[rows.size()];
                             EXPECT_EQ(r.Int(0), x.version);
                             EXPECT_EQ(r.Text(1), x.name);
                             EXPECT_EQ(r.Text(2), x.sha);
                             // Parsing and formatting again must give the same text, which shows
                             // that the recorded time is in the store's own format.
                             EXPECT_EQ(r.Text(3), TimeText(ParseTimeText(r.Text(3))));
                             rows.push_back(r.Text(3));
                             return Ok();
                           }));
  EXPECT_EQ(rows.size(), 15u);
  EXPECT_EQ(RawText(DB(*s), "SELECT count(*) FROM sqlite_master WHERE name IN ('vyr_node', 'audit_chain')"), "0");
  ASSERT_TRUE(s->Close());

  // A second open applies nothing.
  std::string before = Dump(dir / "new/folder/zek.db");
  auto again = MustOpen(dir / "new/folder/zek.db");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Close());
  EXPECT_EQ(Dump(dir / "new/folder/zek.db"), before);
}

// Every table's columns, in order, after the last script.
TEST(Migrate, SchemaColumns) {
  TempDir dir;
  auto s = MustOpen(dir / "zek.db");
  ASSERT_TRUE(s);
  // Each value is a table's column names in table order, joined by single spaces. SQLite's ADD
  // COLUMN appends, so a column added that way belongs at the end.
  const std::map<std::string, std::string> want = {
      {"settings", "key value updated_at"},
      {"audit", "id at event subject detail"},
      {"schema_migrations", "version name sha256 applied_at"},
      {"projects",
       "id name root_path main_vendor main_model main_speed main_account_id created_at updated_at work_mode "
       "route_default concurrency budget_cap subtask_cap egress"},
      {"project_dirs", "id project_id path label sort_order created_at updated_at"},
      {"tasks",
       "id project_id title state inherit vendor model speed account_id created_at updated_at route_override "
       "budget_cap"},
      {"messages", "id task_id seq role blocks origin usage created_at"},
      {"accounts",
       "id name vendor channel plan health meter created_at updated_at sort_order sample auth_state auth_detail "
       "auth_checked_at auth_verified secret_enc secret_hint default_model default_speed disabled_models identity "
       "pending"},
      {"models", "id account_id vendor alias model_id speeds sort_order context_k price_note created_at updated_at"},
      {"orch_runs", "id task_id seq state route paused prompt plan summary failure created_at updated_at"},
      {"subtasks",
       "id run_id task_id seq title input expected budget_cap timeout_sec verify_cmd group_key role vendor model "
       "speed account_id channel state attempt failure_kind failure_msg created_at updated_at visible_task_id "
       "depends_on write_path write_paths"},
      {"subtask_outputs", "subtask_id attempt raw archived created_at"},
      {"m1_output_versions", "subtask_id attempt raw created_at"},
      {"trail_entries", "id task_id run_id subtask_id seq kind conclusion evidence cost origin milestone created_at"},
      {"ledger_entries",
       "id project_id task_id run_id subtask_id role route vendor model account_id channel tokens_in tokens_out "
       "amount currency tier created_at"},
      {"task_notes", "task_id text updated_at"},
      {"snippets", "id title body project_id ord uses created_at updated_at"},
      {"m1_write_proposals", "subtask_id attempt payload created_at"},
      {"m1_arbitrations", "run_id input_hash raw created_at"},
      {"m1_write_commits", "run_id group_key payload state updated_at"},
      {"phase2_workflows", "task_id revision snapshot updated_at"},
      {"phase2_commands", "task_id request_id fingerprint revision"},
      {"phase2_events", "task_id seq kind state at"},
      {"phase2_actions", "task_id action_id fingerprint kind state receipt started_at finished_at"},
  };
  std::map<std::string, std::string> got;
  std::vector<std::string> tables;
  // sqlite_sequence is SQLite's own table for AUTOINCREMENT and belongs to no script.
  ASSERT_TRUE(DB(*s).Query(Ctx(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence'",
                           {}, [&](const sql::Row& r) -> Status {
                             tables.push_back(r.Text(0));
                             return Ok();
                           }));
  for (const auto& t : tables) {
    std::string cols;
    // notnull is quoted because it is also a keyword in SQLite. pk is 0 for an ordinary column and
    // otherwise its place in the primary key, from 1.
    ASSERT_TRUE(DB(*s).Query(Ctx(), "SELECT name, \"notnull\", pk FROM pragma_table_info(?)", {t},
                             [&](const sql::Row& r) -> Status {
                               // NOT NULL everywhere but single-column keys.
                               if (r.Int(2) == 0 || t == "phase2_commands") {
                                 // Key columns are passed over, since SQLite does not mark them
                                 // NOT NULL by itself; those of phase2_commands are checked all
                                 // the same.
                                 EXPECT_EQ(r.Int(1), 1) << t << "." << r.Text(0);
                               }
                               cols += (cols.empty() ? "" : " ") + r.Text(0);
                               return Ok();
                             }));
    got[t] = cols;
  }
  EXPECT_EQ(got, want);
  std::string indexes;
  // SQLite gives the indexes it makes for keys and UNIQUE rules names that start with
  // sqlite_autoindex_, so this filter leaves the ones the scripts name.
  ASSERT_TRUE(DB(*s).Query(Ctx(),
                           "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' "
                           "ORDER BY name",
                           {}, [&](const sql::Row& r) -> Status {
                             indexes += r.Text(0) + " ";
                             return Ok();
                           }));
  EXPECT_EQ(indexes,
            "idx_snippets_scope ledger_entries_project ledger_entries_subtask ledger_entries_task m1_visible_task "
            "models_account project_dirs_project subtasks_task tasks_project_state ");
}

// The tables' own rules and cascades.
TEST(Migrate, ConstraintsAndCascades) {
  TempDir dir;
  auto s = MustOpen(dir / "zek.db");
  ASSERT_TRUE(s);
  sql::Pool& db = DB(*s);
  auto exec = [&](std::string_view q) { return db.Exec(Ctx(), q); };
  ASSERT_TRUE(exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('p', 'P', 't', 't')"));
  ASSERT_TRUE(
      exec("INSERT INTO tasks (id, project_id, title, state, created_at, updated_at) "
           "VALUES ('t', 'p', 'T', 'stopped', 't', 't')"));
  // The states are limited by the table itself: this row differs from the accepted one in its ID
  // and its state, and paused must be refused as a constraint failure.
  auto paused = exec(
      "INSERT INTO tasks (id, project_id, title, state, created_at, updated_at) "
      "VALUES ('t2', 'p', 'T', 'paused', 't', 't')");
  ASSERT_FALSE(paused);
  EXPECT_TRUE(sql::IsConstraint(paused.error()));
  ASSERT_TRUE(
      exec("INSERT INTO orch_runs (id, task_id, seq, state, route, prompt, created_at, updated_at) "
           "VALUES ('r', 't', 1, 'idle', 'eco', 'x', 't', 't')"));
  // visible_task_id is the last value. It may be empty on several subtasks, as in s1 and s2, but a
  // non-empty value is unique: v is taken by s3, so s4 is refused.
  std::string sub =
      "INSERT INTO subtasks (id, run_id, task_id, seq, title, input, expected, budget_cap, timeout_sec, "
      "state, created_at, updated_at, visible_task_id) VALUES ";
  ASSERT_TRUE(exec(sub + "('s1', 'r', 't', 1, 'a', 'i', 'e', 1, 1, 'queued', 't', 't', '')"));
  ASSERT_TRUE(exec(sub + "('s2', 'r', 't', 2, 'a', 'i', 'e', 1, 1, 'queued', 't', 't', '')"));
  ASSERT_TRUE(exec(sub + "('s3', 'r', 't', 3, 'a', 'i', 'e', 1, 1, 'queued', 't', 't', 'v')"));
  EXPECT_FALSE(exec(sub + "('s4', 'r', 't', 4, 'a', 'i', 'e', 1, 1, 'queued', 't', 't', 'v')"));
  // The same pattern for subtask_id in the ledger: l1 and l2 both leave it empty and pass, while
  // l4 repeats s1 and is refused.
  std::string led =
      "INSERT INTO ledger_entries (id, project_id, task_id, subtask_id, role, vendor, model, tier, "
      "created_at) VALUES ";
  ASSERT_TRUE(exec(led + "('l1', 'p', 't', '', 'lead', 'v', 'm', 'unknown', 't')"));
  ASSERT_TRUE(exec(led + "('l2', 'p', 't', '', 'lead', 'v', 'm', 'unknown', 't')"));
  ASSERT_TRUE(exec(led + "('l3', 'p', 't', 's1', 'worker', 'v', 'm', 'unknown', 't')"));
  EXPECT_FALSE(exec(led + "('l4', 'p', 't', 's1', 'worker', 'v', 'm', 'unknown', 't')"));
  ASSERT_TRUE(exec("INSERT INTO subtask_outputs (subtask_id, attempt, raw, created_at) VALUES ('s1', 1, 'x', 't')"));
  ASSERT_TRUE(
      exec("INSERT INTO phase2_workflows (task_id, revision, snapshot, updated_at) VALUES ('t', 1, '{}', 't')"));
  ASSERT_TRUE(exec("INSERT INTO phase2_events (task_id, seq, kind, state, at) VALUES ('t', 1, 'k', 's', 't')"));

  // One delete must clear the rows below the task in the five tables checked next. subtask_outputs
  // has no task column, so its row has to go by way of its subtask.
  ASSERT_TRUE(exec("DELETE FROM tasks WHERE id = 't'"));
  for (std::string_view table : {"orch_runs", "subtasks", "subtask_outputs", "phase2_workflows", "phase2_events"}) {
    EXPECT_EQ(RawText(db, fmt::format("SELECT count(*) FROM {}", table)), "0") << table;
  }
  // Ledger entries are not tied to the task's life: the three accepted rows, l1 to l3, remain
  // after it is gone.
  EXPECT_EQ(RawText(db, "SELECT count(*) FROM ledger_entries"), "3");
}

// A database built by the first k scripts, holding rows, reaches the last
// version with the copies and defaults of the later scripts.
TEST(Migrate, FromEveryEarlierVersion) {
  auto all = LoadMigrations();
  ASSERT_TRUE(all);
  // k runs from 1 to 14, so every version short of the last serves once as the starting point.
  for (size_t k = 1; k < all->size(); ++k) {
    SCOPED_TRACE("built by scripts 1.." + std::to_string(k));
    TempDir dir;
    std::string path = dir / "zek.db";
    {
      // Opened as a bare pool, because opening a Store would apply all the scripts at once.
      auto pool = sql::Pool::Open(path);
      ASSERT_TRUE(pool);
      // A prefix from version 1 is a complete list to Migrate, which then stops at version k.
      std::vector<Migration> first(all->begin(), all->begin() + static_cast<long>(k));
      ASSERT_TRUE(Migrate(**pool, first));
      sql::Pool& db = **pool;
      // These inserts name columns that exist from script 1 on, so the same statements work for
      // each k and later columns take their defaults.
      ASSERT_TRUE(db.Exec(Ctx(),
                          "INSERT INTO projects (id, name, root_path, created_at, updated_at) "
                          "VALUES ('p1', 'Alpha', '/work/alpha', '2026-01-01T00:00:00.000000000Z', "
                          "'2026-01-02T00:00:00.000000000Z')"));
      ASSERT_TRUE(db.Exec(Ctx(),
                          "INSERT INTO tasks (id, project_id, title, state, created_at, updated_at) "
                          "VALUES ('t1', 'p1', 'T', 'stopped', 'c', 'u')"));
      ASSERT_TRUE(db.Exec(Ctx(),
                          "INSERT INTO accounts (id, name, vendor, channel, created_at, updated_at) "
                          "VALUES ('a1', 'Main', 'openai', 'api', 'c', 'u')"));
      // Runs, subtasks and outputs are added from k = 2 on; the checks on them further down use
      // the same condition.
      if (k >= 2) {
        ASSERT_TRUE(db.Exec(Ctx(),
                            "INSERT INTO orch_runs (id, task_id, seq, state, route, prompt, created_at, updated_at) "
                            "VALUES ('r1', 't1', 1, 'idle', 'eco', 'go', 'c', 'u')"));
        ASSERT_TRUE(db.Exec(Ctx(),
                            "INSERT INTO subtasks (id, run_id, task_id, seq, title, input, expected, budget_cap, "
                            "timeout_sec, state, created_at, updated_at) "
                            "VALUES ('s1', 'r1', 't1', 1, 'a', 'i', 'e', 1, 60, 'done', 'c', 'u')"));
        ASSERT_TRUE(db.Exec(Ctx(),
                            "INSERT INTO subtask_outputs (subtask_id, attempt, raw, created_at) "
                            "VALUES ('s1', 2, 'raw out', 'oc')"));
      }
      ASSERT_TRUE(db.Close());
    }
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    sql::Pool& db = DB(*s);
    EXPECT_EQ(*s->SchemaVersion(Ctx()), 15);
    EXPECT_EQ(RawText(db, "SELECT count(*) FROM schema_migrations"), "15");
    // The columns run together without separators: work_mode M0, route_default eco, concurrency 2,
    // budget_cap 0.0, subtask_cap 0.0, egress ask.
    EXPECT_EQ(RawText(db,
                      "SELECT work_mode || route_default || concurrency || budget_cap || subtask_cap || egress "
                      "FROM projects"),
              "M0eco20.00.0ask");
    // The folder copy is made only when the project existed before script 4.
    EXPECT_EQ(RawText(db,
                      "SELECT group_concat(id || '|' || path || '|' || label || '|' || sort_order || '|' || "
                      "created_at || '|' || updated_at) FROM project_dirs"),
              k < 4 ? "d-p1|/work/alpha||0|2026-01-01T00:00:00.000000000Z|2026-01-02T00:00:00.000000000Z" : "");
    // Read through GetAccount, not raw SQL, to show that a row written without the later columns
    // still decodes into a full record.
    auto a = GetAccount(*s, Ctx(), "a1");
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Meter.Kind, "unknown");
    EXPECT_EQ(a->Auth.State, "unknown");
    EXPECT_EQ(a->Order, 0);
    EXPECT_FALSE(a->Pending);
    EXPECT_TRUE(a->DisabledModels.empty() && !a->DisabledModels.IsNull());
    EXPECT_EQ(
        RawText(db, "SELECT secret_enc || secret_hint || default_model || default_speed || identity FROM accounts"),
        "");
    EXPECT_EQ(RawText(db, "SELECT route_override || budget_cap FROM tasks"), "0.0");
    if (k >= 2) {
      // Between the bars: visible_task_id empty, depends_on [], write_path empty, write_paths [].
      EXPECT_EQ(RawText(db,
                        "SELECT visible_task_id || '|' || depends_on || '|' || write_path || '|' || write_paths "
                        "FROM subtasks"),
                "|[]||[]");
      // Rows in subtask_outputs before script 10 runs are copied, here as s1, attempt 2, raw out,
      // oc. For k of 10 or more the insert came after that copy, so the table stays empty.
      EXPECT_EQ(RawText(db, "SELECT group_concat(subtask_id || attempt || raw || created_at) FROM m1_output_versions"),
                k < 10 ? "s12raw outoc" : "");
    }
    EXPECT_EQ(RawText(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('vyr_node', 'audit_chain')"), "0");
  }
}

TEST(Migrate, RefusesAChangedScriptAndLeavesTheDatabase) {
  TempDir dir;
  std::string path = dir / "zek.db";
  {
    auto pool = sql::Pool::Open(path);
    ASSERT_TRUE(pool);
    auto all = LoadMigrations();
    // Five of the fifteen scripts are applied, so ten are still pending when the open fails; none
    // of them may run.
    ASSERT_TRUE(Migrate(**pool, std::vector<Migration>(all->begin(), all->begin() + 5)));
    // One character of the recorded hash differs.
    ASSERT_TRUE((*pool)->Exec(Ctx(),
                              "UPDATE schema_migrations SET sha256 = substr(sha256, 1, 63) || "
                              "CASE substr(sha256, 64) WHEN '0' THEN '1' ELSE '0' END WHERE version = 3"));
  }
  std::string before = Dump(path);
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kMigrationModified));
  EXPECT_EQ(s.error().Text(), "store: applied migration was modified: 0003_models_accounts.sql");
  EXPECT_EQ(Dump(path), before);
}

TEST(Migrate, RefusesANewerDatabaseAndLeavesIt) {
  TempDir dir;
  std::string path = dir / "zek.db";
  {
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    // One row naming version 16 is enough to make the database count as newer; no schema change
    // goes with it.
    ASSERT_TRUE(DB(*s).Exec(Ctx(), "INSERT INTO schema_migrations VALUES (16, '0016_next.sql', 'x', 'now')"));
  }
  std::string before = Dump(path);
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kSchemaNewer));
  EXPECT_EQ(s.error().Text(),
            "store: database schema is newer than this build: db has version 16, this build knows up to 15");
  EXPECT_EQ(Dump(path), before);
}

// A database holding a table of the first script but no bookkeeping gets
// the empty bookkeeping table and is refused; nothing else changes.
TEST(Migrate, TableWithoutBookkeeping) {
  TempDir dir;
  std::string path = dir / "zek.db";
  ASSERT_TRUE(RawExec(path,
                      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT); "
                      "INSERT INTO settings VALUES ('ui.locale', 'en')"));
  auto s = Store::Open(path);
  ASSERT_FALSE(s);
  // With no record of it, Migrate tries script 1, whose own CREATE TABLE meets the existing
  // settings table.
  EXPECT_EQ(s.error().Text(), "store: migration 0001_init.sql failed: table settings already exists");
  std::string dump = Dump(path);
  // schema_migrations is created outside the script's transaction, so it survives with no rows,
  // while settings keeps its one row.
  EXPECT_NE(dump.find("== schema_migrations\n== settings\nui.locale|en|\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.substr(0, 2), "0|");  // user_version
  // No table of the failed script may stay behind, and projects stands for them.
  EXPECT_EQ(dump.find("projects"), std::string::npos);
}

// Two processes opening one old database at once both succeed.
TEST(Migrate, TwoProcessesMigrateOneDatabase) {
  // Repeated because the interleaving of the two processes can differ from run to run.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    std::string path = dir / "zek.db";
    {
      // Starts at version 1, leaving 14 scripts to contend for. The pool is gone before the fork,
      // as an SQLite connection must not be carried into a child process.
      auto pool = sql::Pool::Open(path);
      ASSERT_TRUE(pool);
      auto all = LoadMigrations();
      ASSERT_TRUE(Migrate(**pool, std::vector<Migration>(all->begin(), all->begin() + 1)));
    }
    // The pipe is a starting gate. Nothing is written to it: a child's read returns once every
    // write end is closed, so each child closes its own copy first and the parent closes the last
    // one after both forks.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves through _exit on both paths, so it never returns into the test framework
      // or runs the destructors of the parent's objects, such as dir.
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);
        auto s = Store::Open(path);
        if (!s) {
          fprintf(stderr, "child: %s\n", s.error().Text().c_str());
          ::_exit(1);
        }
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // both children start now
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // A child ended by a signal fails here too, since WIFEXITED is then false.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    auto s = MustOpen(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->SchemaVersion(Ctx()), 15);
    EXPECT_EQ(RawText(DB(*s), "SELECT count(*) FROM schema_migrations"), "15");
  }
}

}  // namespace
}  // namespace zek::store
