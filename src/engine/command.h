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
#include "workflow/workflow.h"

namespace zek::engine {

// The program's file is missing, unreadable or no longer has the pinned hash.
inline const Sentinel ErrCheckBinaryChanged{"P2_CHECK_BINARY_CHANGED"};

// Lower-case hexadecimal SHA-256 of the whole file; the open or read error
// otherwise (anything but a regular file is refused, never waited on).
Result<std::string> ExecutableHash(const std::string& path);

// The outcome of one pinned run: the check result (always filled) and the
// error (absent when the program ran and exited with code 0).
struct CommandOutcome {
  workflow::CheckResult Result;
  Error Err;
};

// Runs `program` with `args` in `dir` when its file still hashes to
// `sha256` (compared exactly). The bytes are copied into a sealed in-memory
// file while they are hashed and that copy is started, so a file rewritten
// in between never runs other bytes; the program gets the cleaned child
// environment. Output is standard output and standard error together, in
// the order written, cut to 64 KiB. A time-out of zero or less never starts
// the program. Errors: ErrCheckBinaryChanged; the context's error after a
// time-out or cancel (the tree killed); "exit status N"; the start error.
CommandOutcome RunCommand(const Ctx& ctx, const std::string& dir, const std::string& program,
                          const std::vector<std::string>& args, int64_t timeout_sec, std::string_view sha256);

}  // namespace zek::engine
