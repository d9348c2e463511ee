/*
 * Runs the queue against a recording sink that can be held shut, so that tests decide when
 * delivery moves on. With the sink gated, the delivery thread gets stuck holding one event and the
 * small limits fill up predictably. A gated test has to call Open before Close, because Close
 * joins that stuck thread.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace zek::app {
namespace {

using testing::Notification;

// Records what it is given; optionally blocks every delivery until opened.
class Sink final : public orchestrator::Emitter {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    // Waits before taking mu_, so Got can be called while a delivery is held.
    if (gated_) gate_.Wait();
    std::lock_guard l(mu_);
    got_.push_back(std::string(event) + "=" + std::string(payload));
  }
  void Gate() { gated_ = true; }
  void Open() { gate_.Notify(); }
  std::vector<std::string> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::atomic<bool> gated_{false};
  Notification gate_;
  std::mutex mu_;
  std::vector<std::string> got_;
};

// Order is promised per producer only; the four streams may interleave in the sink.
TEST(EventQueue, DeliversEachProducersEventsInOrder) {
  auto sink = std::make_shared<Sink>();
  EventQueue q(sink);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < 200; ++i) q.Emit("p" + std::to_string(p), std::to_string(i));
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  auto got = sink->Got();
  ASSERT_EQ(got.size(), 800u);
  int next[4] = {};
  for (const auto& e : got) {
    // For "p3=17" the digit gives producer 3, whose next expected number must then be 17.
    int p = e[1] - '0';
    EXPECT_EQ(e, "p" + std::to_string(p) + "=" + std::to_string(next[p]));
    ++next[p];
  }
}

TEST(EventQueue, EmitNeverWaitsForASlowSink) {
  auto sink = std::make_shared<Sink>();
  sink->Gate();
  EventQueue q(sink, {.HighWaterEvents = 2, .HighWaterBytes = 1 << 20, .MaxEvents = 5, .MaxBytes = 1 << 20});
  // The sink holds the first event; four more fill the queue, the rest
  // are dropped and counted, and no Emit waited.
  for (int i = 0; i < 10; ++i) q.Emit("e", std::to_string(i));
  // At most one event can be with the sink. If it was taken while events were still being emitted,
  // 1 + 5 get in and 4 are dropped; if it was taken later, 5 get in and 5 are dropped. The checks
  // therefore use lower bounds and the sum of 10.
  EXPECT_TRUE(testing::Eventually([&] { return q.Dropped() >= 4; }));
  sink->Open();
  q.Close();
  auto got = sink->Got();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.front(), "e=0");
  EXPECT_EQ(q.Dropped() + got.size(), 10u);
}

TEST(EventQueue, BulkProducerWaitsForRoomAndLosesNothing) {
  auto sink = std::make_shared<Sink>();
  sink->Gate();
  EventQueue q(sink, {.HighWaterEvents = 4, .HighWaterBytes = 1 << 20, .MaxEvents = 8, .MaxBytes = 1 << 20});
  std::atomic<int> produced{0};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(q.WaitRoom(Ctx::Background()));
      q.Emit("term:out", std::to_string(i));
      produced = i + 1;
    }
  });
  // One event is held by the sink, four wait in the queue: the producer
  // stops there until the sink moves on.
  ASSERT_TRUE(testing::Eventually([&] { return produced.load() == 5; }));
  // Holds however the threads are scheduled: the fifth event needs the sink to have taken one, and
  // before the sixth WaitRoom sees 4 queued and blocks.
  EXPECT_EQ(produced.load(), 5);
  sink->Open();
  producer.join();
  q.Close();
  // A single producer that waits before each Emit never has more than 4 events queued, so
  // MaxEvents 8 is out of reach.
  EXPECT_EQ(q.Dropped(), 0u);
  EXPECT_EQ(sink->Got().size(), 100u);
}

TEST(EventQueue, WaitRoomEndsWithTheContextOrClose) {
  auto sink = std::make_shared<Sink>();
  sink->Gate();
  EventQueue q(sink, {.HighWaterEvents = 1, .HighWaterBytes = 1 << 20, .MaxEvents = 8, .MaxBytes = 1 << 20});
  q.Emit("a", "1");
  // Two events are needed: the sink may hold one, and the other still fills the single place below
  // the mark.
  q.Emit("a", "2");
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  // Cancelling may come before or during the wait; both must end in kCanceled, as the closed gate
  // rules out room.
  std::thread t([&] { cancel(); });
  auto st = q.WaitRoom(ctx);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));

  std::thread closer([&] {
    sink->Open();
    q.Close();
  });
  auto closed = q.WaitRoom(Ctx::Background());
  closer.join();
  // Either the queue drained first or it was closed; after Close it is closed.
  EXPECT_TRUE(Is(q.WaitRoom(Ctx::Background()).error(), kEventsClosed));
  (void)closed;
}

TEST(EventQueue, CloseDeliversWhatIsQueuedAndDropsLaterEvents) {
  auto sink = std::make_shared<Sink>();
  {
    EventQueue q(sink);
    for (int i = 0; i < 50; ++i) q.Emit("e", std::to_string(i));
    q.Close();
    // Can be checked at once, because Close returns after joining the delivery thread.
    EXPECT_EQ(sink->Got().size(), 50u);
    q.Emit("late", "1");
    // Closes again, and the destructor does so a third time; neither may hang or deliver "late".
    q.Close();
  }
  EXPECT_EQ(sink->Got().size(), 50u);
  EventQueue none(nullptr);
  none.Emit("x", "1");
  // With no sink nothing is ever queued, so there is room at once.
  EXPECT_TRUE(none.WaitRoom(Ctx::Background()));
}

}  // namespace
}  // namespace zek::app
