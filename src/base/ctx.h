// Cancellation: a context is cancelled by its cancel function, by its
// deadline or by its parent. Contexts are cheap shared handles.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace zek {

inline const Sentinel kCanceled{"context canceled"};
inline const Sentinel kDeadlineExceeded{"context deadline exceeded"};

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct CtxState;
}

// Unregisters a done-callback when destroyed (or on Stop). If the callback is
// running at that moment, waits for it to finish.
class CtxRegistration {
 public:
  CtxRegistration() = default;
  CtxRegistration(CtxRegistration&& o) noexcept { *this = std::move(o); }
  CtxRegistration& operator=(CtxRegistration&& o) noexcept;
  ~CtxRegistration() { Stop(); }
  // True when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Ctx;
  std::weak_ptr<detail::CtxState> state_;
  uint64_t id_ = 0;
};

class Ctx {
 public:
  // The never-cancelled context (also the default).
  Ctx();
  static Ctx Background() { return Ctx(); }

  bool Done() const;
  // No error while running; then kCanceled or kDeadlineExceeded (as errors
  // with that identity).
  Error Err() const;
  // A descriptor that becomes readable once the context is done (an eventfd
  // owned by the context); -1 for a context that can never be done.
  int Fd() const;
  // Blocks until done or until `d` passed; true when done.
  bool WaitFor(Duration d) const;
  void Wait() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less when past).
  std::optional<Duration> Remaining() const;

  // Runs fn once when the context is done — at once, on this thread, when it
  // already is. Callbacks run on the thread that cancels; keep them short.
  [[nodiscard]] CtxRegistration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend std::pair<Ctx, class CancelFunc> WithDeadline(const Ctx&, SteadyTime);
  friend std::pair<Ctx, class CancelFunc> WithCancel(const Ctx&);
  explicit Ctx(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

// Cancels its context when called or destroyed (move-only), like a deferred
// cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~CancelFunc() { (*this)(); }
  void operator()() const;

 private:
  friend std::pair<Ctx, CancelFunc> WithDeadline(const Ctx&, SteadyTime);
  friend std::pair<Ctx, CancelFunc> WithCancel(const Ctx&);
  explicit CancelFunc(std::shared_ptr<detail::CtxState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CtxState> s_;
};

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, SteadyTime deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout);

// Sleeps for d unless ctx is done first; returns ctx.Err() in that case.
Status SleepCtx(const Ctx& ctx, Duration d);

}  // namespace zek
