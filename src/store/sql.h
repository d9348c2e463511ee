// A small SQLite layer: a pool of connections with fixed settings,
// statements with bound arguments, and transactions that begin with
// "BEGIN IMMEDIATE" and are rolled back unless committed. Every statement
// runs under a Ctx: a cancelled context ends it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace zek::store::sql {

// The payload of every error that SQLite reports (found with As<SqliteError>).
// The error's text is SQLite's message ("UNIQUE constraint failed: ...").
struct SqliteError {
  int code = 0;      // primary result code (SQLITE_CONSTRAINT, SQLITE_BUSY, ...)
  int extended = 0;  // extended result code
};

// True when err carries a SQLite constraint failure (CHECK, NOT NULL,
// UNIQUE, PRIMARY KEY, FOREIGN KEY).
bool IsConstraint(const Error& err);
// True when err is SQLite's "database is locked" (busy) failure.
bool IsBusy(const Error& err);
// True when SQLite found the file damaged or not a database at all.
bool IsDamaged(const Error& err);

// The path as handed to SQLite: never read as a URI or as ":memory:"
// (a relative path gets a leading "./").
std::string PlainPath(const std::string& path);

inline const Sentinel kPoolClosed{"sql: database is closed"};
// The database file or its folder may not be written.
inline const Sentinel kDatabaseReadOnly{"database is read-only"};

// One argument bound to a statement parameter.
class Arg {
 public:
  enum class Kind { kNull, kInt, kReal, kText };
  Arg(std::nullptr_t) : kind_(Kind::kNull) {}               // NOLINT
  Arg(bool b) : kind_(Kind::kInt), i_(b ? 1 : 0) {}         // NOLINT
  Arg(int v) : kind_(Kind::kInt), i_(v) {}                  // NOLINT
  Arg(long v) : kind_(Kind::kInt), i_(v) {}                 // NOLINT
  Arg(long long v) : kind_(Kind::kInt), i_(v) {}            // NOLINT
  Arg(double v) : kind_(Kind::kReal), d_(v) {}              // NOLINT
  Arg(std::string_view s) : kind_(Kind::kText), s_(s) {}    // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), s_(s) {}  // NOLINT
  Arg(const char* s) : kind_(Kind::kText), s_(s) {}         // NOLINT

  Kind kind() const { return kind_; }
  int64_t Int() const { return i_; }
  double Real() const { return d_; }
  std::string_view Text() const { return s_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double d_ = 0;
  std::string_view s_;
};
using Args = std::initializer_list<Arg>;

// The current row of a running query. Valid only inside the row callback.
class Row {
 public:
  enum class Type { kNull, kInt, kReal, kText, kBlob };
  int Columns() const;
  Type TypeOf(int col) const;
  bool IsNull(int col) const { return TypeOf(col) == Type::kNull; }
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  // Valid until the next row.
  std::string_view TextView(int col) const;

  // Strict readers: a value of another storage class is an error naming the
  // column, as a scan into a typed field would be.
  Result<int64_t> GetInt(int col) const;
  Result<double> GetReal(int col) const;
  Result<std::string> GetText(int col) const;

 private:
  friend class Conn;
  explicit Row(void* stmt) : stmt_(stmt) {}
  void* stmt_;
};

using RowFn = std::function<Status(const Row&)>;

// A connection of the pool, leased to one caller at a time.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, Args args = {});
  // Runs a query and calls fn for each row; an error of fn ends the query
  // and is returned.
  Status Query(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn);
  // Runs a query and calls fn for its first row only; false when there is
  // no row.
  Result<bool> QueryRow(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn);
  // Runs a script of several statements (no arguments).
  Status ExecScript(const Ctx& ctx, std::string_view sql);
  // True when no transaction is open on this connection.
  bool AutoCommit() const;
  // True when the database could only be opened for reading (a file or
  // folder without write permission), whatever was asked.
  bool ReadOnly() const;

  // Opens one connection to a database file by its plain path (never
  // interpreted as a URI). Used by the pool and for short-lived side
  // connections.
  struct OpenOptions {
    bool read_only = false;
    bool create = true;
    // A path whose last part is a symbolic link is refused.
    bool no_follow = false;
  };
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, OpenOptions opts);

  struct Impl;  // defined by the implementation

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Pool;

// A leased connection; goes back to the pool when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) { o.pool_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Release(); }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();
  // Closes the connection instead of returning it (it is in a bad state).
  void Discard();

 private:
  friend class Pool;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A transaction begun with "BEGIN IMMEDIATE" on a leased connection. Rolled
// back when destroyed without Commit, whatever the path out.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx() { (void)Rollback(); }  // a connection stuck in its transaction is discarded

  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, Args args = {}) { return lease_->Exec(ctx, sql, args); }
  Status Query(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn) {
    return lease_->Query(ctx, sql, args, fn);
  }
  Result<bool> QueryRow(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn) {
    return lease_->QueryRow(ctx, sql, args, fn);
  }
  Status ExecScript(const Ctx& ctx, std::string_view sql) { return lease_->ExecScript(ctx, sql); }
  Conn& conn() { return *lease_; }

  // Commits; on failure the transaction stays open and is rolled back when
  // the Tx is destroyed.
  Status Commit();
  // Rolls back (never interrupted) and returns the connection to the pool.
  // Doing nothing after Commit or a previous Rollback.
  Status Rollback();

 private:
  friend class Pool;
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
};

// At most `max_open` connections to one database file, each set up on
// opening with: busy time-out 5,000 ms (first, so the settings after it
// wait for a lock instead of failing), WAL journal mode, foreign keys on,
// synchronous NORMAL.
class Pool {
 public:
  struct Options {
    int max_open = 4;
  };
  // Opens the first connection at once (so a bad file fails here).
  static Result<std::unique_ptr<Pool>> Open(std::string path, Options opts);
  static Result<std::unique_ptr<Pool>> Open(std::string path) { return Open(std::move(path), Options{}); }
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits for a free connection (or until ctx is done).
  Result<Lease> Acquire(const Ctx& ctx);
  // BEGIN IMMEDIATE on a leased connection.
  Result<Tx> Begin(const Ctx& ctx);

  // One statement on any free connection.
  Result<int64_t> Exec(const Ctx& ctx, std::string_view sql, Args args = {});
  Status Query(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn);
  Result<bool> QueryRow(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn);

  // Closes every idle connection; leased ones are closed when returned.
  // Acquire fails afterwards.
  Status Close();
  const std::string& path() const { return path_; }
  // Connections open right now (idle and leased).
  int OpenCount() const;

 private:
  friend class Lease;
  explicit Pool(std::string path, Options opts) : path_(std::move(path)), opts_(opts) {}
  void Return(std::unique_ptr<Conn> c);
  std::string path_;
  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace zek::store::sql
