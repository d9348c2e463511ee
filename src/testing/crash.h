// A crash at a chosen point, for the tests of every folder: code run in a
// forked process that is killed once it tells it got there. Header-only;
// never linked into the programs.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zek::testing {

// Runs `child` in a forked process and kills it (SIGKILL) once it has
// written a byte to the descriptor it is given. True when the child got
// there and died of the kill.
inline bool KillWhenReady(const std::function<void(int ready_fd)>& child) {
  int ready[2];
  if (::pipe(ready) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(ready[0]);
    child(ready[1]);
    ::_exit(0);
  }
  ::close(ready[1]);
  char b = 0;
  const bool got_there = ::read(ready[0], &b, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got_there && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace zek::testing
