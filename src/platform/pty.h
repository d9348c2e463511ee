// Pseudo terminals: an interactive program (the user's shell) on a terminal
// of its own, read from and written to through the terminal's master side,
// resized, waited for and ended with its whole process tree.
//
// The program leads a new session with the terminal as its controlling
// terminal, starts in the given folder with zek's environment plus the
// tree mark (process.h) and TERM, and carries the terminal's default modes
// except that flow control is off (Ctrl+S reaches programs as byte 0x13)
// and input is UTF-8.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace zek::platform {

// The end of the terminal's output: the program and everything it started
// have closed the terminal.
inline const Sentinel kErrPtyEOF{"EOF"};
// The session was closed (reads and writes after Close, or woken by it).
inline const Sentinel kErrPtyClosed{"file already closed"};

// The terminal type announced to programs.
inline constexpr std::string_view kTermType = "xterm-256color";

// The shell a terminal runs: $SHELL when it is an absolute path, else
// /bin/sh.
std::string TerminalShell();

// How the program ended.
struct PtyExit {
  int Code = -1;  // the exit code; -1 when ended by a signal or not known
  Error Err;      // set only when waiting itself failed
};

class ChildRecord;

// One terminal with its program. Every operation is safe from any thread;
// Read and Write may block (until output, room, or Close). The owner stops
// its reading and waiting threads before destroying the session.
class PtySession {
 public:
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Ends the session, once: kills the program's tree (the program with its
  // process group and descendants while it is not yet reaped, and every
  // process carrying the tree's mark), closes the terminal and wakes a
  // blocked Read or Write, which then fail with kErrPtyClosed.
  void Close();
  // Output bytes into buf (at least one); kErrPtyEOF at the end of output,
  // kErrPtyClosed after Close.
  Result<size_t> Read(std::span<char> buf);
  // Like Read, but without waiting: 0 when no output is there yet.
  Result<size_t> ReadNow(std::span<char> buf);
  // Sets the terminal size; the foreground programs get SIGWINCH.
  Status Resize(int cols, int rows);
  // Blocks until the program ends and reaps it; later calls return the
  // same answer.
  PtyExit Wait();
  // Writes all bytes into the terminal's input.
  Status Write(std::string_view data);
  // Ctrl+C: the byte 0x03, exactly as Write would send it.
  Status Interrupt() { return Write("\x03"); }

  int Pid() const { return pid_; }
  // The tree mark every process of this terminal carries.
  const std::string& Mark() const { return mark_; }

 private:
  friend Result<std::unique_ptr<PtySession>> OpenPTY(const std::string&, const std::string&, int, int);
  PtySession() = default;
  Result<size_t> ReadSome(std::span<char> buf, bool wait);

  int pid_ = -1;
  OwnedFd pidfd_;
  OwnedFd master_;
  OwnedFd wake_;  // eventfd, readable once closed
  std::string mark_;
  std::shared_mutex fd_mu_;  // shared for I/O on master_, exclusive to close it
  std::mutex write_mu_;      // one Write at a time, so writes never interleave
  std::mutex reap_mu_;       // kills against the reaping
  bool reaped_ = false;
  std::once_flag close_once_;
  std::atomic<bool> closed_{false};
  std::mutex wait_mu_;
  bool waited_ = false;
  PtyExit exit_;
  // Kept from before the start until the session goes, after its tree was
  // killed and its program reaped (leftover.h).
  std::unique_ptr<ChildRecord> record_;
};

// Starts program, without arguments, on a new terminal of cols × rows in
// dir. Failures read "fork/exec PROGRAM: REASON" or "chdir DIR: REASON".
Result<std::unique_ptr<PtySession>> OpenPTY(const std::string& program, const std::string& dir, int cols, int rows);

}  // namespace zek::platform
