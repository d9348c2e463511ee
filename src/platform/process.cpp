#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/leftover_internal.h"
#include "platform/oserror.h"
#include "platform/spawn.h"

extern char** environ;

namespace zek::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// True when the blank-separated mark list in the process's environment
// holds the mark.
bool HasMark(int pid, std::string_view mark) {
  if (mark.empty()) return false;
  std::string env;
  if (!ReadSmallFile("/proc/" + std::to_string(pid) + "/environ", env, 8 << 20)) return false;
  std::string prefix = std::string(kTreeMarkVar) + "=";
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    std::string_view entry(env.data() + pos, end - pos);
    if (entry.starts_with(prefix)) {
      std::string_view list = entry.substr(prefix.size());
      for (auto f : text::Fields(list)) {
        if (f == mark) return true;
      }
    }
    pos = end + 1;
  }
  return false;
}

uid_t OwnerOf(int pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// Waits a moment until processes that were sent SIGSTOP have stopped (or
// died), so that a fork one of them was making shows up in the next scan.
void AwaitStopped(const std::vector<int>& pids) {
  auto until = Clock::now() + 20ms;
  for (int pid : pids) {
    for (;;) {
      ProcStat st;
      if (!ReadStat(pid, st)) break;
      if (st.state == 'T' || st.state == 't' || st.state == 'Z' || st.state == 'X') break;
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(200us);
    }
  }
}

std::string MarkListFor(const std::string& mark) {
  const char* outer = std::getenv(std::string(kTreeMarkVar).c_str());
  std::string list;
  if (outer != nullptr) {
    for (auto f : text::Fields(outer)) {
      list += f;
      list += ' ';
    }
  }
  return list + mark;
}

std::string ExitText(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return ExitStatusText(info.si_status);
    case CLD_KILLED:
      return SignalText(info.si_status);
    case CLD_DUMPED:
      return SignalText(info.si_status) + " (core dumped)";
    default:
      return "exit status unknown";
  }
}

}  // namespace

// Through syscall(2): glibc's header lacks C linkage for C++.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string NewTreeMark() { return HexEncode(RandomBytes(12)); }

std::vector<std::string> MarkedEnv(std::optional<std::vector<std::string>> env, const std::string& mark) {
  std::vector<std::string> out;
  if (env) {
    out = std::move(*env);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  }
  const std::string prefix = std::string(kTreeMarkVar) + "=";
  std::erase_if(out, [&](const std::string& e) { return e.starts_with(prefix); });
  out.push_back(prefix + MarkListFor(mark));
  return out;
}

namespace {

// Holds stopped every process (but this one and init) that `matches`
// selects or, with `descend`, whose parent is held, scanning /proc until no
// new one turns up, so that none can fork out of reach; then kills them
// all, and the leader's group at once when leader > 0 (the leader is taken
// as held). The pidfds of the processes held, each sent SIGKILL.
std::vector<OwnedFd> StopAndKill(int leader, bool descend,
                                 const std::function<bool(int pid, const ProcStat& st)>& matches) {
  const int self = ::getpid();
  std::set<int> found;
  std::vector<OwnedFd> fds;
  if (leader > 0) found.insert(leader);
  for (int round = 0; round < 64; round++) {
    std::vector<int> fresh;
    for (int pid : ListPids()) {
      if (pid == self || pid == 1 || found.count(pid)) continue;
      auto selected = [&]() {
        ProcStat st;
        if (!ReadStat(pid, st)) return false;
        return (descend && found.count(st.ppid) > 0) || matches(pid, st);
      };
      if (!selected()) continue;
      OwnedFd fd(PidfdOpen(pid));
      if (!fd.valid()) continue;
      // The pid might have been reused between the scan and the open:
      // check again through the open handle's process.
      if (!selected()) continue;
      PidfdSignal(fd.get(), SIGSTOP);
      fds.push_back(std::move(fd));
      found.insert(pid);
      fresh.push_back(pid);
    }
    if (fresh.empty()) break;
    AwaitStopped(fresh);
  }
  if (leader > 0) ::kill(-leader, SIGKILL);
  for (OwnedFd& fd : fds) PidfdSignal(fd.get(), SIGKILL);
  return fds;
}

// Waits until every process of `fds` has ended, at most `limit` (one held
// in the kernel need not hold up the caller for good).
void AwaitEnded(std::vector<OwnedFd> fds, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!fds.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    // A pidfd turns readable once its process has ended.
    pollfd p{fds.back().get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return;
    if (r > 0) fds.pop_back();
  }
}

}  // namespace

