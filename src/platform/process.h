// Child processes: start a program in a process group of its own with a
// given environment, working folder and pipes, then run one poll loop over
// the pipes, the child's pidfd and the caller's context until the child has
// ended and its output is read. Output reaches the caller as chunks; a large
// standard-input text is written while the output is read. When the context
// ends the whole process tree is killed: the process group, every descendant
// found through /proc (also one that left the group with setsid) and every
// process that still carries the tree's mark in its environment (also one
// whose parent has already gone). A child never outlives a killed zek (its
// parent-death signal is SIGKILL), and a descendant whose parent ends is
// handed to the child (or to zek), never to init, so it stays in reach of
// the tree kill even after leaving the group, the session and the mark.
//
// Texts of a finished child read as Go's os/exec writes them ("exit status 3",
// "signal: killed", "exec: WaitDelay expired before I/O complete").
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/time.h"

namespace zek::platform {

// The child ended but a process it left behind kept the output streams
// open past the wait delay; they were closed on our side.
inline const Sentinel kErrWaitDelay{"exec: WaitDelay expired before I/O complete"};
// A bare program name was not found on the search path.
inline const Sentinel kErrNotFound{"executable file not found in $PATH"};

// The environment variable that marks every process of a tree: a blank-
// separated list of tree marks, one per enclosing tree.
inline constexpr std::string_view kTreeMarkVar = "ZEK_PROC_TREE";

enum class StdinMode {
  kNull,  // a stream that ends at once (/dev/null)
  kText,  // Command::StdinText is written by the wait loop, then the pipe is closed
  kPipe,  // a pipe the caller writes through Process::Stdin()
};

struct Command {
  // A path; a bare name (no "/") is looked up on zek's own PATH.
  std::string Program;
  // The arguments after the program name.
  std::vector<std::string> Args;
  // The child's whole environment ("NAME=value" entries); nullopt: zek's own.
  // The tree mark is added in either case.
  std::optional<std::vector<std::string>> Env;
  // Working folder; empty: zek's own.
  std::string Dir;
  StdinMode Stdin = StdinMode::kNull;
  std::string StdinText;
  // When set, the file open on this descriptor is started (the file that
  // was checked, even if the path now names another); Program then only
  // names it in argv[0] and in texts. The descriptor stays the caller's.
  int ExecFd = -1;
  // Standard error shares the standard-output pipe, so both arrive as one
  // stream in the order written; OnStderr is then never called.
  bool MergeStderr = false;
};

// How the run ended.
struct ExitStatus {
  bool Exited = false;     // ended by exit (Code is valid)
  int Code = -1;           // exit code; -1 when ended by a signal or never waited
  int Signal = 0;          // the terminating signal; 0 after an exit
  bool CtxEnded = false;   // the context ended before the run was over
  bool OutputCut = false;  // the output streams were closed on our side after the wait delay
  // None after exit code 0 with all output read. Otherwise the first of:
  // the exit text ("exit status 3", "signal: killed"); the context's error
  // when it ended; kErrWaitDelay when the output was cut.
  Error Err;
};

class ChildRecord;

// Options of one wait loop.
struct WaitOptions {
  // Called on the waiting thread with each chunk read (at most ReadSize
  // bytes). May be absent: the stream is then read and dropped.
  std::function<void(std::string_view)> OnStdout;
  std::function<void(std::string_view)> OnStderr;
  size_t ReadSize = 64 * 1024;
  // The grace after the context ends (the tree is killed at once; after the
  // delay it is killed again and our pipe ends are closed) and after the
  // child exits (its output is read at most this long).
  std::chrono::nanoseconds WaitDelay = std::chrono::seconds(3);
  // After the child exits, keep reading until its streams end, however long
  // a process it left behind holds them; then only the context bounds the run.
  bool OutputOutlivesExit = false;
};

// The write end of a child's standard input (StdinMode::kPipe). Safe from
// any thread. A write after Close fails with "write |1: file already closed",
// a write after the readers have gone with "write |1: broken pipe".
class StdinPipe {
 public:
  explicit StdinPipe(int fd);
  ~StdinPipe();
  StdinPipe(const StdinPipe&) = delete;
  StdinPipe& operator=(const StdinPipe&) = delete;
  // Writes all bytes, waiting while the pipe is full.
  Status Write(std::string_view data);
  void Close();

