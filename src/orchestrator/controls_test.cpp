/*
 * Tests pausing, cancelling, retrying and the status view against rounds held at a known point.
 * The Gatekeeper blocks worker calls until the test opens their input, so a test can act while a
 * subtask is certainly running. Other cases write runs straight into the store to reach the paths
 * for rounds that are not in memory. Results are read from the stored subtasks, the trail, the
 * recorded events and the audit rows.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::TextAnswer;
using testing::Triplet;

// Worker calls wait until the test lets the one with that input go, or
// until their subtask ends.
class Gatekeeper {
 public:
  testing::Answer Answer() {
    return [this](const engine::FakeCall& c) -> engine::Outcome {
      // Wakes the waiting call when its subtask is cancelled. The callback takes mu_, so its
      // notification cannot fall between the check of the condition and the start of the wait.
      // Being declared before `lock`, the registration is destroyed after mu_ has been released,
      // which a callback in progress needs.
      auto wake = c.Ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Recorded before the wait, so Started reports a call as soon as it hangs here, not when it
      // is done.
      started_.push_back(c.Input.Prompt);
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_.contains(c.Input.Prompt) || c.Ctx.Done(); });
      // A cancelled call reports its cancellation even if its input has been opened too.
      if (c.Ctx.Done()) return {{}, c.Ctx.Err()};
      return TextAnswer(Triplet("done " + c.Input.Prompt));
    };
  }
  void Open(const std::string& input) {
    std::lock_guard lock(mu_);
    open_.insert(input);
    cv_.notify_all();
  }
  // Waits until a call with that input has started n times.
  bool Started(const std::string& input, int n = 1) {
    std::unique_lock lock(mu_);
    // The limit only bounds a broken run; normally the notification from Answer ends the wait at
    // once.
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return std::count(started_.begin(), started_.end(), input) >= n; });
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return started_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Keeps repeats, so that a retried input counts twice.
  std::vector<std::string> started_;
  // An input stays open once it is opened: later calls with it, including retries, pass without
  // waiting.
  std::set<std::string> open_;
};

class ControlsTest : public testing::RoundFixture {
 protected:
  // The scripted answer keeps a pointer to this object, so the tests that use it wait for their
  // round to end before they return.
  Gatekeeper gate_;
};

TEST_F(ControlsTest, PauseStopsClaimsAndResumeGoesOn) {
  // With a single slot A runs and B has to queue, which leaves something for the paused loop to
  // hold back.
  Limits(1);
  Plan({R"({"input":"A"})", R"({"input":"B"})"});
  script_.On("worker", gate_.Answer());
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(gate_.Started("A"));
  ASSERT_TRUE(orch_->Pause(r->ID));
  EXPECT_TRUE(Stored(r->ID).Paused);
  EXPECT_NE(events_->Payloads(kEventRound).back().find(R"("paused":true)"), std::string::npos);
  gate_.Open("A");
  // B is opened as well, so nothing but the pause can be the reason that it does not run.
  gate_.Open("B");
  // A finishes; the paused loop still evaluates the gates but claims nothing.
  ASSERT_TRUE(events_->WaitFor([&](const std::vector<testing::Event>& evs) {
    bool a_done = false;
    int gates_after = 0;
    for (const auto& e : evs) {
      if (e.name == kEventSubtask && e.payload.find(R"("input":"A")") != std::string::npos &&
          e.payload.find(R"("state":"done")") != std::string::npos) {
        a_done = true;
      } else if (a_done && e.name == kEventGate) {
        ++gates_after;
      }
    }
    // One gate event after A's done event shows that the loop has come round again with the slot
    // free. Checking B before that could pass just because the loop had not got there yet.
    return gates_after >= 1;
  }));
  EXPECT_EQ(ByInput(r->ID, "B").State, "queued");
  // A's call is the only one so far; B has never reached a worker.
  EXPECT_EQ(gate_.Calls(), 1u);
  ASSERT_TRUE(orch_->Resume(r->ID));
  orch_->Wait();
  EXPECT_EQ(Stored(r->ID).State, "done");
  EXPECT_FALSE(Stored(r->ID).Paused);
  EXPECT_EQ(ByInput(r->ID, "B").State, "done");
  // Once the round has ended it is no longer in memory, so there is nothing left to pause.
  EXPECT_TRUE(Is(orch_->Pause(r->ID).error(), ErrNoActiveRound));
}

TEST_F(ControlsTest, CancelRunningThenRetry) {
  Plan({R"({"input":"hang"})", R"({"input":"other"})"});
  script_.On("worker", gate_.Answer());
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(gate_.Started("hang"));
  ASSERT_TRUE(gate_.Started("other"));
  std::string id = ByInput(r->ID, "hang").ID;
  // The temporary directory exists while the subtask runs; this gives weight to the later check
  // that cancelling removed it.
  ASSERT_TRUE(std::filesystem::exists(dir_ / ("tmp/" + id + "/input.md")));

  auto cancelled = orch_->Cancel(ctx_, id);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  // Cancel returns only after the subtask has ended, so its state, its files and its trail entry
  // can be checked without waiting.
  EXPECT_EQ(cancelled->State, "cancelled");
  EXPECT_EQ(cancelled->FailureMsg, "cancelled by user");
  EXPECT_EQ(cancelled->FailureKind, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / ("tmp/" + id)));
  EXPECT_EQ(Trail("failure"), std::vector<std::string>{"已取消（进程 / 临时文件 / checkpoint 三项已回收）"});

  auto retried = orch_->Retry(ctx_, id);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->State, "queued");
  EXPECT_EQ(retried->FailureMsg, "");
  // Waits for the second start of the same input. The first one is still on record, so asking for
  // one start would succeed at once.
  ASSERT_TRUE(gate_.Started("hang", 2));
  gate_.Open("hang");
  gate_.Open("other");
  orch_->Wait();
  auto done = ByInput(r->ID, "hang");
  EXPECT_EQ(done.State, "done");
  // The retry keeps the counter: the cancelled run was attempt 1, this one is attempt 2.
  EXPECT_EQ(done.Attempt, 2);
  EXPECT_EQ(Stored(r->ID).State, "done");

  auto again = orch_->Cancel(ctx_, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "orchestrator: operation not allowed in current state: subtask is done");
  EXPECT_TRUE(Is(again.error(), ErrNotAllowed));
}

TEST_F(ControlsTest, CancelQueuedWithoutTheRoundInMemory) {
  // The run is created in the store only, so no control block exists. Cancel then has to settle
  // the queued subtask itself and get by without a round to wake.
  auto r = store::CreateRun(*store_, ctx_, task_, "eco", "x");
  task::Subtask s;
  s.Title = "later";
  s.Input = "i";
  s.Expected = "e";
  s.BudgetCap = 1;
  s.TimeoutSec = 1;
  s.Binding = {"anthropic", "haiku45", "fast", anthropic_};
  auto subs = store::CreateSubtasks(*store_, ctx_, r->ID, {s});
  Make();
  auto c = orch_->Cancel(ctx_, (*subs)[0].ID);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->State, "cancelled");
  EXPECT_EQ(c->FailureMsg, "cancelled before dispatch");
  EXPECT_EQ(Trail("failure"), std::vector<std::string>{"已取消（未派发）"});
  EXPECT_EQ(events_->Payloads(kEventSubtask).size(), 1u);
  auto trail = store::ListTrail(*store_, ctx_, task_);
  // The origin is taken from the subtask's binding. Its role reads "worker" although the test
  // never set one.
  EXPECT_EQ(trail->at(0).Origin, (trail::Origin{"anthropic", "haiku45", "fast", anthropic_, "", "worker"}));
  EXPECT_TRUE(Is(orch_->Cancel(ctx_, "no-such-subtask").error(), store::kNotFound));
}

TEST_F(ControlsTest, RetryRefusals) {
  // a fails at once; b depends on it; the round hangs in its closing call.
  Plan({R"({"id":"a","input":"A"})", R"({"id":"c","input":"C"})"});
  script_.On("worker", [](const engine::FakeCall& c) {
    if (c.Input.Prompt == "A") return testing::ErrorAnswer("401 unauthorized");
    return TextAnswer(Triplet("fine"));
  });
  testing::Latch closing;
  script_.On("lead:close:", testing::Hang(&closing));
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  // From here on the round is in its closing phase and stays there, so the answers to Retry do not
  // depend on timing.
  ASSERT_TRUE(closing.Wait());
  std::string a = ByInput(r->ID, "A").ID;
  std::string c = ByInput(r->ID, "C").ID;
  // The subtask has failed and could be retried by its own state; the refusal comes from the
  // round, which has gone past collecting.
  auto closing_round = orch_->Retry(ctx_, a);
  ASSERT_FALSE(closing_round);
  EXPECT_EQ(closing_round.error().Text(), "orchestrator: operation not allowed in current state: round is closing");
  // The subtask's state is checked before the round's, so a finished subtask is named as the
  // reason although the round is closing too.
  EXPECT_EQ(orch_->Retry(ctx_, c).error().Text(),
            "orchestrator: operation not allowed in current state: subtask is done");
  ASSERT_TRUE(orch_->StopRound(r->ID));
  EXPECT_TRUE(Is(orch_->Retry(ctx_, a).error(), ErrNoActiveRound));

  // A started downstream subtask is reported first, whatever the round.
  auto run = store::CreateRun(*store_, ctx_, task_, "eco", "y");
  auto subs = store::CreateSubtasks(*store_, ctx_, run->ID,
                                    {testing::SubtaskItem("up", {}), testing::SubtaskItem("down", {"up"})});
  auto down = (*subs)[1];
  // A single attempt is enough to count as having used the result of "up"; before any attempt a
  // retry would not be refused for this reason.
  down.Attempt = 1;
  down.State = "running";
  ASSERT_TRUE(store::SaveSubtask(*store_, ctx_, down));
  EXPECT_EQ(orch_->Retry(ctx_, (*subs)[0].ID).error().Text(),
            "orchestrator: operation not allowed in current state: downstream task already consumed this version; "
            "create a new plan");
}

TEST_F(ControlsTest, Status) {
  Make();
  auto none = orch_->Status(ctx_, task_);
  ASSERT_TRUE(none) << none.error().Text();
  // Pins the JSON for a task without a round: a null run, empty lists in place of null, and an
  // empty runId in the gates.
  std::string text = json::Write(*none);
  EXPECT_NE(text.find(R"({"run":null,"subtasks":[],"gates":{"taskId":")" + task_ + R"(","runId":"")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("active":false,"isolation":[]})"), std::string::npos) << text;

  Plan({R"({"input":"A"})"});
  script_.On("worker", gate_.Answer());
  auto r = orch_->StartRound(ctx_, task_, "x");
  ASSERT_TRUE(gate_.Started("A"));
  auto live = orch_->Status(ctx_, task_);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->Active);
  EXPECT_EQ(live->Run->ID, r->ID);
  EXPECT_EQ(live->Subtasks.size(), 1u);
  EXPECT_EQ(live->Gates.RunID, r->ID);
  // The one worker held at the gate takes up one slot, so the view is computed while the round is
  // live.
  EXPECT_EQ(live->Gates.Concurrency.Used, 1);
  ASSERT_EQ(live->Isolation.size(), 1u);
  EXPECT_EQ(live->Isolation[0].Vendor, "anthropic");
  // A subtask's visible task shows the round of the task that owns it.
  auto of_visible = orch_->Status(ctx_, live->Subtasks[0].VisibleTaskID);
  ASSERT_TRUE(of_visible);
  EXPECT_EQ(of_visible->Run->ID, r->ID);
  gate_.Open("A");
  orch_->Wait();
  // The same round is still shown after its end, now from the store and no longer marked active.
  auto after = orch_->Status(ctx_, task_);
  EXPECT_FALSE(after->Active);
  EXPECT_EQ(after->Run->State, "done");
}

// One audit row and one event per vendor and round; none for a vendor
// with a passing isolation record.
TEST_F(ControlsTest, IsolationWarnings) {
  // Several subtasks on one vendor, to show that the warning is not repeated for each of them.
  Plan({"{}", "{}", R"({"verify":"true"})"});
  Make();
  auto r = orch_->StartRound(ctx_, task_, "x");
  orch_->Wait();
  EXPECT_EQ(Stored(r->ID).State, "done");
  auto warned = events_->Payloads(kEventIsolation);
  ASSERT_EQ(warned.size(), 1u);
  // The warning does not block: the payload says "blocked":false, and the round above ended as
  // done.
  EXPECT_EQ(warned[0], R"({"taskId":")" + task_ + R"(","runId":")" + r->ID +
                           R"(","vendor":"anthropic","item":"V-15","reason":")" +
                           std::string(verify::kIsolationReason) + R"(","blocked":false})");
  auto audit = store_->RecentAudit(ctx_, 10);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->at(0).Event, "orch.isolation_warning");
  EXPECT_EQ(audit->at(0).Subject, task_);
  EXPECT_EQ(audit->at(0).Detail, "run=" + r->ID + " vendor=anthropic account=" + anthropic_ +
                                     " reason=" + std::string(verify::kIsolationReason) + " blocked=false");

  // The record is written between two rounds of the same orchestrator. The second round must take
  // it into account, so the counts of events and audit rows stay at 1.
  zek::testing::WriteFile(dir_ / "verify/V-iso.json", R"({"item":"V-15","vendor":"anthropic","result":"pass"})");
  auto r2 = orch_->StartRound(ctx_, task_, "again");
  orch_->Wait();
  EXPECT_EQ(Stored(r2->ID).State, "done");
  EXPECT_EQ(events_->Payloads(kEventIsolation).size(), 1u);
  EXPECT_EQ(store_->RecentAudit(ctx_, 10)->size(), 1u);
}

}  // namespace
}  // namespace zek::orchestrator