void KillProcessTree(int leader, std::string_view mark) {
  const uid_t me = ::geteuid();
  StopAndKill(leader, leader > 0, [&](int pid, const ProcStat& st) {
    return (leader > 0 && st.pgrp == leader) || (OwnerOf(pid) == me && HasMark(pid, mark));
  });
}

int KillLeft(const LeftRecord& r) {
  const uid_t me = ::geteuid();
  // The group is the one the child led while its leader is gone or still
  // that child: a group id cannot be taken by another process while a
  // member of the group lives.
  bool group = false;
  if (r.Leader > 1 && r.LeaderStart > 0) {
    ProcStat leader;
    group = !ReadStat(r.Leader, leader) || leader.start == r.LeaderStart;
  }
  auto held = StopAndKill(-1, true, [&](int pid, const ProcStat& st) {
    if (OwnerOf(pid) != me) return false;
    if (group && st.pgrp == r.Leader && st.start >= r.LeaderStart) return true;
    return HasMark(pid, r.Mark);
  });
  const int killed = static_cast<int>(held.size());
  AwaitEnded(std::move(held), 3s);
  return killed;
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return Fail(Errorf("exec: {}: {}", Quote(n), ErrnoText(access(n.c_str(), F_OK) == 0 ? EACCES : ENOENT)));
  }
  if (!n.empty()) {
    const char* path = std::getenv("PATH");
    for (const auto& dir : text::Split(path != nullptr ? path : "", ":")) {
      if (dir.empty() || dir[0] != '/') continue;  // never the current folder
      std::string cand = dir + "/" + n;
      if (IsExecutableFile(cand)) return cand;
    }
  }
  return Fail(Errorf("exec: {}: {}", Quote(n), kErrNotFound));
}

namespace {

// Ends what finished trees left running once their graces are over, on a
// thread of its own that lives as long as zek. A tree stays recorded until
// its sweep (leftover.h).
class Sweeper {
 public:
  Sweeper() {
    std::thread([this] { Loop(); }).detach();
  }

  void Add(Clock::time_point at, std::string mark) {
    ChildRecord record = ChildRecord::Begin(mark);
    std::lock_guard lk(mu_);
    due_.emplace(at, Due{std::move(mark), std::move(record)});
    cv_.notify_all();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      Due due = std::move(first->second);
      due_.erase(first);
      lk.unlock();
      KillProcessTree(-1, due.Mark);
      due = {};  // the record goes after the kill
      lk.lock();
    }
  }

  struct Due {
    std::string Mark;
    ChildRecord Record;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Due> due_;
};

}  // namespace

void KillTreeAfter(std::string mark, std::chrono::nanoseconds grace) {
  if (mark.empty()) return;
  PerProcess<Sweeper>().Add(Clock::now() + std::chrono::ceil<Clock::duration>(grace), std::move(mark));
}

std::vector<int> MarkedProcesses(std::string_view mark) {
  std::vector<int> out;
  const int self = ::getpid();
  for (int pid : ListPids()) {
    if (pid != self && HasMark(pid, mark)) out.push_back(pid);
  }
  return out;
}

// ---------------------------------------------------------------- StdinPipe

StdinPipe::StdinPipe(int fd) : fd_(fd) {}
StdinPipe::~StdinPipe() { Close(); }

void StdinPipe::Close() {
  closing_.store(true);
  std::lock_guard lk(mu_);
  CloseFd(fd_);
}

Status StdinPipe::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  size_t off = 0;
  while (off < data.size()) {
    if (fd_ < 0 || closing_.load()) return Fail(Error("write |1: file already closed"));
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);  // short, so that Close is not held up
      continue;
    }
    return Fail(Error("write |1: " + ErrnoText(errno)));
  }
  return Ok();
}

