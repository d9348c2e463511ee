/*
 * Implements cancellation on a shared state that handles and cancel functions point to. A cancel
 * records its reason once, wakes waiters and pollers, then runs the callbacks on the cancelling
 * thread with the lock released. A child is one such callback of its parent, so a cancel travels
 * down the tree and not up. Deadlines are fired by one timer thread through weak references. A
 * handle without state is the context that is never done.
 */
#include "base/ctx.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zek {
namespace detail {

// mu guards the reason, the descriptor and the callback bookkeeping. done is atomic so that it can
// be read without mu, but it is set under mu so that a waiter cannot miss the wake-up between its
// test and its sleep.
struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  int fd = -1;
  std::optional<SteadyTime> deadline;
  // Starts at 1 because 0 means "none" in running and in CtxRegistration.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id running_thread;
  CtxRegistration parent_link;

  ~CtxState() {
    if (fd >= 0) ::close(fd);
  }

  void Cancel(const Sentinel& why) {
    {
      std::lock_guard lk(mu);
      // The first reason stays. A later caller returns at once, even while the first one is still
      // running callbacks.
      if (done.load()) return;
      err = Error(why);
      done.store(true);
      if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      }
    }
    cv.notify_all();
    // Callbacks are taken one at a time, so that a registration stopped
    // meanwhile never runs, and one that is running is known to Stop.
    for (;;) {
      // This loop ends because OnDone adds nothing once done is set. The map is ordered by id, so
      // callbacks run in order of registration.
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      // Destroys the captures before running is cleared, so a Stop that waited knows they are gone
      // too.
      fn = nullptr;
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      cv.notify_all();
    }
    // Detach from the parent: a cancelled child needs no more notice.
    CtxRegistration link;
    {
      std::lock_guard lk(mu);
      link = std::move(parent_link);
    }
    // Runs without mu: Stop may wait for the parent's callback, which itself needs this mu in
    // Cancel.
    link.Stop();
  }
};

namespace {

// One process-wide thread that fires deadlines.
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();  // never destroyed: threads may still use it at exit
    return *t;
  }
  void Add(SteadyTime at, std::weak_ptr<CtxState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Item{at, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    SteadyTime at;
    std::weak_ptr<CtxState> s;
    // With std::greater the queue keeps the earliest deadline on top.
    bool operator>(const Item& o) const { return at > o.at; }
  };
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = q_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        // Released because callbacks may set new deadlines, and Add takes mu_. The reference is
        // dropped before relocking, as it may be the last one.
        lk.unlock();
        s->Cancel(kDeadlineExceeded);
        s.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

CtxRegistration& CtxRegistration::operator=(CtxRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

bool CtxRegistration::Stop() {
  auto s = state_.lock();
  state_.reset();
  uint64_t id = std::exchange(id_, 0);
  if (!s || id == 0) return false;
  std::unique_lock lk(s->mu);
  if (s->callbacks.erase(id) > 0) return true;
  // Already taken by a cancel: wait until it has run, unless it is this
  // thread that runs it (a callback stopping its own registration).
  if (s->running_thread != std::this_thread::get_id()) {
    // Waits only while this very callback runs; if it has finished, running holds 0 or another id.
    s->cv.wait(lk, [&] { return s->running != id; });
  }
  return false;
}

Ctx::Ctx() = default;

bool Ctx::Done() const { return s_ && s_->done.load(); }

Error Ctx::Err() const {
  if (!s_ || !s_->done.load()) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

int Ctx::Fd() const {
  if (!s_) return -1;
  std::lock_guard lk(s_->mu);
  if (s_->fd < 0) {
    // A descriptor made after the cancel starts at 1 and so is readable at once. Under mu, either
    // Cancel sees the descriptor or this line sees done.
    s_->fd = ::eventfd(s_->done.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->fd;
}

bool Ctx::WaitFor(Duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done.load(); });
}

void Ctx::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done.load(); });
}

std::optional<SteadyTime> Ctx::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::optional<Duration> Ctx::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

CtxRegistration Ctx::OnDone(std::function<void()> fn) const {
  CtxRegistration reg;
  if (!s_) return reg;
  {
    std::lock_guard lk(s_->mu);
    // Tested under the lock that Cancel sets done under, so fn is either queued for the cancel
    // loop or run below, not both and not neither.
    if (!s_->done.load()) {
      reg.state_ = s_;
      reg.id_ = s_->next_id++;
      s_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(kCanceled);
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto s = std::make_shared<detail::CtxState>();
  if (parent.s_) {
    s->deadline = parent.s_->deadline;
    // Weak on both sides: the parent's callback list must not keep the child alive, nor the parent
    // itself.
    std::weak_ptr<detail::CtxState> weak = s;
    std::weak_ptr<detail::CtxState> pweak = parent.s_;
    auto link = parent.OnDone([weak, pweak] {
      auto child = weak.lock();
      auto p = pweak.lock();
      if (!child) return;
      const Sentinel* why = &kCanceled;
      if (p) {
        Error e = Ctx(p).Err();
        if (Is(e, kDeadlineExceeded)) why = &kDeadlineExceeded;
      }
      child->Cancel(*why);
    });
    std::lock_guard lk(s->mu);
    // If the child is already done, link stays here. It is declared before lk, so its Stop runs
    // after mu is released.
    if (!s->done.load()) s->parent_link = std::move(link);
  }
  return {Ctx(s), CancelFunc(s)};
}

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  // An earlier inherited deadline needs no timer, as the parent's cancel arrives through the link:
  // 1 h under a parent with 30 ms left keeps the 30 ms.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    if (deadline <= std::chrono::steady_clock::now()) {
      s->Cancel(kDeadlineExceeded);
    } else {
      detail::Timers::Get().Add(deadline, s);
    }
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Status SleepCtx(const Ctx& ctx, Duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err());
  return Ok();
}

}  // namespace zek
