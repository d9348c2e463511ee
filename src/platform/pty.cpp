/*
 * Runs a program on a new pseudo terminal and works its master side. Opening sets up the terminal,
 * starts the program and obtains a pidfd for waiting and killing and an eventfd for waking blocked
 * I/O. Reads and writes share a lock that closing needs exclusively, so closing first sets the
 * flag and raises the event, then waits for them to leave. Killing and reaping exclude each other
 * through a separate lock.
 */
#include "platform/pty.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "platform/leftover_internal.h"
#include "platform/oserror.h"
#include "platform/process.h"
#include "platform/spawn.h"

namespace zek::platform {
namespace {

constexpr std::string_view kMasterName = "/dev/ptmx";

}  // namespace

std::string TerminalShell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && shell[0] == '/') return shell;
  return "/bin/sh";
}

Result<std::unique_ptr<PtySession>> OpenPTY(const std::string& program, const std::string& dir, int cols, int rows) {
  IgnoreSigpipe();
  // The kernel's winsize holds 16-bit numbers: without the upper bound 65536 columns would be cut
  // to 0.
  if (cols < 1 || rows < 1 || cols > 0xFFFF || rows > 0xFFFF) {
    return Fail(Errorf("open pty: bad size {}x{}", cols, rows));
  }
  // A C string ends at its first NUL, so such a name would otherwise start a different program
  // than the one asked for.
  if (program.find('\0') != std::string::npos) return Fail(PathError("fork/exec", program, EINVAL));
  if (!dir.empty()) {
    struct stat st {};
    if (dir.find('\0') != std::string::npos) return Fail(PathError("chdir", dir, EINVAL));
    if (::stat(dir.c_str(), &st) != 0) return Fail(PathError("chdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", dir, ENOTDIR));
  }

  std::unique_ptr<PtySession> s(new PtySession());
  // The pair is opened close-on-exec, so that no other child started
  // meanwhile holds either side (a held slave would keep the end of output
  // from ever being seen).
  s->master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  const int master = s->master_.get();
  if (master < 0) return Fail(PathError("open", kMasterName, errno));
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    return Fail(PathError("open", kMasterName, errno));
  }
  OwnedFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return Fail(PathError("open", name, errno));
  struct termios tio {};
  // Modes and size are set before the program starts, so it finds them in place from its first
  // instruction. A failure here is tolerated and leaves the defaults.
  if (::tcgetattr(slave.get(), &tio) == 0) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master, TIOCSWINSZ, &ws);

  s->mark_ = NewTreeMark();
  s->record_ = std::make_unique<ChildRecord>(ChildRecord::Begin(s->mark_));
  std::vector<std::string> env = MarkedEnv(std::nullopt, s->mark_);
  // The inherited TERM describes the terminal zek itself runs on; it is removed so that the list
  // holds just the one added below.
  std::erase_if(env, [](const std::string& e) { return e.starts_with("TERM="); });
  env.push_back("TERM=" + std::string(kTermType));
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must neither change nor go away before
  // SpawnChild has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  ChildSpec spec{
      .Path = program.c_str(),
      .Argv = argv,
      .Envp = envp.data(),
      .Dir = dir.c_str(),
      .Stdio = {slave.get(), slave.get(), slave.get()},
      .NewSession = true,
  };
  auto started = SpawnChild(spec);
  // Our own copy of the slave must go, or the master would never report EIO and the end of output
  // would not be seen.
  slave.reset();
  if (!started) {
    const SpawnFailure& f = started.error();
    return Fail(f.At == SpawnFailure::kChdir ? PathError("chdir", dir, f.Errno)
                                             : PathError("fork/exec", program, f.Errno));
  }
  const int pid = *started;
  s->pid_ = pid;
  s->record_->Started(pid);
  // Nobody else reaps our children, so the pid stays ours until we wait.
  s->pidfd_.reset(PidfdOpen(pid));
  // Saved at once, since the calls that follow may overwrite errno.
  int e = errno;
  if (s->pidfd_.valid()) {
    s->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    e = errno;
  }
  if (!s->pidfd_.valid() || !s->wake_.valid()) {
    // The program already runs but could not be waited for or woken from, so it is killed and
    // reaped here. Setting pid_ to -1 then keeps the destructor from killing or waiting again.
    KillProcessTree(pid, s->mark_);
    ::waitpid(pid, nullptr, 0);
    ForgetChild(pid);
    s->reaped_ = s->waited_ = true;
    s->pid_ = -1;
    return Fail(PathError(s->pidfd_.valid() ? "eventfd" : "pidfd_open", "", e));
  }
  int fl = ::fcntl(master, F_GETFL);
  // With a non-blocking master, ReadSome and Write do their waiting in poll, where the wake event
  // can reach them too.
  if (fl >= 0) ::fcntl(master, F_SETFL, fl | O_NONBLOCK);
  return s;
}

