// Steps of a workbench job that are not built into this program yet. Each
// leaves the workflow as it is, so that the user can still cancel or
// reconcile it: applying stores nothing (the workflow waits in "applying"),
// and delivery stores nothing (the workflow waits in "delivering" until the
// next start turns it to "review"). No chat call is ever in flight.
#include "app/workbench.h"

namespace zek::app {

bool chatBusy(Core&, std::string_view) { return false; }

void applyWorkbench(Core&, const Ctx&, const workflow::Snapshot&) {}

void deliverWorkbench(Core&, const Ctx&, const workflow::Snapshot&) {}

}  // namespace zek::app
