#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/cleanup.h"
#include "platform/fd.h"

namespace zek::platform {

bool ReadSmallFile(const std::string& path, std::string& out, size_t cap) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= cap) break;
  }
  return true;
}

bool ReadStat(int pid, ProcStat& st) {
  std::string s;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", s, 4096)) return false;
  // "pid (comm) S ppid pgrp ... starttime ..."; comm may hold blanks and
  // parentheses; the start is the 22nd field.
  size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return false;
  char state = 0;
  int ppid = 0, pgrp = 0;
  unsigned long long start = 0;
  if (std::sscanf(s.c_str() + close + 2,
                  "%c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state, &ppid, &pgrp,
                  &start) != 4) {
    return false;
  }
  st.state = state;
  st.ppid = ppid;
  st.pgrp = pgrp;
  st.start = start;
  return true;
}

std::vector<int> ListPids() {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  Cleanup close_dir([d] { ::closedir(d); });
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<int>(v));
  }
  return out;
}

namespace {

[[noreturn]] void ReportAndExit(int report, SpawnFailure::Stage at) {
  SpawnFailure f{at, errno};
  ssize_t ignored = ::write(report, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// The child side, between vfork and exec: only async-signal-safe calls, no
// allocation, and no write to memory but its own frames, since it shares
// zek's memory until the exec. Failures go to the report pipe, which closes
// at the exec.
[[noreturn]] void RunChild(const ChildSpec& spec, int parent, int report) {
  auto fail = [&](SpawnFailure::Stage at) { ReportAndExit(report, at); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (spec.NewSession) {
    ::setsid();
    ::ioctl(spec.Stdio[0], TIOCSCTTY, 0);
  } else {
    ::setpgid(0, 0);
  }
  // zek may have ended between the fork and this call.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // The sources go above 2 first, so placing one never overwrites another.
  int src[3];
  for (int i = 0; i < 3; i++) {
    src[i] = ::fcntl(spec.Stdio[i], F_DUPFD_CLOEXEC, 3);
    if (src[i] < 0) fail(SpawnFailure::kExec);
  }
  for (int i = 0; i < 3; i++) {
    if (::dup2(src[i], i) < 0) fail(SpawnFailure::kExec);
  }
  // Nothing of zek but these reaches the program.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (spec.KeepFd >= 0 && ::fcntl(spec.KeepFd, F_SETFD, 0) != 0) fail(SpawnFailure::kExec);
  if (spec.Dir[0] != '\0' && ::chdir(spec.Dir) != 0) fail(SpawnFailure::kChdir);
  ::execve(spec.Path, spec.Argv, spec.Envp);
  ReportAndExit(report, SpawnFailure::kExec);
}

// The thread that forks every child, and the children it started that an
// owner still waits for. One per process: a process forked from zek (a
// test's crash child) starts its own when it first starts a child.
class Spawner {
 public:
  Spawner() {
    // Descendants whose parents end come to zek rather than to init.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread([this] { Loop(); }).detach();
  }

  // Runs fn on the spawn thread and returns when it has run.
  void Run(const std::function<void()>& fn) {
    Job job{fn};
    std::unique_lock lk(mu_);
    jobs_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lk, [&] { return job.done; });
  }

  std::mutex children_mu;  // held across fork and registration, and while reaping
  std::set<int> children;  // started here, not yet reaped by their owners

 private:
  struct Job {
    const std::function<void()>& fn;
    bool done = false;
  };

  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      job->fn();
      lk.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> jobs_;
};

Spawner& TheSpawner() { return PerProcess<Spawner>(); }

// The children of this process, each thread's as /proc lists them (a child
// belongs to the thread that forked it; a descendant handed to zek to one of
// its living threads). nullopt when the kernel keeps no such lists.
std::optional<std::vector<int>> OwnChildren() {
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  if (!listed) return std::nullopt;
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  Cleanup close_dir([d] { ::closedir(d); });
  std::string list;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread that ended meanwhile has no children left to list.
    if (!ReadSmallFile(std::string("/proc/self/task/") + e->d_name + "/children", list, 1 << 20)) continue;
    const char* p = list.c_str();
    for (char* end = nullptr;; p = end) {
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0) out.push_back(static_cast<int>(v));
    }
  }
  return out;
}

void ReapAdoptedLocked(Spawner& s) {
  const int self = ::getpid();
  const int own_group = ::getpgrp();
  // Only zek's own children can be its zombies: their lists spare a look at
  // every process of the machine, which each start and end of a child made.
  std::optional<std::vector<int>> pids = OwnChildren();
  if (!pids) pids = ListPids();
  for (int pid : *pids) {
    ProcStat st;
    if (!ReadStat(pid, st) || st.ppid != self || st.state != 'Z') continue;
    // A child in zek's own group was forked outside this layer (it is its
    // forker's to reap); one in the set has an owner.
    if (st.pgrp == own_group || s.children.count(pid)) continue;
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG);
  }
}

}  // namespace

std::expected<int, SpawnFailure> SpawnChild(const ChildSpec& spec) {
  Spawner& s = TheSpawner();
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{SpawnFailure::kFork, errno});
  OwnedFd report_read(pipe_ends[0]), report_write(pipe_ends[1]);
  const int parent = ::getpid();
  int pid = -1, fork_err = 0;
  s.Run([&] {
    std::lock_guard lk(s.children_mu);
    ReapAdoptedLocked(s);
    // No signal handler of zek may run in the child before it resets them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    // vfork, not fork: the child borrows zek's memory until it execs, where
    // a fork would copy zek's page tables and leave every page zek then
    // writes to fault once more.
    const int started = ::vfork();
    if (started == 0) RunChild(spec, parent, report_write.get());
    pid = started;
    fork_err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid > 0) {
      if (!spec.NewSession) ::setpgid(pid, pid);  // the group exists before we return
      s.children.insert(pid);
    }
  });
  report_write.reset();
  if (pid < 0) return std::unexpected(SpawnFailure{SpawnFailure::kFork, fork_err});
  SpawnFailure f{};
  ssize_t n;
  do {
    n = ::read(report_read.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ForgetChild(pid);
    return std::unexpected(f);
  }
  return pid;
}

void ForgetChild(int pid) {
  Spawner& s = TheSpawner();
  std::lock_guard lk(s.children_mu);
  s.children.erase(pid);
  ReapAdoptedLocked(s);
}

void ReapAdopted() {
  Spawner& s = TheSpawner();
  std::lock_guard lk(s.children_mu);
  ReapAdoptedLocked(s);
}

}  // namespace zek::platform
