/*
 * Runs SQL on SQLite connections that a pool of limited size lends to one caller at a time. A call
 * on the pool leases a connection, takes a prepared statement from that connection's cache, binds
 * the arguments and steps it while the progress handler watches the caller's context; destructors
 * hand statement and connection back. A transaction keeps its lease until it commits or rolls
 * back. The pool's mutex guards the idle list, the open count and the closed flag, while
 * connections are opened and closed outside it. A failed step gives the context's error or a typed
 * error with SQLite's codes.
 */
#include "store/sql.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/text.h"

namespace zek::store::sql {
namespace {

// Must run before the next call on db, whose message and extended code belong to its latest
// failure. The mask keeps the primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff =
// 19, which is SQLITE_CONSTRAINT.
Error SqlErr(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return Error::Typed(SqliteError{rc & 0xff, ext}, std::move(msg));
}

constexpr int kProgressEvery = 1000;  // virtual machine steps between cancellation checks
constexpr size_t kMaxCached = 256;    // prepared statements kept per connection

}  // namespace

// SQLite may be built to read "file:" names as URIs; a relative path is
// given a "./" so that no path is ever read as a URI or as ":memory:".
std::string PlainPath(const std::string& path) {
  // A leading '/' already rules out both special forms. Without one, "file:x.db" becomes
  // "./file:x.db".
  if (!path.empty() && path[0] == '/') return path;
  return "./" + path;
}

// Compares the primary code, so a constraint failure matches whatever its extended code. An error
// without a SqliteError payload gives false.
bool IsConstraint(const Error& err) {
  const auto* e = err.As<SqliteError>();
  return e != nullptr && e->code == SQLITE_CONSTRAINT;
}

bool IsDamaged(const Error& err) {
  const auto* e = err.As<SqliteError>();
  return e != nullptr && (e->code == SQLITE_CORRUPT || e->code == SQLITE_NOTADB);
}

bool IsBusy(const Error& err) {
  const auto* e = err.As<SqliteError>();
  return e != nullptr && e->code == SQLITE_BUSY;
}

// ---------------------------------------------------------------- Row

int Row::Columns() const { return sqlite3_column_count(static_cast<sqlite3_stmt*>(stmt_)); }

Row::Type Row::TypeOf(int col) const {
  switch (sqlite3_column_type(static_cast<sqlite3_stmt*>(stmt_), col)) {
    case SQLITE_INTEGER:
      return Type::kInt;
    case SQLITE_FLOAT:
      return Type::kReal;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(static_cast<sqlite3_stmt*>(stmt_), col); }
double Row::Real(int col) const { return sqlite3_column_double(static_cast<sqlite3_stmt*>(stmt_), col); }
std::string Row::Text(int col) const { return std::string(TextView(col)); }

// NULL gives an empty view, just as empty text does, so a caller who must tell them apart asks
// TypeOf first. The text is fetched before its length because fetching may convert the value, and
// the length must be that of the UTF-8 result.
std::string_view Row::TextView(int col) const {
  auto* st = static_cast<sqlite3_stmt*>(stmt_);
  const auto* p = sqlite3_column_text(st, col);
  int n = sqlite3_column_bytes(st, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

namespace {
std::string ColumnName(void* stmt, int col) {
  const char* n = sqlite3_column_name(static_cast<sqlite3_stmt*>(stmt), col);
  return n != nullptr ? n : "?";
}
const char* TypeName(Row::Type t) {
  switch (t) {
    case Row::Type::kNull:
      return "NULL";
    case Row::Type::kInt:
      return "INTEGER";
    case Row::Type::kReal:
      return "REAL";
    case Row::Type::kText:
      return "TEXT";
    case Row::Type::kBlob:
      return "BLOB";
  }
  return "?";
}
}  // namespace

Result<int64_t> Row::GetInt(int col) const {
  // The type is read before the value: SQLite leaves sqlite3_column_type undefined once a read has
  // converted the column.
  Type t = TypeOf(col);
  if (t == Type::kInt) return Int(col);
  if (t == Type::kReal) {
    double d = Real(col);
    // A real passes only if it is a whole number: 3.0 gives 3, 2.5 is refused. The bound lies just
    // under 2^63 (about 9.223e18), past which the cast would be undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  if (t == Type::kText) {
    std::string_view s = TextView(col);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be one number in range: "8" gives 8, while "8x" stops before the end and
    // " 8" does not parse.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  return Fail(
      NewError("store: column {} ({}): cannot read {} as an integer", col, ColumnName(stmt_, col), TypeName(t)));
}

Result<double> Row::GetReal(int col) const {
  Type t = TypeOf(col);
  // An integer beyond 2^53 may be rounded, as a double has 53 bits of precision.
  if (t == Type::kInt || t == Type::kReal) return Real(col);
  if (t == Type::kText) {
    std::string s = Text(col);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return v;
  }
  return Fail(NewError("store: column {} ({}): cannot read {} as a number", col, ColumnName(stmt_, col), TypeName(t)));
}

Result<std::string> Row::GetText(int col) const {
  Type t = TypeOf(col);
  if (t == Type::kNull) {
    return Fail(NewError("store: column {} ({}): cannot read NULL as a text", col, ColumnName(stmt_, col)));
  }
  if (t == Type::kBlob) {
    auto* st = static_cast<sqlite3_stmt*>(stmt_);
    const void* p = sqlite3_column_blob(st, col);
    int n = sqlite3_column_bytes(st, col);
    return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  // Numbers are not refused here: SQLite converts them, so the integer 7 reads as "7".
  return Text(col);
}

// ---------------------------------------------------------------- Conn

struct Conn::Impl {
  sqlite3* db = nullptr;
  const Ctx* ctx = nullptr;  // the context of the running statement
  // Owns its statements, keyed by the exact SQL text; two spellings of one query take two entries.
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  // Statements go first: sqlite3_close_v2 keeps a connection alive until its last statement is
  // finalized.
  ~Impl() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    cache.clear();
    if (db != nullptr) sqlite3_close_v2(db);
  }

  // SQLite calls this while a statement runs. Returning 1 makes the step fail with
  // SQLITE_INTERRUPT, which StepErr then maps to the context's error.
  static int Progress(void* p) {
    const auto* self = static_cast<Impl*>(p);
    return self->ctx != nullptr && self->ctx->Done() ? 1 : 0;
  }

  // Maps a failed step to the error a caller sees: the context's own error
  // when the statement was ended because the context is done.
  Error StepErr(int rc) const {
    // Reads ctx, so it must be called while the statement's CtxScope is still alive.
    if ((rc == SQLITE_INTERRUPT || rc == SQLITE_ABORT) && ctx != nullptr && ctx->Done()) return ctx->Err();
    return SqlErr(db, rc);
  }
};

namespace {

// Sets the context seen by the progress handler for one statement.
class CtxScope {
 public:
  // Keeps the former context because a row callback may run another statement on this connection,
  // after which the outer one must see its own again. The context is held by pointer and must
  // outlive the scope.
  CtxScope(const Ctx*& slot, const Ctx& ctx) : slot_(slot), prev_(slot) { slot_ = &ctx; }
  ~CtxScope() { slot_ = prev_; }

 private:
  const Ctx*& slot_;
  const Ctx* prev_;
};

// A prepared statement taken from the connection's cache (or prepared for
// this use when the cached one is busy); reset and unbound when done.
class StmtRef {
 public:
  StmtRef() = default;
  StmtRef(sqlite3_stmt* st, bool owned) : st_(st), owned_(owned) {}
  // Emptying the source leaves one owner, so the statement is not reset or finalized twice.
  StmtRef(StmtRef&& o) noexcept : st_(o.st_), owned_(o.owned_) { o.st_ = nullptr; }
  StmtRef& operator=(StmtRef&&) = delete;
  ~StmtRef() {
    if (st_ == nullptr) return;
    if (owned_) {
      sqlite3_finalize(st_);
    } else {
      // The reset ends a statement left in mid-run, as when QueryRow stops at the first row.
      // Clearing the bindings drops the pointers to the caller's text that Bind stored.
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool owned_ = false;
};

Result<StmtRef> Prepare(Conn::Impl& c, std::string_view sql) {
  auto it = c.cache.find(std::string(sql));
  if (it != c.cache.end() && sqlite3_stmt_busy(it->second) == 0) return StmtRef(it->second, false);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // Nothing is evicted: once 256 statements are held, a new text is prepared for one use. So is a
  // text whose cached statement is busy, as when a row callback runs the same query again, because
  // SQLite refuses to rebind a running statement.
  bool cache = it == c.cache.end() && c.cache.size() < kMaxCached;
  int rc = sqlite3_prepare_v3(c.db, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0,
                              &st, &tail);
  if (rc != SQLITE_OK) return Fail(SqlErr(c.db, rc));
  if (st == nullptr) return Fail(Error("store: empty statement"));
  // SQLite compiles the first statement and points tail behind it. "SELECT 1; SELECT 2" leaves "
  // SELECT 2", which would otherwise be dropped silently.
  if (tail != nullptr && !text::IsBlank(std::string_view(tail, sql.data() + sql.size() - tail))) {
    sqlite3_finalize(st);
    return Fail(Error("store: more than one statement"));
  }
  if (!cache) return StmtRef(st, true);
  c.cache.emplace(std::string(sql), st);
  return StmtRef(st, false);
}

Status Bind(sqlite3* db, sqlite3_stmt* st, Args args) {
  int want = sqlite3_bind_parameter_count(st);
  // SQLite treats an unbound parameter as NULL, so a missing argument would otherwise go
  // unnoticed.
  if (static_cast<int>(args.size()) != want) {
    return Fail(NewError("store: statement wants {} arguments, got {}", want, args.size()));
  }
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    switch (a.kind()) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(st, i);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(st, i, a.Int());
        break;
      case Arg::Kind::kReal:
        rc = sqlite3_bind_double(st, i, a.Real());
        break;
      case Arg::Kind::kText:
        // SQLITE_STATIC means no copy is made: the text must stay alive and unchanged until the
        // StmtRef clears the bindings.
        rc = sqlite3_bind_text64(st, i, a.Text().data(), a.Text().size(), SQLITE_STATIC, SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return Fail(SqlErr(db, rc));
    ++i;
  }
  return Ok();
}

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, OpenOptions opts) {
  // Without SQLite's own mutex, a connection must not be used by two threads at once.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (opts.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  auto impl = std::make_unique<Impl>();
  int rc = sqlite3_open_v2(PlainPath(path).c_str(), &impl->db, flags, nullptr);
  // SQLite may give a handle even when opening fails. The message is read from it first, then the
  // destructor of impl closes it.
  if (rc != SQLITE_OK) return Fail(SqlErr(impl->db, rc));
  // Steps now return primary codes, which StepErr can compare directly; SqlErr still asks the
  // handle for the extended one.
  sqlite3_extended_result_codes(impl->db, 0);
  // The busy time-out comes first: every later setting may need a lock.
  sqlite3_busy_timeout(impl->db, 5000);
  // The handler keeps the address of the Impl, which does not change when the unique_ptr moves
  // into the Conn.
  sqlite3_progress_handler(impl->db, kProgressEvery, &Impl::Progress, impl.get());
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

bool Conn::AutoCommit() const { return sqlite3_get_autocommit(impl_->db) != 0; }
bool Conn::ReadOnly() const { return sqlite3_db_readonly(impl_->db, "main") == 1; }

Result<int64_t> Conn::Exec(const Ctx& ctx, std::string_view sql, Args args) {
  if (ctx.Done()) return Fail(ctx.Err());
  StmtRef st = ZEK_TRY(Prepare(*impl_, sql));
  ZEK_TRY(Bind(impl_->db, st.get(), args));
  CtxScope scope(impl_->ctx, ctx);
  int rc;
  // Rows are skipped, but the statement must be stepped until SQLITE_DONE to run to its end.
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(impl_->StepErr(rc));
  return static_cast<int64_t>(sqlite3_changes64(impl_->db));
}

Status Conn::Query(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn) {
  if (ctx.Done()) return Fail(ctx.Err());
  StmtRef st = ZEK_TRY(Prepare(*impl_, sql));
  ZEK_TRY(Bind(impl_->db, st.get(), args));
  CtxScope scope(impl_->ctx, ctx);
  int rc;
  Row row(st.get());
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    // An error leaves in mid-query; the destructors restore the context and reset the statement.
    ZEK_TRY(fn(row));
  }
  if (rc != SQLITE_DONE) return Fail(impl_->StepErr(rc));
  return Ok();
}

Result<bool> Conn::QueryRow(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn) {
  if (ctx.Done()) return Fail(ctx.Err());
  StmtRef st = ZEK_TRY(Prepare(*impl_, sql));
  ZEK_TRY(Bind(impl_->db, st.get(), args));
  CtxScope scope(impl_->ctx, ctx);
  int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return Fail(impl_->StepErr(rc));
  Row row(st.get());
  ZEK_TRY(fn(row));
  return true;
}

Status Conn::ExecScript(const Ctx& ctx, std::string_view sql) {
  if (ctx.Done()) return Fail(ctx.Err());
  CtxScope scope(impl_->ctx, ctx);
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(impl_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(impl_->StepErr(rc));
  return Ok();
}

// ---------------------------------------------------------------- Lease, Tx

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    // Overwriting conn_ directly would close the old connection without the pool lowering its
    // count.
    Release();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

void Lease::Release() {
  if (conn_ && pool_ != nullptr) pool_->Return(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

void Lease::Discard() {
  if (conn_ && pool_ != nullptr) {
    // Closed before the pool is told, so a waiter woken by Return(nullptr) opens its replacement
    // after this one is gone.
    conn_.reset();
    pool_->Return(nullptr);
  }
  conn_.reset();
  pool_ = nullptr;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)Rollback();  // abandoned; a connection stuck in its transaction is discarded
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Status Tx::Commit() {
  if (!lease_) return Fail(Error("store: transaction already finished"));
  // Runs under the background context, so a caller's cancelled context does not stop the commit.
  // On success the lease is emptied, which makes a later Rollback do nothing and a second Commit
  // fail.
  auto r = lease_->Exec(Ctx::Background(), "COMMIT");
  if (!r) return Fail(r.error());
  lease_.Release();
  return Ok();
}

Status Tx::Rollback() {
  if (!lease_) return Ok();
  Status st;
  // SQLite ends the transaction itself after some errors, such as a full disk; a ROLLBACK would
  // then fail for want of a transaction.
  if (!lease_->AutoCommit()) {
    auto r = lease_->Exec(Ctx::Background(), "ROLLBACK");
    if (!r) st = Fail(r.error());
  }
  // A connection that cannot leave its transaction never goes back to the
  // pool.
  if (!lease_->AutoCommit()) {
    lease_.Discard();
  } else {
    lease_.Release();
  }
  return st;
}

// ---------------------------------------------------------------- Pool

namespace {
Result<std::unique_ptr<Conn>> OpenPoolConn(const std::string& path) {
  auto c = ZEK_TRY(Conn::Open(path, Conn::OpenOptions{.no_follow = true}));
  // SQLite falls back to reading when it may not write: every later write
  // would fail, so the open does.
  if (c->ReadOnly()) return Fail(Errorf("open {}: {}", path, kDatabaseReadOnly));
  // Settings in this order, after the busy time-out set by Open.
  for (std::string_view pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
    ZEK_TRY(c->Query(Ctx::Background(), pragma, {}, [](const Row&) { return Ok(); }));
  }
  return c;
}
}  // namespace

Result<std::unique_ptr<Pool>> Pool::Open(std::string path, Options opts) {
  if (opts.max_open < 1) opts.max_open = 1;
  std::unique_ptr<Pool> p(new Pool(std::move(path), opts));
  auto c = ZEK_TRY(OpenPoolConn(p->path_));
  p->open_ = 1;
  p->idle_.push_back(std::move(c));
  return p;
}

Pool::~Pool() { (void)Close(); }

Result<Lease> Pool::Acquire(const Ctx& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The callback takes the mutex so that its signal cannot fall between a waiter's check of ctx
  // and its wait, where it would be lost.
  CtxRegistration reg = ctx.OnDone([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_ptr<Conn> c;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Fail(kPoolClosed);
      if (ctx.Done()) return Fail(ctx.Err());
      if (!idle_.empty()) {
        c = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      if (open_ < opts_.max_open) {
        // Reserves the slot before the mutex is dropped, since opening may wait for a file lock.
        // With a limit of 4 and 3 open, this caller makes it 4 and the next one waits.
        ++open_;
        break;
      }
      cv_.wait(lk);
    }
  }
  if (!c) {
    auto r = OpenPoolConn(path_);
    if (!r) {
      // Gives the reserved slot back and wakes a waiter, who may now try to open.
      Return(nullptr);
      return Fail(r.error());
    }
    c = std::move(*r);
  }
  return Lease(this, std::move(c));
}

void Pool::Return(std::unique_ptr<Conn> c) {
  // Declared outside the locked block so that a dropped connection closes after the mutex is
  // released.
  std::unique_ptr<Conn> drop;
  {
    std::lock_guard g(mu_);
    if (!c || closed_) {
      --open_;
      drop = std::move(c);
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
}

Result<Tx> Pool::Begin(const Ctx& ctx) {
  Lease lease = ZEK_TRY(Acquire(ctx));
  ZEK_TRY(lease->Exec(ctx, "BEGIN IMMEDIATE"));
  return Tx(std::move(lease));
}

// Successive calls may land on different connections, so a transaction must go through Begin and
// not through a "BEGIN" sent here.
Result<int64_t> Pool::Exec(const Ctx& ctx, std::string_view sql, Args args) {
  Lease lease = ZEK_TRY(Acquire(ctx));
  return lease->Exec(ctx, sql, args);
}

// The connection stays leased while fn runs. With max_open = 1, a call to the pool from inside fn
// waits until its context is done.
Status Pool::Query(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn) {
  Lease lease = ZEK_TRY(Acquire(ctx));
  return lease->Query(ctx, sql, args, fn);
}

Result<bool> Pool::QueryRow(const Ctx& ctx, std::string_view sql, Args args, const RowFn& fn) {
  Lease lease = ZEK_TRY(Acquire(ctx));
  return lease->QueryRow(ctx, sql, args, fn);
}

Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    // Leased connections stay in the count until Return closes them. A second Close finds no idle
    // ones and changes nothing.
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  cv_.notify_all();
  drop.clear();
  return Ok();
}

int Pool::OpenCount() const {
  std::lock_guard g(mu_);
  return open_;
}

}  // namespace zek::store::sql
