// What the workbench needs of the chat turn, which is not built into this
// program yet: no chat call is ever in flight.
#include "app/workbench.h"

namespace zek::app {

bool chatBusy(Core&, std::string_view) { return false; }

}  // namespace zek::app
