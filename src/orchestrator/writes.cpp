// Controlled writes of subtasks: the write scope rounds of a project may
// write in.
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

Result<std::vector<std::string>> Impl::writeScope(const Ctx& ctx, const task::Project& p) {
  if (!opts.WriteScope) return std::vector<std::string>{};
  return opts.WriteScope(ctx, p);
}

}  // namespace zek::orchestrator::detail
