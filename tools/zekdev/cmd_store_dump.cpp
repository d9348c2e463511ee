// store dump: everything the store keeps about one task's rounds and
// workflow, one JSON object per line, each with one member naming what it
// holds: "task", "run", "subtask", "output", "proposal", "arbitration",
// "commit", "trail", "ledger", "workflow", "event", "action".
#include <sys/stat.h>

#include "base/json.h"
#include "store/internal.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"
#include "store/workflows.h"
#include "store/writes.h"
#include "zekdev.h"

namespace {

using zek::Ctx;
using zek::Result;
using zek::Status;
namespace json = zek::json;
namespace store = zek::store;

// {"<name>":<value>}
template <typename T>
void Line(std::string_view name, const T& value) {
  // The name is quoted as a JSON key and the value follows as its only member, so Line("run", run)
  // prints {"run":...}.
  std::string out = "{";
  json::AppendQuoted(out, name);
  out += ':';
  json::AppendTo(out, value);
  out += '}';
  zekdev::PrintLine(out);
}

// Carries the key the output was read by, so a line can be tied to its subtask without relying on
// its place in the dump.
struct KeyedOutput {
  std::string SubtaskID;
  store::ArchivedOutput Output;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("subtaskId", &KeyedOutput::SubtaskID), json::F("output", &KeyedOutput::Output)};
  }
};
// The subtask and the attempt together are the key of a proposal; one subtask may have several.
struct KeyedProposal {
  std::string SubtaskID;
  int64_t Attempt = 0;
  store::WriteProposal Proposal;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("subtaskId", &KeyedProposal::SubtaskID), json::F("attempt", &KeyedProposal::Attempt),
                      json::F("proposal", &KeyedProposal::Proposal)};
  }
};
struct KeyedArbitration {
  std::string RunID;
  store::ArbitrationRecord Record;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("runId", &KeyedArbitration::RunID), json::F("record", &KeyedArbitration::Record)};
  }
};
// A commit is read by its run and group key, so both are printed with it.
struct KeyedCommit {
  std::string RunID;
  std::string GroupKey;
  store::StoredCommit Commit;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("runId", &KeyedCommit::RunID), json::F("groupKey", &KeyedCommit::GroupKey),
                      json::F("commit", &KeyedCommit::Commit)};
  }
};

// The values of a one-column query with one argument: the keys of the
// write-once records, which the store reads only by key.
template <typename T>
Result<std::vector<T>> Keys(store::Store& st, const Ctx& ctx, std::string_view query, std::string_view arg) {
  // The keys are gathered in full first, so the query has finished before the caller reads the
  // records one by one.
  std::vector<T> out;
  ZEK_TRY(DB(st).Query(ctx, query, {arg}, [&](const store::sql::Row& r) -> Status {
    // The element type picks the getter: int64_t reads column 0 as an integer, and other types
    // read it as text. It has to suit the column the query selects.
    if constexpr (std::is_same_v<T, int64_t>) {
      out.push_back(ZEK_TRY(r.GetInt(0)));
    } else {
      out.push_back(ZEK_TRY(r.GetText(0)));
    }
    return zek::Ok();
  }));
  return out;
}