 private:
  std::mutex mu_;
  std::atomic<bool> closing_{false};
  int fd_;
};

// A started child. Wait runs once; the destructor kills the tree and reaps
// the child when Wait never ran.
class Process {
 public:
  // Starts the command. Failures read as Go's: "fork/exec PATH: REASON",
  // "chdir DIR: REASON", `exec: "NAME": executable file not found in $PATH`.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // The program that was started (after the PATH search).
  const std::string& Path() const { return path_; }
  // This tree's mark (see kTreeMarkVar).
  const std::string& Mark() const { return mark_; }
  // The write end of standard input for StdinMode::kPipe, else null.
  std::shared_ptr<StdinPipe> Stdin() const { return stdin_pipe_; }

  // Runs the poll loop until the child has ended and its output is read (or
  // cut after the wait delay), then reaps it. The context's end kills the
  // whole tree.
  ExitStatus Wait(const Ctx& ctx, const WaitOptions& opts = {});

  // Kills the whole tree now: every process of the group, every descendant
  // (found through /proc while the tree is held stopped) and every process
  // carrying the tree's mark. Safe from any thread; once the child is reaped
  // only marked processes are looked for. The error is that of the direct
  // kill of the child, when it failed.
  Status KillTree();

 private:
  Process() = default;

  int pid_ = -1;
  int pidfd_ = -1;
  std::string path_;
  std::string mark_;
  int stdin_fd_ = -1;  // StdinMode::kText: our write end
  std::string stdin_text_;
  std::shared_ptr<StdinPipe> stdin_pipe_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mu_;        // kills against the reaping
  bool reaped_ = false;  // the pid may be reused: no more group or walk kills
  bool waited_ = false;
  // Kept from before the start until the Process goes (after the reap, and
  // the kill when Wait never ran), so that a start after zek was killed
  // ends what the tree left (leftover.h).
  std::unique_ptr<ChildRecord> record_;
};

// The longest argument or environment entry the system passes to a program
// (the terminating NUL aside), and the most that all of them together may
// take (their bytes, NULs and pointers). Process::Start refuses a command
// beyond either before starting anything.
size_t MaxArgBytes();
size_t MaxArgsTotalBytes();

// Start and Wait: a start failure comes back as the error, the end of the
// child as the status.
Result<ExitStatus> Run(const Ctx& ctx, const Command& cmd, const WaitOptions& opts = {});

// Finds a program on the PATH of zek's own environment: the first regular,
// executable file in an absolute folder of the list.
Result<std::string> LookPath(std::string_view name);

// The value of a variable of zek's own environment; "" when it is not set.
std::string Getenv(const char* name);

// zek ignores SIGPIPE (a child that closes its input must not end zek);
// children get the default back. Called by Start; callable early from main.
void IgnoreSigpipe();

// pidfd_open(2) and pidfd_send_signal(2): -1 with errno on failure.
int PidfdOpen(int pid);
int PidfdSignal(int fd, int sig);

// A fresh tree mark, for a child started outside Process (a terminal).
std::string NewTreeMark();
// The environment of a child of the tree with this mark: env (nullopt:
// zek's own) without any tree-mark entry, plus the entry that adds the mark
// to the marks of the trees zek itself runs in.
std::vector<std::string> MarkedEnv(std::optional<std::vector<std::string>> env, const std::string& mark);
// Kills a tree now. leader is the tree's first child while it is not yet
// reaped (it leads a process group of its own), else -1: its group and every
// descendant (found through /proc while the tree is held stopped) are
// killed with it. Every process of ours that carries the mark is killed in
// either case. Never pass the pid of a reaped child: it may be reused.
void KillProcessTree(int leader, std::string_view mark);

// Kills, once `grace` has passed, every process of ours that then still
// carries the mark: what a finished tree left running (a reaped child's
// descendants are found by the mark alone). Returns at once; one thread of
// zek waits out the graces of every tree.
void KillTreeAfter(std::string mark, std::chrono::nanoseconds grace);

// The processes alive now that carry the mark, found through /proc.
std::vector<int> MarkedProcesses(std::string_view mark);

// When this process was started (the boot time plus the process's start in
// clock ticks, from /proc); the current time when that cannot be read.
Time ProcessStartTime();

}  // namespace zek::platform
