// Reading rows into records, shared by the store's areas: one row by its
// key (kNotFound when missing), every row of a query, one integer.
#pragma once

#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "store/sql.h"
#include "store/store.h"

namespace zek::store {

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