// Goes depth first. A run with one subtask that has attempts 1 and 2 prints run, subtask, output,
// proposal, proposal, arbitration, commit. An error stops the walk, but lines already printed
// stay.
Status DumpRounds(store::Store& st, const Ctx& ctx, const std::string& task_id) {
  for (const auto& run : ZEK_TRY(store::ListRuns(st, ctx, task_id))) {
    Line("run", run);
    for (const auto& sub : ZEK_TRY(store::ListSubtasks(st, ctx, run.ID))) {
      Line("subtask", sub);
      if (auto out = store::SubtaskOutput(st, ctx, sub.ID); out) {
        Line("output", KeyedOutput{sub.ID, *out});
      } else if (!zek::Is(out.error(), store::kNotFound)) {
        return zek::Fail(out.error());
      }
      // The order by attempt keeps the lines in a fixed order. Here a missing record is an error,
      // unlike the output above, because its key was just listed.
      for (int64_t attempt : ZEK_TRY(Keys<int64_t>(
               st, ctx, "SELECT attempt FROM m1_write_proposals WHERE subtask_id = ? ORDER BY attempt", sub.ID))) {
        Line("proposal", KeyedProposal{sub.ID, attempt, ZEK_TRY(store::GetWriteProposal(st, ctx, sub.ID, attempt))});
      }
    }
    if (auto arb = store::Arbitration(st, ctx, run.ID); arb) {
      Line("arbitration", KeyedArbitration{run.ID, *arb});
    } else if (!zek::Is(arb.error(), store::kNotFound)) {
      return zek::Fail(arb.error());
    }
    for (const auto& group : ZEK_TRY(Keys<std::string>(
             st, ctx, "SELECT group_key FROM m1_write_commits WHERE run_id = ? ORDER BY group_key", run.ID))) {
      Line("commit", KeyedCommit{run.ID, group, ZEK_TRY(store::GetWriteCommit(st, ctx, run.ID, group))});
    }
  }
  return zek::Ok();
}

Status DumpWorkflow(store::Store& st, const Ctx& ctx, const std::string& task_id) {
  auto wf = store::Workflow(st, ctx, task_id);
  // A task without a workflow counts as success, and its events and actions are then not looked
  // up.
  if (!wf) return zek::Is(wf.error(), store::kNotFound) ? zek::Ok() : zek::Fail(wf.error());
  Line("workflow", *wf);
  // Reads page by page, each call starting from the last Seq printed. With pages ending at 50 and
  // 80 the calls pass 0, 50 and 80, and the empty page ends the loop. This relies on pages being
  // in ascending Seq order and holding only later events.
  for (int64_t after = 0;;) {
    auto page = ZEK_TRY(store::WorkflowEvents(st, ctx, task_id, after));
    if (page.empty()) break;
    for (const auto& e : page) Line("event", e);
    after = page.back().Seq;
  }
  for (const auto& a : ZEK_TRY(store::WorkflowActions(st, ctx, task_id))) Line("action", a);
  return zek::Ok();
}

int Dump(zekdev::Args& a) {
  std::string path = a.Require("data-dir") + "/zek.db";
  std::string task_id = a.Require("task");
  struct stat sb {};
  // Opening a store creates a missing database, so this check keeps a mistyped directory from
  // gaining an empty one.
  if (::stat(path.c_str(), &sb) != 0) return zekdev::Fail("no database at " + path);
  auto st = store::Store::Open(path);
  if (!st) return zekdev::Fail(st.error().Text());
  Ctx ctx;
  // ZEK_TRY returns the error from the enclosing function, which must then return a Status and not
  // the int of Dump. The lambda provides that and brings the failures to one place.
  auto run = [&]() -> Status {
    // A deleted task has no row, but its ledger lines stay.
    if (auto t = store::GetTask(**st, ctx, task_id); t) {
      Line("task", *t);
    } else if (!zek::Is(t.error(), store::kNotFound)) {
      return zek::Fail(t.error());
    }
    ZEK_TRY(DumpRounds(**st, ctx, task_id));
    for (const auto& e : ZEK_TRY(store::ListTrail(**st, ctx, task_id))) Line("trail", e);
    for (const auto& e : ZEK_TRY(store::ListLedgerByTask(**st, ctx, task_id))) Line("ledger", e);
    return DumpWorkflow(**st, ctx, task_id);
  };
  if (auto r = run(); !r) return zekdev::Fail(r.error().Text());
  return (*st)->Close() ? 0 : 1;
}

ZEKDEV_COMMAND("store dump", "--data-dir D --task T", Dump);

}  // namespace
