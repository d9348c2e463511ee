#include "base/sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace zek {
namespace {

using namespace std::chrono_literals;

// A wait bounded by a context and a time-out ends with whichever event
// comes first; the time-out here is long enough never to be the one.
TEST(Notification, WaitForWithContext) {
  struct Case {
    const char* name;
    bool notify;        // another thread notifies
    bool cancel;        // another thread cancels the context
    bool cancel_first;  // the context is done before the wait begins
    bool want;
  };
  const Case cases[] = {
      {"notified", true, false, false, true},
      {"context ends", false, true, false, false},
      {"context already done", false, false, true, false},
  };
  for (const auto& c : cases) {
    Notification n;
    auto [ctx, cancel] = WithCancel(Ctx());
    if (c.cancel_first) cancel();
    std::thread other([&] {
      if (c.notify) n.Notify();
      if (c.cancel) cancel();
    });
    EXPECT_EQ(n.WaitFor(ctx, 1h), c.want) << c.name;
    other.join();
    EXPECT_EQ(n.HasBeenNotified(), c.want) << c.name;
  }
}

// A waiter may destroy the notification as soon as it wakes.
TEST(Notification, WaiterOwnsTheLastReference) {
  for (int i = 0; i < 200; ++i) {
    auto n = std::make_unique<Notification>();
    Notification* raw = n.get();
    std::thread notifier([raw] { raw->Notify(); });
    n->Wait();
    n.reset();
    notifier.join();
  }
}

TEST(WaitGroup, WaitEndsWhenEveryThreadIsDone) {
  WaitGroup wg;
  Notification release;
  std::vector<std::thread> threads;
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      release.Wait();
      wg.Done();
    });
  }
  release.Notify();
  wg.Wait();
  for (auto& t : threads) t.join();
}

TEST(Wake, PendingWakeOrContextEndsTheWait) {
  Wake w;
  w.Send();
  w.Send();  // coalesces with the first
  w.Wait(Ctx(), 1h);
  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread other([&] { cancel(); });
  w.Wait(ctx, 1h);
  other.join();
}

}  // namespace
}  // namespace zek
