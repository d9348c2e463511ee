// Starting children (used by process.cpp and pty.cpp). Every child is forked
// on one thread that lives as long as zek: a child gets SIGKILL as its
// parent-death signal, so it never outlives a killed zek, and that signal
// follows the thread that forked it, not the process, so no worker thread
// may be the one. zek and every child it starts are child subreapers: a
// descendant whose parent ends is handed to the nearest living ancestor of
// its tree instead of init, so the tree kill still finds it through parent
// links after it left the process group, the session and the tree mark.
// Descendants handed to zek itself are reaped here once they end.
#pragma once

#include <pthread.h>

#include <atomic>
#include <expected>
#include <string>
#include <vector>

namespace zek::platform {

// The process's one T, made at its first use and never destroyed (T runs
// a thread of its own). A process forked from zek has none of the threads:
// it makes its own T when it first needs one, and leaves the old one unused
// (its locks may be held).
template <typename T>
T& PerProcess() {
  static std::atomic<T*> one{nullptr};
  static const bool at_fork = [] {
    ::pthread_atfork(nullptr, nullptr, [] { one.store(nullptr); });
    return true;
  }();
  (void)at_fork;
  T* t = one.load();
  if (t != nullptr) return *t;
  auto* fresh = new T();
  if (one.compare_exchange_strong(t, fresh)) return *fresh;
  return *t;  // another thread won; ours waits unused
}

struct ChildSpec {
  const char* Path = nullptr;  // what is executed
  char* const* Argv = nullptr;
  char* const* Envp = nullptr;
  const char* Dir = "";         // the working folder; empty: zek's own
  int Stdio[3] = {-1, -1, -1};  // placed on 0, 1 and 2
  int KeepFd = -1;              // stays open across the exec at its own number
  // A session of its own with the terminal on Stdio[0] as its controlling
  // terminal; otherwise a process group of its own.
  bool NewSession = false;
};

// Why a child could not start.
struct SpawnFailure {
  enum Stage { kFork, kChdir, kExec } At;
  int Errno;
};

// Forks and execs the child. Every descriptor of zek but the standard three
// and KeepFd is closed at the exec. On success the pid belongs to the caller,
// who reaps it and then calls ForgetChild; a failed child is reaped here.
std::expected<int, SpawnFailure> SpawnChild(const ChildSpec& spec);

// The caller has reaped its child: the pid is no longer one of zek's.
void ForgetChild(int pid);

// ---------------------------------------------------------------- /proc

struct ProcStat {
  int ppid = 0;
  int pgrp = 0;
  char state = 0;
  unsigned long long start = 0;  // in clock ticks after boot
};
// Reads up to `cap` bytes of a small /proc file; false when it cannot be opened.
bool ReadSmallFile(const std::string& path, std::string& out, size_t cap);
// The state, parent, group and start of a process; false when it is gone.
bool ReadStat(int pid, ProcStat& st);
// Every process id under /proc.
std::vector<int> ListPids();

// Reaps the descendants handed to zek that have ended (never a child that
// an owner waits for, nor one forked outside this layer).
void ReapAdopted();

}  // namespace zek::platform
