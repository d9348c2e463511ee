// The trail of each task (append-only but for its milestone mark) and the
// cost ledger (one line per subtask however often it is charged).
#pragma once

#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "ledger/ledger.h"
#include "store/store.h"
#include "trail/trail.h"

namespace zek::store {

inline const Sentinel kTrailWithoutTask{"store: trail entry without task"};
inline const Sentinel kLedgerWithoutOwner{"store: ledger entry without task/project"};

// Appends with the task's next sequence number; no evidence becomes [].
Result<trail::Entry> AppendTrail(Store& st, const Ctx& ctx, trail::Entry e);
// By seq, ascending.
Result<json::List<trail::Entry>> ListTrail(Store& st, const Ctx& ctx, std::string_view task_id);
Result<trail::Entry> GetTrail(Store& st, const Ctx& ctx, std::string_view id);
Status SetTrailMilestone(Store& st, const Ctx& ctx, std::string_view id, bool milestone);
// Adds a line, or replaces the one line of its subtask (keeping its id).
// The binding's speed is not kept.
Result<ledger::Entry> RecordLedger(Store& st, const Ctx& ctx, ledger::Entry e);
// By created_at, then id.
Result<json::List<ledger::Entry>> ListLedgerByTask(Store& st, const Ctx& ctx, std::string_view task_id);
Result<json::List<ledger::Entry>> ListLedgerByProject(Store& st, const Ctx& ctx, std::string_view project_id);

}  // namespace zek::store
