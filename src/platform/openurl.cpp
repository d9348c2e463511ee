/*
 * Launches the opener with posix_spawn and turns the way it ends into a Status. Target check and
 * path lookup come first, then the spawn attributes and a filtered environment. A pidfd lets poll
 * bound the wait, after which Reap collects the child here or on a detached thread.
 */
#include "platform/openurl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/fd.h"
#include "platform/oserror.h"
#include "platform/process.h"

extern char** environ;

namespace zek::platform {
namespace {

// How long a failure of the opener is waited for.
constexpr int kReportMillis = 5000;

// Reaps the opener; true with its wait status once it ended.
bool Reap(int pidfd, siginfo_t& info) {
  // An interrupted wait is retried; on another failure errno stays set for the caller's message.
  for (;;) {
    info = {};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Status OpenURL(std::string_view target) {
  // An argv string ends at its first NUL, so "a\0b" would reach the opener as "a".
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) {
    return Fail(Errorf("open {}: refused target", Quote(target)));
  }
  IgnoreSigpipe();
  std::string opener = ZEK_TRY(LookPath("xdg-open"));
  std::string arg(target);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the signal mask survive exec; without the resets the opener would inherit
  // the SIGPIPE ignored above.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // zek's own environment, without the marks of the trees zek runs in.
  std::vector<std::string> env;
  const std::string mark_prefix = std::string(kTreeMarkVar) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with(mark_prefix)) env.emplace_back(*e);
  }
  std::vector<char*> envp;
  // envp points into the strings of env, so env must stay unchanged until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {opener.data(), arg.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opener.c_str(), &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("fork/exec {}: {}", opener, ErrnoText(rc)));

  OwnedFd pidfd(PidfdOpen(pid));
  siginfo_t info{};
  if (!pidfd.valid()) {  // cannot happen for our own unreaped child; never leave a zombie
    ::waitpid(pid, nullptr, 0);
    return Ok();
  }
  pollfd p{pidfd.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, kReportMillis);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    // The thread takes over the pidfd, which would otherwise close on return, and blocks in Reap
    // until the opener ends.
    std::thread([held = std::move(pidfd)] {
      siginfo_t si{};
      Reap(held.get(), si);
    }).detach();
    return Ok();
  }
  bool reaped = Reap(pidfd.get(), info);
  if (!reaped) return Fail(Errorf("wait: {}", ErrnoText(errno)));
  // si_status is an exit code here, so 2 gives "exit status 2"; otherwise it holds a signal
  // number.
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return Ok();
    return Fail(Error(ExitStatusText(info.si_status)));
  }
  return Fail(Error(SignalText(info.si_status)));
}

}  // namespace zek::platform
