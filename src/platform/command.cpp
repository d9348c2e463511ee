#include "platform/command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/process.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace zek::platform {
namespace {

constexpr size_t kOutputCap = 65536;
constexpr auto kWaitDelay = std::chrono::seconds(2);

// The program's bytes, hashed, and the descriptor that is started.
//
// A script is copied while it is hashed into a sealed in-memory file: the
// copy can no longer be written, grown or shrunk, so what is started is
// exactly what was hashed, however the file on disk changes meanwhile (an
// interpreter reads a script as it goes). The copy is handed back
// read-only (a writable handle would make the start fail as "text file
// busy").
//
// A native executable is started from the file itself, so that the
// program knows its own path (a test runner that starts itself again, as
// node --test does, needs it): the kernel refuses every write to a file
// that is being executed, and Unchanged tells whether it was written
// between the hash and the start.
struct PinnedCopy {
  OwnedFd Fd;
  std::string Hash;
  bool Native = false;
  struct stat Before {};

  // The file started has the identity it had when it was hashed.
  bool Unchanged() const {
    if (!Native) return true;
    struct stat now {};
    return ::fstat(Fd.get(), &now) == 0 && now.st_ino == Before.st_ino && now.st_dev == Before.st_dev &&
           now.st_size == Before.st_size && now.st_mtim.tv_sec == Before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == Before.st_mtim.tv_nsec && now.st_ctim.tv_sec == Before.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == Before.st_ctim.tv_nsec;
  }
};

bool IsELF(int fd) {
  char magic[4] = {};
  return ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) && std::memcmp(magic,
                                                                                                  "\x7f"
                                                                                                  "ELF",
                                                                                                  4) == 0;
}

Result<PinnedCopy> CopyAndHash(const std::string& path) {
  OwnedFd src = ZEK_TRY(OpenRegular(path));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (IsELF(src.get())) {
    auto digest = ZEK_TRY(HashUpTo(src.get(), INT64_MAX, path));
    PinnedCopy pinned{std::move(src), std::move(digest.SHA256), true, st};
    if (!pinned.Unchanged()) return Fail(kErrCheckBinaryChanged);
    return pinned;
  }
  std::string name = path.substr(path.find_last_of('/') + 1);
  constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  OwnedFd mem(::memfd_create(name.c_str(), kFlags | MFD_EXEC));
  if (!mem.valid() && errno == EINVAL) mem.reset(::memfd_create(name.c_str(), kFlags));  // before MFD_EXEC
  if (!mem.valid()) return Fail(PathError("memfd_create", path, errno));
  auto digest = ZEK_TRY(HashUpTo(src.get(), INT64_MAX, path, mem.get(), path));
  // The copy keeps the file's permission bits: a file that may not be
  // executed is not started.
  if (::fchmod(mem.get(), st.st_mode & 0777) != 0) return Fail(PathError("chmod", path, errno));
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Fail(PathError("seal", path, errno));
  }
  OwnedFd ro(::open(("/proc/self/fd/" + std::to_string(mem.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ro.valid()) return Fail(PathError("open", path, errno));
  return PinnedCopy{std::move(ro), std::move(digest.SHA256)};
}

}  // namespace

Result<std::string> ExecutableHash(const std::string& path) {
  OwnedFd fd = ZEK_TRY(OpenRegular(path));
  auto digest = ZEK_TRY(HashUpTo(fd.get(), INT64_MAX, path));
  return digest.SHA256;
}

CommandOutcome RunCommand(const Ctx& ctx, const std::string& dir, const std::string& program,
                          const std::vector<std::string>& args, const std::vector<std::string>& env,
                          int64_t timeout_sec, std::string_view sha256) {
  CommandOutcome out;

  // What is started is the copy the hash was taken of.
  auto copy = CopyAndHash(program);
  if (!copy || copy->Hash != sha256) {
    out.Err = kErrCheckBinaryChanged;
    return out;
  }

  // Seconds beyond a century are a century (no overflow of the count).
  int64_t secs = std::min<int64_t>(timeout_sec, int64_t{100} * 365 * 24 * 3600);
  auto [run_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(std::max<int64_t>(secs, 0)));
  auto start = MonoNow();
  auto millis = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(MonoNow() - start).count(); };
  if (secs <= 0 || run_ctx.Done()) {
    out.Err = run_ctx.Done() ? run_ctx.Err() : Error(kDeadlineExceeded);
    return out;
  }

  Command cmd{
      .Program = program,
      .Args = args,
      .Env = env,
      .Dir = dir,
      .Stdin = StdinMode::kNull,
      .ExecFd = copy->Fd.get(),
      .MergeStderr = true,
  };
  auto proc = Process::Start(cmd);
  if (!proc) {
    out.Millis = millis();
    out.Err = run_ctx.Done() ? run_ctx.Err() : proc.error();
    return out;
  }
  // Written between the hash and the start: the run does not count.
  if (!copy->Unchanged()) {
    // Refused either way; a tree that cannot be killed is logged and reaped.
    if (auto killed = (*proc)->KillTree(); !killed) Logf("check {}: {}", program, killed.error().Text());
    (*proc)->Wait(Ctx());
    out.Err = kErrCheckBinaryChanged;
    return out;
  }
  copy->Fd.reset();
  std::string output;
  auto st = (*proc)->Wait(run_ctx, WaitOptions{
                                       .OnStdout =
                                           [&](std::string_view chunk) {
                                             if (output.size() < kOutputCap) {
                                               output.append(chunk.substr(0, kOutputCap - output.size()));
                                             }
                                           },
                                       .WaitDelay = kWaitDelay,
                                   });
  out.Millis = millis();
  out.Output = std::move(output);
  if (st.Exited) out.ExitCode = st.Code;
  out.Success = !st.Err;
  out.Err = run_ctx.Done() ? run_ctx.Err() : st.Err;
  return out;
}

}  // namespace zek::platform