size_t MaxArgBytes() {
  long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<size_t>(32 * (page > 0 ? page : 4096)) - 1;
}

size_t MaxArgsTotalBytes() {
  long max = ::sysconf(_SC_ARG_MAX);
  return max > 0 ? static_cast<size_t>(max) : size_t{128} << 10;
}

namespace {

// The system's limits on what a program is started with, checked before
// the start so that the failure names the limit.
Status CheckArgLimits(const std::string& path, const Command& cmd, const std::vector<std::string>& env) {
  const size_t one = MaxArgBytes();
  size_t total = 0;
  for (size_t i = 0; i <= cmd.Args.size(); i++) {
    const std::string& a = i == 0 ? cmd.Program : cmd.Args[i - 1];
    if (a.size() > one) {
      return Fail(
          Errorf("fork/exec {}: argument {} of {} bytes exceeds the system's limit of {} bytes for one argument", path,
                 i, a.size(), one));
    }
    total += a.size() + 1 + sizeof(char*);
  }
  for (const auto& e : env) {
    if (e.size() > one) {
      return Fail(Errorf("fork/exec {}: environment entry {} of {} bytes exceeds the system's limit of {} bytes", path,
                         Quote(e.substr(0, e.find('='))), e.size(), one));
    }
    total += e.size() + 1 + sizeof(char*);
  }
  if (total > MaxArgsTotalBytes()) {
    return Fail(Errorf("fork/exec {}: arguments and environment of {} bytes exceed the system's limit of {} bytes",
                       path, total, MaxArgsTotalBytes()));
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------- Process

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  IgnoreSigpipe();
  std::string path = cmd.Program;
  if (cmd.ExecFd >= 0 && cmd.ExecFd <= 2)
    return Fail(Error("exec: descriptor of the program overlaps the standard streams"));
  if (cmd.ExecFd < 0 && path.find('/') == std::string::npos) path = ZEK_TRY(LookPath(cmd.Program));
  if (!cmd.Dir.empty()) {
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Fail(Errorf("chdir {}: {}", cmd.Dir, ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("chdir {}: {}", cmd.Dir, ErrnoText(ENOTDIR)));
  }

  std::unique_ptr<Process> p(new Process());
  p->path_ = path;
  p->mark_ = NewTreeMark();
  std::vector<std::string> env = MarkedEnv(cmd.Env, p->mark_);
  ZEK_TRY(CheckArgLimits(path, cmd, env));

  // Pipes: our ends stay close-on-exec; the child's are placed on 0, 1, 2.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  if (cmd.Stdin == StdinMode::kNull) {
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in[0] < 0) return Fail(Errorf("open /dev/null: {}", ErrnoText(errno)));
  } else if (::pipe2(in, O_CLOEXEC) != 0) {
    return Fail(Errorf("pipe: {}", ErrnoText(errno)));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Fail(Errorf("pipe: {}", ErrnoText(e)));
  }
  if (!cmd.MergeStderr && ::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Fail(Errorf("pipe: {}", ErrnoText(e)));
  }

  // The child execs the program's descriptor through its own table, with
  // the descriptor kept open so that a script's interpreter can read it.
  std::string exec_path = cmd.ExecFd >= 0 ? "/proc/self/fd/" + std::to_string(cmd.ExecFd) : path;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.Program.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSpec spec{
      .Path = exec_path.c_str(),
      .Argv = argv.data(),
      .Envp = envp.data(),
      .Dir = cmd.Dir.c_str(),
      .Stdio = {in[0], out[1], cmd.MergeStderr ? out[1] : err[1]},
      .KeepFd = cmd.ExecFd,
  };
  // Recorded before it can run, so that no moment of its run is unrecorded.
  p->record_ = std::make_unique<ChildRecord>(ChildRecord::Begin(p->mark_));
  auto started = SpawnChild(spec);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (!started) {
    close_all();
    if (started.error().At == SpawnFailure::kChdir)
      return Fail(Errorf("chdir {}: {}", cmd.Dir, ErrnoText(started.error().Errno)));
    return Fail(Errorf("fork/exec {}: {}", path, ErrnoText(started.error().Errno)));
  }
  const int pid = *started;
  p->pid_ = pid;
  p->record_->Started(pid);
  // Nobody else reaps our children, so the pid stays ours until we wait.
  p->pidfd_ = PidfdOpen(pid);
  if (p->pidfd_ < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ForgetChild(pid);
    close_all();
    p->reaped_ = true;
    p->waited_ = true;
    return Fail(Errorf("pidfd_open: {}", ErrnoText(e)));
  }
  p->stdout_fd_ = out[0];
  SetNonBlocking(p->stdout_fd_);
  p->stderr_fd_ = err[0];
  if (p->stderr_fd_ >= 0) SetNonBlocking(p->stderr_fd_);
  if (cmd.Stdin == StdinMode::kText) {
    p->stdin_fd_ = in[1];
    p->stdin_text_ = cmd.StdinText;
    SetNonBlocking(p->stdin_fd_);
    if (p->stdin_text_.empty()) CloseFd(p->stdin_fd_);
  } else if (cmd.Stdin == StdinMode::kPipe) {
    SetNonBlocking(in[1]);
    p->stdin_pipe_ = std::make_shared<StdinPipe>(in[1]);
  }
  return p;
}

Process::~Process() {
  if (!waited_) {
    LogDropped(KillTree(),
               "process: end the tree");  // a child already gone is what we want; the reap below waits either way
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ForgetChild(pid_);
  }
  if (stdin_pipe_) stdin_pipe_->Close();
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
  CloseFd(pidfd_);
}

Status Process::KillTree() {
  std::lock_guard lk(mu_);
  if (pid_ <= 0) return Ok();
  KillProcessTree(reaped_ ? -1 : pid_, mark_);
  if (!reaped_ && PidfdSignal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
    return Fail(Errorf("kill: {}", ErrnoText(errno)));
  }
  return Ok();
}

ExitStatus Process::Wait(const Ctx& ctx, const WaitOptions& opts) {
  ExitStatus st;
  if (waited_) {
    st.Err = Error("exec: Wait was already called");
    return st;
  }
  waited_ = true;
  std::string buf(std::max<size_t>(opts.ReadSize, 1), '\0');
  size_t stdin_off = 0;
  bool exited = false;
  siginfo_t info{};
  std::optional<Clock::time_point> cut_at;  // when our pipe ends are closed
  const int ctxfd = ctx.Fd();
  bool ctx_seen = false;

  auto check_exit = [&](int flags) {
    siginfo_t si{};
    for (;;) {
      int r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOWAIT | flags);
      if (r != 0 && errno == EINTR) continue;
      if (r == 0 && si.si_pid != 0) {
        info = si;
        exited = true;
      }
      return;
    }
  };
  auto read_stream = [&](int& fd, const std::function<void(std::string_view)>& sink) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (sink) sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      CloseFd(fd);
    }
  };
  auto on_ctx_end = [&] {
    ctx_seen = true;
    st.CtxEnded = true;
    if (!exited || stdout_fd_ >= 0 || stderr_fd_ >= 0) LogDropped(KillTree(), "process: end the tree");
    CloseFd(stdin_fd_);
    auto at = Clock::now() + opts.WaitDelay;
    if (!cut_at || at < *cut_at) cut_at = at;
  };

  for (;;) {
    if (exited && stdout_fd_ < 0 && stderr_fd_ < 0) break;
    if (!ctx_seen && ctx.Done()) on_ctx_end();
    pollfd fds[5];
    int n = 0, i_pid = -1, i_ctx = -1, i_in = -1, i_out = -1, i_err = -1;
    if (!exited) fds[i_pid = n++] = {pidfd_, POLLIN, 0};
    if (!ctx_seen && ctxfd >= 0) fds[i_ctx = n++] = {ctxfd, POLLIN, 0};
    if (stdin_fd_ >= 0) fds[i_in = n++] = {stdin_fd_, POLLOUT, 0};
    if (stdout_fd_ >= 0) fds[i_out = n++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[i_err = n++] = {stderr_fd_, POLLIN, 0};
    int timeout = -1;
    if (cut_at) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*cut_at - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno != EINTR) {  // not with valid descriptors; never wait blind
      LogDropped(KillTree(), "process: end the tree");
      break;
    }
    if (r > 0) {
      if (i_ctx >= 0 && fds[i_ctx].revents) on_ctx_end();
      if (i_pid >= 0 && fds[i_pid].revents) {
        check_exit(WNOHANG);
        if (exited && !cut_at && !opts.OutputOutlivesExit) cut_at = Clock::now() + opts.WaitDelay;
      }
      if (i_in >= 0 && fds[i_in].revents && stdin_fd_ >= 0) {
        if (fds[i_in].revents & (POLLERR | POLLHUP)) {
          CloseFd(stdin_fd_);  // the readers have gone
        } else {
          size_t left = stdin_text_.size() - stdin_off;
          ssize_t w = ::write(stdin_fd_, stdin_text_.data() + stdin_off, std::min<size_t>(left, 1 << 20));
          if (w > 0) stdin_off += static_cast<size_t>(w);
          if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_off == stdin_text_.size()) CloseFd(stdin_fd_);
        }
      }
      if (i_out >= 0 && fds[i_out].revents && stdout_fd_ >= 0) read_stream(stdout_fd_, opts.OnStdout);
      if (i_err >= 0 && fds[i_err].revents && stderr_fd_ >= 0) read_stream(stderr_fd_, opts.OnStderr);
    }
    if (cut_at && Clock::now() >= *cut_at) {
      if (!exited || st.CtxEnded) LogDropped(KillTree(), "process: end the tree");
      if (stdout_fd_ >= 0 || stderr_fd_ >= 0) st.OutputCut = true;
      CloseFd(stdout_fd_);
      CloseFd(stderr_fd_);
      if (!exited) check_exit(0);  // killed just now: ends at once
      break;
    }
  }
  if (!exited) check_exit(0);
  // A last sweep after a cancel: nothing that carries the mark survives.
  if (st.CtxEnded) LogDropped(KillTree(), "process: end the tree");
  CloseFd(stdin_fd_);
  if (stdin_pipe_) stdin_pipe_->Close();
  {
    std::lock_guard lk(mu_);
    siginfo_t si{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED) != 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ForgetChild(pid_);
  if (info.si_code == CLD_EXITED) {
    st.Exited = true;
    st.Code = info.si_status;
  } else {
    st.Signal = info.si_status;
  }
  if (!(st.Exited && st.Code == 0)) {
    st.Err = Error(ExitText(info));
  } else if (st.CtxEnded) {
    st.Err = ctx.Err();
  } else if (st.OutputCut) {
    st.Err = Error(kErrWaitDelay);
  }
  return st;
}

