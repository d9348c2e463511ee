// Helpers shared by the store's tests: temporary folders, an opened store,
// raw SQL on a side connection, and a dump that tells whether a database
// changed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/internal.h"
#include "store/projects.h"
#include "store/sql.h"
#include "store/store.h"

#include "testing/testing.h"

namespace zek::store::testing {

using zek::testing::TempDir;

inline std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = Store::Open(path);
  if (!s) ADD_FAILURE() << "open " << path << ": " << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// Runs one statement on a connection of its own (no pool settings).
inline Status RawExec(const std::string& path, std::string_view sql) {
  auto c = ZEK_TRY(sql::Conn::Open(path, {}));
  ZEK_TRY(c->Exec(Ctx(), "PRAGMA foreign_keys = ON"));
  return c->ExecScript(Ctx(), sql);
}

// The first column of the first row, as text ("" when there is none).
inline std::string RawText(sql::Pool& db, std::string_view sql, sql::Args args = {}) {
  std::string out;
  auto r = db.QueryRow(Ctx(), sql, args, [&](const sql::Row& row) -> Status {
    out = row.Text(0);
    return Ok();
  });
  if (!r) ADD_FAILURE() << sql << ": " << r.error().Text();
  return out;
}

// Every table's rows, the schema and user_version as one text.
inline std::string Dump(const std::string& path) {
  auto c = sql::Conn::Open(path, sql::Conn::OpenOptions{.read_only = true, .create = false});
  if (!c) return "open: " + c.error().Text();
  std::string out;
  std::vector<std::string> tables;
  auto add_row = [&](const sql::Row& r) -> Status {
    for (int i = 0; i < r.Columns(); ++i) {
      out += r.IsNull(i) ? "NULL" : r.Text(i);
      out += '|';
    }
    out += '\n';
    return Ok();
  };
  // A query that fails shows in the dump, so no comparison passes over it.
  auto query = [&](const std::string& q, const sql::RowFn& row) {
    if (auto st = (*c)->Query(Ctx(), q, {}, row); !st) out += "query " + q + ": " + st.error().Text() + "\n";
  };
  query("PRAGMA user_version", add_row);
  query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", [&](const sql::Row& r) -> Status {
    if (r.Text(0) == "table") tables.push_back(r.Text(1));
    return add_row(r);
  });
  for (const auto& t : tables) {
    out += "== " + t + "\n";
    query("SELECT * FROM \"" + t + "\" ORDER BY rowid", add_row);
  }
  return out;
}

// A store in a temporary folder holding one project with one task.
class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(DBPath());
    ASSERT_TRUE(store_);
    auto p = CreateProject(*store_, ctx_, "P", "", {});
    ASSERT_TRUE(p);
    project_ = p->ID;
    task_ = NewTask();
  }
  std::string DBPath() const { return dir_ / "zek.db"; }
  std::string NewTask() { return CreateTask(*store_, ctx_, project_, "T")->ID; }
  // The number of rows of a table, as text.
  std::string Count(std::string_view table) {
    return RawText(DB(*store_), "SELECT count(*) FROM " + std::string(table));
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::string project_;
  std::string task_;
  Ctx ctx_;
};

}  // namespace zek::store::testing