PtySession::~PtySession() {
  // The kill has to come first: Wait would otherwise block for as long as the program chose to
  // run.
  Close();
  if (pid_ > 0) LogDropped(Wait().Err, "pty: reap the program");
}

void PtySession::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    {
      std::lock_guard lk(reap_mu_);
      if (pid_ > 0) {
        // After reaping, the pid may belong to another process, so -1 is passed and the mark alone
        // identifies what is left of the tree.
        KillProcessTree(reaped_ ? -1 : pid_, mark_);
        if (!reaped_) PidfdSignal(pidfd_.get(), SIGKILL);
      }
    }
    // Must come before the exclusive lock: a Read blocked in poll holds fd_mu_ shared and would
    // never let go. The event is never read back, so it stays readable and wakes every waiter.
    if (wake_.valid()) {
      uint64_t one = 1;
      ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
      (void)ignored;
    }
    std::unique_lock lk(fd_mu_);
    master_.reset();
  });
}

Result<size_t> PtySession::Read(std::span<char> buf) { return ReadSome(buf, true); }

Result<size_t> PtySession::ReadNow(std::span<char> buf) { return ReadSome(buf, false); }

Result<size_t> PtySession::ReadSome(std::span<char> buf, bool wait) {
  std::shared_lock lk(fd_mu_);
  for (;;) {
    if (closed_.load() || !master_.valid()) return Fail(Errorf("read {}: {}", kMasterName, kErrPtyClosed));
    // A read into an empty buffer would return 0, which is taken for the end of output below.
    if (buf.empty()) return 0;
    ssize_t n = ::read(master_.get(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    // EIO: every holder of the terminal's other side has closed it.
    if (n == 0 || errno == EIO) return Fail(kErrPtyEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail(PathError("read", kMasterName, errno));
    if (!wait) return 0;
    // Which descriptor became ready is not examined: the next round checks closed_ first and then
    // tries the read again.
    pollfd p[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(PathError("poll", kMasterName, errno));
  }
}

Status PtySession::Write(std::string_view data) {
  // Held until all the data is written, including the waits for room, so that the pieces of two
  // writes cannot mix. It is taken before fd_mu_.
  std::lock_guard wl(write_mu_);
  std::shared_lock lk(fd_mu_);
  while (!data.empty()) {
    if (closed_.load() || !master_.valid()) return Fail(Errorf("write {}: {}", kMasterName, kErrPtyClosed));
    ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      // The terminal may accept only part: when 5 of 8 bytes are taken, the loop goes on with the
      // remaining 3.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return Fail(PathError("write", kMasterName, errno));
    pollfd p[2] = {{master_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return Fail(PathError("poll", kMasterName, errno));
  }
  return Ok();
}

Status PtySession::Resize(int cols, int rows) {
  if (cols < 1 || rows < 1 || cols > 0xFFFF || rows > 0xFFFF)
    return Fail(Errorf("bad terminal size {}x{}", cols, rows));
  std::shared_lock lk(fd_mu_);
  if (closed_.load() || !master_.valid()) return Fail(Errorf("resize {}: {}", kMasterName, kErrPtyClosed));
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return Fail(PathError("resize", kMasterName, errno));
  return Ok();
}

PtyExit PtySession::Wait() {
  // Held while blocking, so a second caller waits here and then gets the stored answer. Close does
  // not take this lock and can therefore end the program that Wait is waiting for.
  std::lock_guard wl(wait_mu_);
  if (waited_) return exit_;
  // Wait without reaping, then reap under the lock that kills take, so a
  // kill never reaches a pid that may already belong to another process.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    exit_ = {-1, PathError("wait", "", errno)};
  } else {
    // For a program ended by a signal si_status holds the signal number, which must not pass for
    // an exit code: "exit 3" gives 3, SIGKILL gives -1.
    exit_.Code = info.si_code == CLD_EXITED ? info.si_status : -1;
  }
  {
    std::lock_guard lk(reap_mu_);
    siginfo_t si{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &si, WEXITED) != 0 && errno == EINTR) {
    }
    // Set under the same lock as the reaping, so Close sees either an unreaped pid that is still
    // ours or the flag.
    reaped_ = true;
  }
  ForgetChild(pid_);
  waited_ = true;
  return exit_;
}

}  // namespace zek::platform
