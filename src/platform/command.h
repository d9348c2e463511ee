// Programs the user has authorised by path and SHA-256 (check programs,
// ffmpeg, ffprobe): run only while the file still has the pinned hash, in a
// process group of their own under a time-out, with the whole tree killed
// when the run ends early.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace zek::platform {

// The program's file is missing, unreadable or no longer has the pinned hash.
inline const Sentinel kErrCheckBinaryChanged{"P2_CHECK_BINARY_CHANGED"};

// Lower-case hexadecimal SHA-256 of the whole file; the open or read error
// otherwise (anything but a regular file is refused, never waited on).
Result<std::string> ExecutableHash(const std::string& path);

// The outcome of one pinned run.
struct CommandOutcome {
  int64_t ExitCode = -1;  // -1 when it did not run to an exit
  std::string Output;     // standard output and standard error together
  int64_t Millis = 0;     // from the start to the end of the wait; 0 when never started
  bool Success = false;   // it ran and exited with code 0
  Error Err;              // absent when it ran and exited with code 0
};

// Runs `program` with `args` in `dir` when its file still hashes to
// `sha256` (compared exactly). The bytes are copied into a sealed in-memory
// file while they are hashed and that copy is started, so a file rewritten
// in between never runs other bytes; the program gets exactly `env`
// ("NAME=value" entries, none of zek's own). Output is standard output and
// standard error together, in the order written, cut to 64 KiB. A time-out
// of zero or less never starts the program. Errors: kErrCheckBinaryChanged;
// the context's error after a time-out or cancel (the tree killed); "exit
// status N"; the start error.
CommandOutcome RunCommand(const Ctx& ctx, const std::string& dir, const std::string& program,
                          const std::vector<std::string>& args, const std::vector<std::string>& env,
                          int64_t timeout_sec, std::string_view sha256);

}  // namespace zek::platform
