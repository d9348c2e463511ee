// The conversation store against plain SQLite: appending 10,000 messages to
// one task and listing them, beside the same inserts and selects written
// directly against SQLite with the same connection settings and the same
// per-message transaction. Prints the overhead ratios at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/json.h"
#include "bench.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/store.h"

namespace {

// All four benchmarks use this count, so each ratio compares equal work; the list benchmarks also
// check their row count against it.
constexpr int kMessages = 10000;

// Builds the same message for both sides from the index alone, so neither gets lighter rows. Even
// indexes are the user and odd ones the assistant: i = 7 gives an assistant message whose text is
// "message number 7" and 120 x's, 136 bytes, with 107 and 207 in the usage.
zek::context::Message Sample(const std::string& task, int i) {
  zek::context::Message m;
  m.TaskID = task;
  m.Role = i % 2 == 0 ? "user" : "assistant";
  m.Blocks = {zek::context::Block{"text", "message number " + std::to_string(i) + std::string(120, 'x'), "", "", true}};
  m.Origin = {"openai", "gpt-x", "std", "acc-1", "api"};
  m.Usage = {true, 100 + i, 200 + i, 0, 0};
  return m;
}

// The directory is declared before the store that lives in it, so it is made first and destroyed
// last.
struct Fixture {
  zek::bench::TempDir temp;
  std::string dir = temp.path();
  std::unique_ptr<zek::store::Store> store;
  std::string task;
  Fixture() {
    store = std::move(*zek::store::Store::Open(dir + "/zek.db"));
    auto p = zek::store::CreateProject(*store, zek::Ctx(), "bench", "", {});
    task = zek::store::CreateTask(*store, zek::Ctx(), p->ID, "bench")->ID;
  }
  // A destructor's body runs before its members are destroyed, so the store is gone while the
  // directory object still exists.
  ~Fixture() { store.reset(); }
};

// Each iteration gets a new database, so an append pass starts from an empty task and not from the
// rows of the pass before.
void BM_StoreAppend(benchmark::State& state) {
  for (auto _ : state) {
    Fixture f;
    // The clock starts once the fixture is built, which keeps opening the store and creating the
    // project and task out of the result.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto r = zek::store::AppendMessage(*f.store, zek::Ctx(), Sample(f.task, i));
      if (!r) state.SkipWithError(r.error().Text().c_str());
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Manual timing hands over just the append loop; the fixture's teardown at the end of the
    // iteration isn't counted either.
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// Listing adds no messages, so one store, filled before the loop and outside the timing, serves
// every iteration.
void BM_StoreList(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < kMessages; ++i) (void)zek::store::AppendMessage(*f.store, zek::Ctx(), Sample(f.task, i));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = zek::store::ListMessages(*f.store, zek::Ctx(), f.task);
    // The time is taken while the list is still alive, so freeing 10,000 messages isn't part of
    // it.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (!list || list->size() != kMessages) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// ---- the peer: the same rows through the SQLite C interface

struct Plain {
  sqlite3* db = nullptr;
  std::string task;
  explicit Plain(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    // In WAL mode with synchronous=NORMAL a commit appends to the log without a sync of its own,
    // so these settings weigh heavily on the append figures. The UNIQUE pair also gives SQLite an
    // index on task and seq, which serves both the MAX(seq) lookup and the ordered select.
    sqlite3_exec(
        db,
        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, seq INTEGER NOT NULL,"
        " role TEXT NOT NULL, blocks TEXT NOT NULL, origin TEXT NOT NULL, usage TEXT NOT NULL,"
        " created_at TEXT NOT NULL, UNIQUE (task_id, seq));",
        nullptr, nullptr, nullptr);
    task = "task-1";
  }
  // The benchmarks finalize their statements before this runs; with one still open,
  // sqlite3_close_v2 would put off the real close.
  ~Plain() { sqlite3_close_v2(db); }
};

void BM_PlainAppend(benchmark::State& state) {
  for (auto _ : state) {
    zek::bench::TempDir temp;
    {
      // The inner block ends before the directory's scope does, so the connection closes while its
      // folder is still there.
      Plain p(temp / "plain.db");
      sqlite3_stmt *next = nullptr, *ins = nullptr;
      // Finds the next place in the task: COALESCE turns the NULL of an empty table into 0, so the
      // first message gets 1, and after three messages the result is 4. Both statements are
      // prepared before the clock starts and reused for each row.
      sqlite3_prepare_v2(p.db, "SELECT COALESCE(MAX(seq),0)+1 FROM messages WHERE task_id=?", -1, &next, nullptr);
      sqlite3_prepare_v2(p.db, "INSERT INTO messages VALUES (?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kMessages; ++i) {
        auto m = Sample(p.task, i);
        // Making the id, the JSON texts and the timestamp inside the timed loop counts them as
        // part of the plain append.
        std::string id = zek::store::Store::NewID(), blocks = zek::json::Write(m.Blocks),
                    origin = zek::json::Write(m.Origin), usage = zek::json::Write(m.Usage),
                    at = zek::store::TimeText(zek::Time::Now());
        // IMMEDIATE takes the write lock before the maximum is read, so no other writer can claim
        // the same seq between the select and the insert. Each message has a transaction of its
        // own; one around the whole loop would make this side far cheaper.
        sqlite3_exec(p.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(next, 1, p.task.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(next);
        int64_t seq = sqlite3_column_int64(next, 0);
        // The seq has to be read before the reset, which discards the row. Without the reset, the
        // bind of the next round would be refused.
        sqlite3_reset(next);
        const std::string* texts[] = {&id, &p.task};
        // SQLITE_STATIC makes SQLite keep the pointer and copy nothing, so the bound strings must
        // live until the insert has run. They are locals of this loop body, and the next round
        // binds new ones before it steps again.
        sqlite3_bind_text(ins, 1, texts[0]->data(), static_cast<int>(texts[0]->size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, texts[1]->data(), static_cast<int>(texts[1]->size()), SQLITE_STATIC);
        sqlite3_bind_int64(ins, 3, seq);
        sqlite3_bind_text(ins, 4, m.Role.data(), static_cast<int>(m.Role.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 5, blocks.data(), static_cast<int>(blocks.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 6, origin.data(), static_cast<int>(origin.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 7, usage.data(), static_cast<int>(usage.size()), SQLITE_STATIC);
        sqlite3_bind_text(ins, 8, at.data(), static_cast<int>(at.size()), SQLITE_STATIC);
        if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(p.db));
        sqlite3_reset(ins);
        sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr);
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(secs);
      sqlite3_finalize(next);
      sqlite3_finalize(ins);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

// Measures stepping through the rows and copying them into strings, with the JSON columns left
// undecoded.
void BM_PlainList(benchmark::State& state) {
  zek::bench::TempDir temp;
  {
    Plain p(temp / "plain.db");
    // One transaction holds the whole fill: it isn't timed, so it needn't pay for a commit per
    // message.
    sqlite3_exec(p.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(p.db, "INSERT INTO messages VALUES (?,?,?,?,?,?,?,?)", -1, &ins, nullptr);
    for (int i = 0; i < kMessages; ++i) {
      auto m = Sample(p.task, i);
      std::string id = zek::store::Store::NewID(), blocks = zek::json::Write(m.Blocks),
                  origin = zek::json::Write(m.Origin), usage = zek::json::Write(m.Usage),
                  at = zek::store::TimeText(zek::Time::Now());
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, p.task.c_str(), -1, SQLITE_TRANSIENT);
      // Numbers from 1, as the MAX(seq)+1 of the append benchmark does: i = 0 is stored as seq 1.
      sqlite3_bind_int64(ins, 3, i + 1);
      sqlite3_bind_text(ins, 4, m.Role.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 5, blocks.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, origin.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 7, usage.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 8, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(p.db, "COMMIT", nullptr, nullptr, nullptr);

    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(p.db,
                       "SELECT id, task_id, seq, role, blocks, origin, usage, created_at FROM messages "
                       "WHERE task_id=? ORDER BY seq",
                       -1, &sel, nullptr);
    for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      // The same rows into plain strings: the SQLite cost without decoding.
      struct Row {
        std::string cols[8];
        int64_t seq;
      };
      std::vector<Row> rows;
      sqlite3_bind_text(sel, 1, p.task.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(sel) == SQLITE_ROW) {
        Row r;
        for (int c = 0; c < 8; ++c) {
          const auto* t = sqlite3_column_text(sel, c);
          // The text call in the line before must come first: it converts the value, and
          // sqlite3_column_bytes then gives that text's length. The integer seq takes this path
          // too, so 42 is copied as two bytes.
          r.cols[c].assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(sel, c)));
        }
        r.seq = sqlite3_column_int64(sel, 2);
        rows.push_back(std::move(r));
      }
      // Ends the read and lets the next iteration bind again; it falls within the timed part.
      sqlite3_reset(sel);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(secs);
      if (rows.size() != kMessages) state.SkipWithError("list failed");
      benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(sel);
    state.SetItemsProcessed(state.iterations() * kMessages);
  }
}

// The iteration count and manual timing become part of the reported name, as in
// "BM_PlainAppend/iterations:2/manual_time". The names in main must change along with them.
BENCHMARK(BM_PlainAppend)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreAppend)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainList)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreList)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    std::printf("%d messages:\n", kMessages);
    r.PrintRatio("store append / plain append", "BM_StoreAppend/iterations:2/manual_time",
                 "BM_PlainAppend/iterations:2/manual_time");
    r.PrintRatio("store list / plain list", "BM_StoreList/iterations:20/manual_time",
                 "BM_PlainList/iterations:20/manual_time");
  });
}
