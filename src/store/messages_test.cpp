/*
 * Checks appending, listing, paging and counting of messages against a real store in a temporary
 * folder. The fixture makes a fresh store with one project and one task before each test; the
 * tests append through it and compare what comes back, in places reading the raw column text.
 * Numbering is the common thread: refused, cancelled and concurrent appends must leave the
 * sequence 1, 2, 3, ... without gaps.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>

#include "store/internal.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::MustOpen;
using testing::RawText;
using testing::TempDir;

// dir_ is declared before store_, so the store is destroyed first, while its folder object still
// exists.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_ / "zek.db");
    ASSERT_TRUE(store_);
    auto p = CreateProject(*store_, ctx_, "P", "", {});
    task_ = CreateTask(*store_, ctx_, p->ID, "T")->ID;
  }
  // ID, Seq and CreatedAt stay unset, for AppendMessage to fill in.
  context::Message Msg(std::string role, std::string text) {
    context::Message m;
    m.TaskID = task_;
    m.Role = std::move(role);
    m.Blocks = {context::Block{"text", std::move(text), "", "", true}};
    return m;
  }
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::string task_;
  Ctx ctx_;
};

TEST_F(MessagesTest, AppendAndList) {
  EXPECT_TRUE(ListMessages(*store_, ctx_, task_)->empty());
  EXPECT_FALSE(ListMessages(*store_, ctx_, task_)->IsNull());
  EXPECT_EQ(*CountMessages(*store_, ctx_, task_), 0);

  auto first = Msg("user", "hello <world>");
  first.Origin = {"openai", "gpt", "std", "a1", "api"};
  first.Usage = {true, 10, 20, 3, 4};
  first.CreatedAt = Time::FromUnix(5);  // ignored
  auto a = AppendMessage(*store_, ctx_, first);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Seq, 1);
  EXPECT_EQ(a->ID.size(), 36u);
  EXPECT_NE(a->CreatedAt, Time::FromUnix(5));
  auto b = AppendMessage(*store_, ctx_, Msg("assistant", "hi"));
  EXPECT_EQ(b->Seq, 2);

  auto list = ListMessages(*store_, ctx_, task_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Compares whole messages, so number, time and the three JSON columns must survive the round
  // trip through text.
  EXPECT_EQ((*list)[0], *a);
  EXPECT_EQ((*list)[1], *b);
  EXPECT_EQ(*CountMessages(*store_, ctx_, task_), 2);
  // The JSON columns in their compact form.
  EXPECT_EQ(RawText(DB(*store_), "SELECT blocks || origin || usage FROM messages WHERE seq = 1"),
            R"([{"kind":"text","text":"hello \u003cworld\u003e","portable":true}])"
            R"({"vendor":"openai","model":"gpt","speed":"std","accountId":"a1","channel":"api"})"
            R"({"known":true,"inputTokens":10,"outputTokens":20,"cacheRead":3,"cacheCreate":4})");
}

TEST_F(MessagesTest, PagesBefore) {
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(AppendMessage(*store_, ctx_, Msg("user", std::to_string(i))));
  struct Case {
    int64_t before, limit;
    std::vector<int64_t> seqs;
  } cases[] = {
      {0, 2, {4, 5}}, {-1, 10, {1, 2, 3, 4, 5}}, {4, 2, {2, 3}}, {2, 10, {1}}, {1, 3, {}}, {99, 1, {5}},
  };
  // Before 0 and -1 set no upper bound; before 1 leaves nothing, as numbers start at 1; 99 lies
  // past the end and yields the last message, 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "before " << c.before << " limit " << c.limit);
    auto got = ListMessagesBefore(*store_, ctx_, task_, c.before, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(got->IsNull());
    std::vector<int64_t> seqs;
    for (const auto& m : *got) {
      seqs.push_back(m.Seq);
      // Each text was written as the message's own number, so this ties content to number.
      EXPECT_EQ(m.Blocks.at(0).Text, std::to_string(m.Seq));
    }
    EXPECT_EQ(seqs, c.seqs);
  }
  EXPECT_TRUE(ListMessagesBefore(*store_, ctx_, "no-such-task", 0, 10)->empty());
}

TEST_F(MessagesTest, Refusals) {
  context::Message none;
  auto r = AppendMessage(*store_, ctx_, none);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kMessageWithoutTask));

  auto orphan = Msg("user", "x");
  orphan.TaskID = "no-such-task";
  // No task row has this ID, so the insert itself fails; the error text is SQLite's.
  r = AppendMessage(*store_, ctx_, orphan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "FOREIGN KEY constraint failed");

  auto own = Msg("user", "x");
  own.ID = "my-id";
  // The first use of the ID takes number 1. Its repeat fails on the key after number 2 was
  // computed, and the rollback leaves 2 for the next append.
  EXPECT_EQ(AppendMessage(*store_, ctx_, own)->ID, "my-id");
  r = AppendMessage(*store_, ctx_, own);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "UNIQUE constraint failed: messages.id");
  // The failed appends used up no number.
  EXPECT_EQ(AppendMessage(*store_, ctx_, Msg("user", "y"))->Seq, 2);
}

TEST_F(MessagesTest, BlocksAndUndecodableColumns) {
  context::Message bare;
  bare.TaskID = task_;
  auto a = AppendMessage(*store_, ctx_, bare);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Blocks.IsNull());
  EXPECT_EQ(RawText(DB(*store_), "SELECT blocks FROM messages"), "[]");
  // Writes past AppendMessage: usage is no JSON and reads as an empty Usage, while origin is valid
  // JSON with an unknown key x, which must not cost its vendor.
  ASSERT_TRUE(
      DB(*store_).Exec(ctx_, "UPDATE messages SET usage = 'not json', origin = '{\"vendor\":\"xai\",\"x\":1}'"));
  auto list = ListMessages(*store_, ctx_, task_);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE((*list)[0].Blocks.empty());
  EXPECT_FALSE((*list)[0].Blocks.IsNull());
  EXPECT_EQ((*list)[0].Usage, context::Usage{});
  EXPECT_EQ((*list)[0].Origin.Vendor, "xai");
}

// Appends from many threads at once take consecutive numbers.
TEST_F(MessagesTest, ConcurrentAppendsNumberWithoutGaps) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<int64_t> seqs;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = AppendMessage(*store_, ctx_, Msg("user", std::to_string(t) + "/" + std::to_string(i)));
        if (!r) {
          ADD_FAILURE() << r.error().Text();
          return;
        }
        // The vector is shared by the threads and needs its own lock; the store's sequence lock
        // does not cover it.
        std::lock_guard g(mu);
        seqs.push_back(r->Seq);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Threads record their results in no fixed order, so sort before comparing with 1 to 400 (8
  // threads of 50).
  std::sort(seqs.begin(), seqs.end());
  std::vector<int64_t> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(seqs, want);
  auto list = ListMessages(*store_, ctx_, task_);
  ASSERT_EQ(list->size(), want.size());
  for (size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].Seq, static_cast<int64_t>(i + 1));
}

TEST_F(MessagesTest, CancelledAppendWritesNothing) {
  auto [ctx, cancel] = WithCancel(Ctx());
  // Cancelled before the append starts, so the whole call must fail and number 1 stay free for the
  // next message.
  cancel();
  auto r = AppendMessage(*store_, ctx, Msg("user", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(*CountMessages(*store_, ctx_, task_), 0);
  EXPECT_EQ(AppendMessage(*store_, ctx_, Msg("user", "y"))->Seq, 1);
}

}  // namespace
}  // namespace zek::store
