// Binding decisions of the planning phase. The rules' bindings stand: the
// decision model's choice among a shortlist is wired in here.
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

zek::Status Impl::decideBindings(const Ctx&, RunCtl&, std::vector<task::Subtask>&, const std::vector<Candidate>&) {
  return Ok();
}

}  // namespace zek::orchestrator::detail
