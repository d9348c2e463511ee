// The conversation messages of each task in the store.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "context/context.h"
#include "store/store.h"

namespace zek::store {

inline const Sentinel kMessageWithoutTask{"store: message without task"};

// Appends with the task's next sequence number.
Result<context::Message> AppendMessage(Store& st, const Ctx& ctx, context::Message m);
Result<json::List<context::Message>> ListMessages(Store& st, const Ctx& ctx, std::string_view task_id);
// The last `limit` messages numbered below `before` (all numbers when
// `before` is 0 or less), in order.
Result<json::List<context::Message>> ListMessagesBefore(Store& st, const Ctx& ctx, std::string_view task_id,
                                                        int64_t before, int64_t limit);
Result<int64_t> CountMessages(Store& st, const Ctx& ctx, std::string_view task_id);

}  // namespace zek::store
