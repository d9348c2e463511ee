// The closing phase of a round.
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

void Impl::closeRound(RunCtl& rc, const provider::Channel&, const task::Project&, const task::Task&,
                      const provider::Binding&) {
  rc.ctx.Wait();
  cancelRun(rc, "cancelled during closing");
}

}  // namespace zek::orchestrator::detail
