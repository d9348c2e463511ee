/*
 * Exercises cancellation through its public handles, with real threads and the real clock. Each
 * case builds its own contexts, and the cancel functions are kept in named variables because
 * destroying one cancels its context. Waits for a deadline poll the descriptor with a limit far
 * above the deadline, so that a busy machine does not fail them. Flags shared with another thread
 * are atomic, or are read after that thread is joined.
 */
#include "base/ctx.h"

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zek {
namespace {

using namespace std::chrono_literals;

// Polls without reading, so the eventfd stays readable and can be checked again. With timeout 0 it
// only looks and does not wait.
bool Readable(int fd, int timeout_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Ctx, BackgroundIsNeverDone) {
  Ctx bg = Ctx::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.Fd(), -1);
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.Remaining());
  EXPECT_FALSE(bg.WaitFor(1ms));
  bool ran = false;
  auto reg = bg.OnDone([&] { ran = true; });
  // A context without state drops the callback and returns an empty registration, so there is
  // nothing to remove.
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(SleepCtx(bg, 1ms));
}

TEST(Ctx, CancelSetsErrAndWakesEverything) {
  auto [ctx, cancel] = WithCancel(Ctx());
  int fd = ctx.Fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(Readable(fd));
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = ctx] {
    c.Wait();
    woke = true;
  });
  // Gives the waiter time to block. If it has not even started by then, woke is still false, so a
  // slow machine cannot fail the next check.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kCanceled));
  EXPECT_FALSE(Is(ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
  EXPECT_TRUE(Readable(fd));
  EXPECT_EQ(ctx.Fd(), fd) << "one descriptor per context";
  cancel();  // a second cancel changes nothing
  EXPECT_TRUE(Is(ctx.Err(), kCanceled));
}

TEST(Ctx, FdMadeAfterCancelIsReadable) {
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel();
  // The descriptor is first asked for here, after the cancel, so it must be created readable.
  EXPECT_TRUE(Readable(ctx.Fd()));
}

TEST(Ctx, DestroyingTheCancelFuncCancels) {
  Ctx ctx;
  {
    auto [c, cancel] = WithCancel(Ctx());
    // The copy outlives the block, while cancel is destroyed at its end.
    ctx = c;
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_TRUE(Is(ctx.Err(), kCanceled));
}

TEST(Ctx, DeadlineExceeded) {
  // Time is left before a deadline, no more than was given. The deadline
  // is far ahead: a busy machine may hold this thread for a while.
  {
    auto [far, cancel_far] = WithTimeout(Ctx(), 1h);
    auto left = far.Remaining();
    ASSERT_TRUE(left);
    EXPECT_GT(*left, 0ms);
    EXPECT_LE(*left, 1h);
    EXPECT_FALSE(far.Done());
  }
  auto [ctx, cancel] = WithTimeout(Ctx(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  auto left = ctx.Remaining();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 30ms);
  int fd = ctx.Fd();
  // Waits for the timer thread. The reason and done are set before the descriptor is written, in
  // one locked section, so the checks below need no further wait.
  EXPECT_TRUE(Readable(fd, 5000));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_LE(*ctx.Remaining(), 0ms);
  cancel();  // cancelling afterwards keeps the first reason
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

TEST(Ctx, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Ctx(), std::chrono::steady_clock::now() - 1s);
  // No wait is needed: a deadline in the past is cancelled inside WithDeadline, without the timer
  // thread.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

TEST(Ctx, SleepStopsAtCancel) {
  auto [ctx, cancel] = WithTimeout(Ctx(), 20ms);
  auto t0 = std::chrono::steady_clock::now();
  Status st = SleepCtx(ctx, 10s);
  // The bound lies between the 20 ms deadline and the 10 s sleep, so it tells an early wake from a
  // full sleep even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
}

TEST(Ctx, ChildrenFollowParents) {
  auto [root, cancel_root] = WithCancel(Ctx());
  auto [mid, cancel_mid] = WithCancel(root);
  auto [leaf, cancel_leaf] = WithCancel(mid);
  auto [sibling, cancel_sibling] = WithCancel(root);
  // Cancelling a child leaves its parent and siblings alone.
  cancel_mid();
  // Holds as soon as cancel_mid returns, because children are cancelled on the calling thread.
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(Is(leaf.Err(), kCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Err(), kCanceled));
}

TEST(Ctx, ChildOfDoneParentIsDone) {
  auto [root, cancel] = WithCancel(Ctx());
  cancel();
  // The parent is done already, so the link callback runs inside WithCancel and the child is
  // returned cancelled.
  auto [child, cancel_child] = WithCancel(root);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), kCanceled));
}

TEST(Ctx, DeadlinesAcrossGenerations) {
  // A child inherits the earlier deadline and reports it as exceeded.
  auto [parent, cancel_parent] = WithTimeout(Ctx(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // The grandchild is the last to be cancelled, after the parent and the child, so once it is
  // readable the child's reason is set as well.
  EXPECT_TRUE(Readable(grandchild.Fd(), 5000));
  EXPECT_TRUE(Is(child.Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(grandchild.Err(), kDeadlineExceeded));

  // A shorter deadline of the child fires alone.
  auto [p2, c2] = WithTimeout(Ctx(), 1h);
  auto [ch2, cc2] = WithTimeout(p2, 10ms);
  EXPECT_LT(*ch2.Deadline(), *p2.Deadline());
  EXPECT_TRUE(Readable(ch2.Fd(), 5000));
  EXPECT_TRUE(Is(ch2.Err(), kDeadlineExceeded));
  // A child's deadline does not reach its parent.
  EXPECT_FALSE(p2.Done());
}

TEST(Ctx, CallbacksRunOnceOnCancel) {
  auto [ctx, cancel] = WithCancel(Ctx());
  std::vector<int> order;
  auto r1 = ctx.OnDone([&] { order.push_back(1); });
  auto r2 = ctx.OnDone([&] { order.push_back(2); });
  auto r3 = ctx.OnDone([&] { order.push_back(3); });
  EXPECT_TRUE(r2.Stop()) << "removed before it ran";
  cancel();
  cancel();
  // Callbacks run in order of registration, and the second cancel finds the context done and runs
  // nothing.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_FALSE(r1.Stop()) << "already ran";
  // Registering on a done context runs at once on this thread.
  bool now = false;
  auto r4 = ctx.OnDone([&] { now = true; });
  EXPECT_TRUE(now);
  EXPECT_FALSE(r4.Stop());
}

TEST(Ctx, DestroyedRegistrationNeverRuns) {
  auto [ctx, cancel] = WithCancel(Ctx());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Ctx, CallbackMayStopOtherRegistrations) {
  auto [ctx, cancel] = WithCancel(Ctx());
  bool second_ran = false;
  CtxRegistration second;
  // It has the lower id and so runs first, while second is still queued and can be removed. By
  // then second has been assigned, as the cancel comes later.
  auto first = ctx.OnDone([&] { EXPECT_TRUE(second.Stop()); });
  second = ctx.OnDone([&] { second_ran = true; });
  cancel();
  EXPECT_FALSE(second_ran) << "stopped by an earlier callback, so it must not run";
}

TEST(Ctx, CallbackMayStopItself) {
  auto [ctx, cancel] = WithCancel(Ctx());
  CtxRegistration self;
  int runs = 0;
  self = ctx.OnDone([&] {
    ++runs;
    // Waiting here would never end, since the callback cannot finish before its own Stop returns.
    EXPECT_FALSE(self.Stop());  // must not wait for itself
  });
  cancel();
  EXPECT_EQ(runs, 1);
}

TEST(Ctx, StopWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Ctx());
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // Called once the callback has begun. Whether it is still sleeping or already over, finished
  // must be true when Stop returns.
  EXPECT_FALSE(reg.Stop());
  EXPECT_TRUE(finished) << "Stop returned while the callback was still running";
  canceller.join();
}

TEST(Ctx, StopBeforeItsTurnWhileOthersRun) {
  // The cancelling thread is busy in an earlier callback; a registration
  // stopped meanwhile must not run afterwards.
  auto [ctx, cancel] = WithCancel(Ctx());
  std::atomic<bool> in_first{false}, release{false}, second_ran{false};
  auto first = ctx.OnDone([&] {
    in_first = true;
    while (!release) std::this_thread::yield();
  });
  auto second = ctx.OnDone([&] { second_ran = true; });
  std::thread canceller([&cancel] { cancel(); });
  while (!in_first) std::this_thread::yield();
  // Callbacks are taken from the list one at a time, so this one can still be removed. Stop must
  // not wait for the first callback here, because that one ends only after release is set below.
  EXPECT_TRUE(second.Stop());
  release = true;
  canceller.join();
  EXPECT_FALSE(second_ran);
}

TEST(Ctx, CallbacksOfChildrenRunWithTheParentsCancel) {
  auto [root, cancel] = WithCancel(Ctx());
  auto [child, cancel_child] = WithTimeout(root, 1h);
  std::atomic<int> ran{0};
  auto reg = child.OnDone([&] {
    // The hour has not passed, so the reason must come from the parent. Asking for it inside a
    // callback works because Cancel does not hold the lock while callbacks run.
    EXPECT_TRUE(Is(child.Err(), kCanceled));
    ++ran;
  });
  cancel();
  EXPECT_EQ(ran, 1);
}

TEST(Ctx, ManyChildrenAndConcurrentCancels) {
  auto [root, cancel_root] = WithCancel(Ctx());
  std::vector<std::pair<Ctx, CancelFunc>> kids;
  for (int i = 0; i < 200; ++i) kids.push_back(WithCancel(root));
  std::atomic<int> fired{0};
  std::vector<CtxRegistration> regs;
  // The registrations are kept in regs, since dropping one would remove its callback.
  for (auto& [c, f] : kids) regs.push_back(c.OnDone([&] { ++fired; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 8, t + 16 and so on: 25 children each, 100 in all. They race with
      // the root's cancel, which alone reaches the other 100.
      for (size_t i = static_cast<size_t>(t); i < kids.size(); i += 8) kids[i].second();
    });
  }
  threads.emplace_back([&] { cancel_root(); });
  for (auto& t : threads) t.join();
  // Whichever thread cancels a child first runs its callback, once, and all of those threads have
  // been joined.
  EXPECT_EQ(fired, 200);
  for (auto& [c, f] : kids) EXPECT_TRUE(c.Done());
}

}  // namespace
}  // namespace zek
