// Small synchronisation helpers shared by the folders: a coalescing wake
// signal, a counter of running threads and a one-shot event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/ctx.h"

namespace zek {

// A wake signal with room for one pending wake: sending never blocks, and
// wakes sent while one is pending coalesce.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void Send();
  // Waits for the first of a pending wake (which it takes), the end of ctx
  // and the timeout.
  void Wait(const Ctx& ctx, Duration timeout);

 private:
  int fd_;
};

// Counts running threads; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// A one-shot event: Notify once from any thread; waiters wake for good.
class Notification {
 public:
  // The broadcast goes out under the lock: a waiter that wakes may destroy
  // the notification at once, and it cannot wake before the lock is free.
  void Notify() {
    std::lock_guard lk(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  bool HasBeenNotified() const {
    std::lock_guard lk(mu_);
    return notified_;
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return notified_; });
  }
  // True when notified before `timeout` passed.
  bool WaitFor(Duration timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return notified_; });
  }
  // Waits for the first of the notification, the end of ctx and the
  // timeout; true when notified.
  bool WaitFor(const Ctx& ctx, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace zek
