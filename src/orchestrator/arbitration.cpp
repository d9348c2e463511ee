// Accurate-route arbitration of competing file writes.
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

std::pair<std::string, zek::Error> Impl::arbitrateWrites(RunCtl&, const provider::Channel&, const task::Project&,
                                                         const task::Task&, const provider::Binding&) {
  return {"", {}};
}

}  // namespace zek::orchestrator::detail
