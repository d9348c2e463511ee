/*
 * Wake keeps its pending wakes in an eventfd counter, while WaitGroup and Notification pair a
 * mutex with a condition variable. To end a wait early with a context, Wake polls the context's
 * descriptor and Notification registers a callback.
 */
#include "base/sync.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace zek {

Wake::Wake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wake::~Wake() {
  if (fd_ >= 0) ::close(fd_);
}

void Wake::Send() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void Wake::Wait(const Ctx& ctx, Duration timeout) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  int n;
  do {
    n = ::poll(fds, 2, static_cast<int>(ms));
  } while (n < 0 && errno == EINTR);
  // One read resets the counter to zero, so two Sends before it end a single Wait.
  if (n > 0 && (fds[0].revents & POLLIN)) {
    uint64_t v;
    [[maybe_unused]] auto r = ::read(fd_, &v, sizeof v);
  }
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lock(mu_);
  n_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

bool Notification::WaitFor(const Ctx& ctx, Duration timeout) const {
  // Registered before the lock is taken: a context already done runs the
  // callback at once, on this thread.
  CtxRegistration reg = ctx.OnDone([this] {
    // Taking mu_ keeps the broadcast from falling between the waiter's check of its condition and
    // its sleep, where it would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return notified_ || ctx.Done(); });
  return notified_;
}

}  // namespace zek
