// For the store's own areas (and their tests): the handle's connection pool
// and sequence lock, the time text of now, and reading rows into records
// (one row by its key, kNotFound when missing; every row of a query; one
// integer).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "store/sql.h"
#include "store/store.h"

namespace zek::store {

// The store's connection pool, for statements of the areas.
sql::Pool& DB(Store& st);
// The store's sequence lock (see Store).
std::mutex& SequenceLock(Store& st);
// The time text of the current instant.
std::string NowText();
// Beside the database: the schema version and the files' state its last
// good close left, with which the next opening skips the quick check.
inline constexpr std::string_view kCheckedSuffix = ".checked";

// Called by Store::Snapshot at "copy:moved", when its copy has taken its
// place and its metadata has not; nullptr: none. Crash tests stop there.
void SetSnapshotHookForTesting(void (*hook)(std::string_view point));

// scan: Result<T>(const sql::Row&).
template <typename T, typename Scan>
Result<T> GetOne(sql::Pool& db, const Ctx& ctx, std::string_view query, sql::Args args, Scan scan) {
  T out{};
  bool found = ZEK_TRY(db.QueryRow(ctx, query, args, [&](const sql::Row& r) -> Status {
    out = ZEK_TRY(scan(r));
    return Ok();
  }));
  if (!found) return Fail(kNotFound);
  return out;
}

// Appends every row of the query to out.
template <typename List, typename Scan>
Status AppendAll(sql::Pool& db, const Ctx& ctx, std::string_view query, sql::Args args, Scan scan, List& out) {
  return db.Query(ctx, query, args, [&](const sql::Row& r) -> Status {
    out.push_back(ZEK_TRY(scan(r)));
    return Ok();
  });
}

// The first column of the query's first row as an integer (0 without rows).
template <typename Q>
Result<int64_t> QueryInt(Q& q, const Ctx& ctx, std::string_view query, sql::Args args) {
  int64_t v = 0;
  ZEK_TRY(q.QueryRow(ctx, query, args, [&](const sql::Row& r) -> Status {
    v = ZEK_TRY(r.GetInt(0));
    return Ok();
  }));
  return v;
}

// kNotFound when an update or delete touched no row.
inline Status NotFoundUnless(int64_t changed) {
  if (changed == 0) return Fail(kNotFound);
  return Ok();
}

}  // namespace zek::store
