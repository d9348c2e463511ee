/*
 * Checks that cancelling ends a blocked receive, and that a full or closed queue drops new texts.
 */
#include "base/chunk_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zek {
namespace {

TEST(ChunkQueue, ReceiveStopsWithContext) {
  ChunkQueue q(2);
  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // The queue is empty and open, so the cancel alone can end this wait.
  EXPECT_FALSE(q.Receive(ctx).has_value());
  t.join();
  EXPECT_TRUE(q.TryPush("a"));
  EXPECT_TRUE(q.TryPush("b"));
  EXPECT_FALSE(q.TryPush("c"));
  q.Close();
  EXPECT_FALSE(q.TryPush("d"));
  EXPECT_EQ(*q.TryReceive(), "a");
}

}  // namespace
}  // namespace zek
