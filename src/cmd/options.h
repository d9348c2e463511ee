// What both programs take from the environment into the core's options;
// nothing below src/cmd reads these variables.
#pragma once

#include "app/core.h"
#include "platform/process.h"

namespace zek::cmd {

// ZEK_UI_DIAGNOSTICS ("1": the interface timing log), ZEK_TESSLY_CONFIG,
// ZEK_CONF_DIR, ZEK_VERIFY_DIR, ZEK_FFMPEG and ZEK_FFPROBE; an unset or
// empty variable leaves the core's default.
inline void OptionsFromEnv(app::CoreOptions& o) {
  o.UIDiagnostics = platform::Getenv("ZEK_UI_DIAGNOSTICS") == "1";
  o.TesslyConfig = platform::Getenv("ZEK_TESSLY_CONFIG");
  o.ConfDir = platform::Getenv("ZEK_CONF_DIR");
  o.VerifyDir = platform::Getenv("ZEK_VERIFY_DIR");
  o.FFmpeg = platform::Getenv("ZEK_FFMPEG");
  o.FFprobe = platform::Getenv("ZEK_FFPROBE");
}

}  // namespace zek::cmd