Result<ExitStatus> Run(const Ctx& ctx, const Command& cmd, const WaitOptions& opts) {
  auto p = ZEK_TRY(Process::Start(cmd));
  return p->Wait(ctx, opts);
}

}  // namespace zek::platform

namespace zek::platform {

Time ProcessStartTime() {
  std::string stat, boot;
  if (!ReadSmallFile("/proc/self/stat", stat, 4096) || !ReadSmallFile("/proc/stat", boot, 1 << 20)) {
    return Time::Now();
  }
  // Field 22 of the process's stat: the start in clock ticks after boot.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Time::Now();
  auto fields = text::Fields(std::string_view(stat).substr(close + 1));
  if (fields.size() < 20) return Time::Now();
  unsigned long long ticks = 0;
  if (std::sscanf(std::string(fields[19]).c_str(), "%llu", &ticks) != 1) return Time::Now();
  size_t at = boot.find("\nbtime ");
  long long btime = 0;
  if (at == std::string::npos || std::sscanf(boot.c_str() + at + 7, "%lld", &btime) != 1) return Time::Now();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return Time::Now();
  const int64_t ns = static_cast<int64_t>(ticks % hz) * (1000000000 / hz);
  return Time::FromUnix(btime + static_cast<int64_t>(ticks / hz), ns);
}

}  // namespace zek::platform
