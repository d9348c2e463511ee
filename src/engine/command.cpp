/*
 * Hashes an executable and runs it only when that hash equals the one the caller pinned.
 * ExecutableHash and RunCommand both go through HashFd, so a pinned value and a later check are
 * computed alike. RunCommand works in a fixed order: open, hash, set the deadline, start from the
 * same descriptor, then wait while collecting output. Each early return carries an error and
 * leaves the exit code at -1.
 */
#include "engine/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/codec.h"
#include "platform/fd.h"
#include "platform/oserror.h"
#include "platform/process.h"
#include "provider/env.h"

namespace zek::engine {
namespace {

constexpr size_t kOutputCap = 65536;
constexpr auto kWaitDelay = std::chrono::seconds(2);

// SHA-256 of everything the descriptor reads from its start.
Result<std::string> HashFd(int fd, const std::string& path) {
  Sha256 h;
  std::string buf(1 << 20, '\0');
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    // A read cut short by a signal is repeated at the same offset, because off moves only after
    // bytes have been hashed.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("read {}: {}", path, platform::ErrnoText(errno)));
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    off += n;
  }
  return h.HexSum();
}

platform::OwnedFd OpenForReading(const std::string& path) {
  return platform::OwnedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

Result<std::string> ExecutableHash(const std::string& path) {
  platform::OwnedFd fd = OpenForReading(path);
  if (!fd.valid()) return Fail(Errorf("open {}: {}", path, platform::ErrnoText(errno)));
  return HashFd(fd.get(), path);
}

CommandOutcome RunCommand(const Ctx& ctx, const std::string& dir, const std::string& program,
                          const std::vector<std::string>& args, int64_t timeout_sec, std::string_view sha256) {
  CommandOutcome out;
  workflow::CheckResult& res = out.Result;
  res.Program = program;
  res.Args = json::List<std::string>(args);
  res.ExitCode = -1;

  // The hash is taken through the descriptor that is later started, so the
  // path cannot be pointed at another file in between.
  platform::OwnedFd fd = OpenForReading(program);
  if (!fd.valid()) {
    out.Err = ErrCheckBinaryChanged;
    return out;
  }
  auto hash = HashFd(fd.get(), program);
  if (!hash || *hash != sha256) {
    out.Err = ErrCheckBinaryChanged;
    return out;
  }

  // Seconds beyond a century are a century (no overflow of the count).
  int64_t secs = std::min<int64_t>(timeout_sec, int64_t{100} * 365 * 24 * 3600);
  // A limit of -5 becomes 0 here and is turned away below before anything is started.
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(std::max<int64_t>(secs, 0)));
  auto start = MonoNow();
  auto millis = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(MonoNow() - start).count(); };
  if (secs <= 0 || run_ctx.Done()) {
    out.Err = run_ctx.Done() ? run_ctx.Err() : Error(kDeadlineExceeded);
    return out;
  }

  platform::Command cmd{
      .Program = program,
      .Args = args,
      .Env = provider::Sanitize(provider::Environ(), {}, std::nullopt),
      .Dir = dir,
      .Stdin = platform::StdinMode::kNull,
      .ExecFd = fd.get(),
      .MergeStderr = true,
  };
  auto proc = platform::Process::Start(cmd);
  // The number in cmd.ExecFd is stale from here on, so cmd cannot be used for a second start.
  fd.reset();
  if (!proc) {
    res.Millis = millis();
    // A context that ended during the start outranks the start error, so callers see the time-out
    // or cancel.
    out.Err = run_ctx.Done() ? run_ctx.Err() : proc.error();
    return out;
  }
  std::string output;
  auto st = (*proc)->Wait(run_ctx, platform::WaitOptions{
                                       .OnStdout =
                                           [&](std::string_view chunk) {
                                             if (output.size() < kOutputCap) {
                                               // With 65530 bytes held, a chunk of 100 adds its
                                               // first 6; later chunks are dropped while the run
                                               // goes on.
                                               output.append(chunk.substr(0, kOutputCap - output.size()));
                                             }
                                           },
                                       .WaitDelay = kWaitDelay,
                                   });
  res.Millis = millis();
  res.Output = std::move(output);
  // When the wait reports no exit, the -1 set at the top stays.
  if (st.Exited) res.ExitCode = st.Code;
  res.Success = !st.Err;
  out.Err = run_ctx.Done() ? run_ctx.Err() : st.Err;
  return out;
}

}  // namespace zek::engine
