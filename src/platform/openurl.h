// Opening a URL, file or folder with the desktop's program for it: the
// desktop's opener (xdg-open from PATH), started without a shell and
// detached from zek: a session of its own, its standard streams on
// /dev/null, no tree mark, so the program it starts belongs to the user and
// outlives zek.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zek::platform {

// Starts the opener for target and waits for it a few seconds: a failure
// it reports by then comes back ("exit status 4"); an opener still running
// then (one that runs its program in the foreground) is left to run and
// reaped in the background. An empty target, one holding a NUL or one
// beginning with "-" (an option to the opener) is refused.
Status OpenURL(std::string_view target);

}  // namespace zek::platform
