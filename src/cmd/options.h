// What the programs (zek, zekprobe, and zekdev beside them) take from the
// environment for the core: the default data directory and the core's
// options. Nothing below src/cmd reads these variables.
#pragma once

#include <string>

#include "app/core.h"

namespace zek::cmd {

// The default data directory, the first that applies: $ZEK_DATA_DIR when
// not empty; $XDG_DATA_HOME/ZEK/data when absolute; the home folder ($HOME,
// else the password entry's) joined with .local/share/ZEK/data; else the
// relative path .local/share/ZEK/data.
std::string DefaultDataDir();

// The core's options the environment sets: ZEK_UI_DIAGNOSTICS ("1": the
// interface timing log), ZEK_TESSLY_CONFIG, ZEK_CONF_DIR, ZEK_VERIFY_DIR,
// ZEK_FFMPEG and ZEK_FFPROBE; an unset or empty variable leaves the core's
// default.
app::CoreOptions CoreOptionsFromEnv();

}  // namespace zek::cmd
