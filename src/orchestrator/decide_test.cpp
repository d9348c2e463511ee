// Binding decisions of the planning phase: shortlists, the Decide hook's
// answers and the notes in the trail; with the real decision model bridge
// over a stand-in model script where the model runs.
#include <gtest/gtest.h>

#include "decision/decision.h"
#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::TextAnswer;

// Must equal the text DecideBindings puts before the JSON, byte for byte, since Decisions() finds
// the notes by it and parses what follows.
constexpr std::string_view kDecided = "Tessly 真实决策（实验模型，准确性未验收）：";
constexpr std::string_view kNotConfigured = "决策：Tessly 未配置，本轮使用规则分配。";
constexpr std::string_view kSingle = "决策：仅一个可用候选，按规则分配；未调用 Tessly。";

// Two worker items, one of them with a check.
constexpr std::string_view kPlan =
    R"({"subtasks":[{"title":"检索","input":"找出超时","expected":"e","budget_cap":1,"timeout_sec":9,"verify":"true"},)"
    R"({"title":"修复","input":"改代码","expected":"e","budget_cap":1,"timeout_sec":9}]})";

// Owns copies of the hook's arguments, because the view and the reference the hook receives are
// only good during the call.
struct Asked {
  std::string state;
  std::vector<Choice> choices;
};

class DecideTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    script_.On("lead:plan:", [](const auto&) { return TextAnswer(std::string(kPlan)); });
  }

  // Writes the route to the stored task, so call it before RunPlanning.
  void UseRoute(std::string route) {
    auto t = store::GetTask(*store_, ctx_, task_);
    t->RouteOverride = std::move(route);
    ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  }

  // A Decide hook that records what it was asked and answers with `answer`.
  DecideHook Recording(std::function<Result<Trace>(const Asked&)> answer) {
    // The question is recorded before the answer is made, so a failing answer still counts in
    // `asked_`. The lock is released before `answer` runs.
    return [this, answer](const Ctx&, std::string_view state, const std::vector<Choice>& choices) {
      Asked a{std::string(state), choices};
      {
        std::lock_guard l(mu_);
        asked_.push_back(a);
      }
      return answer(a);
    };
  }

  // Leaves out subtasks of other roles, which DecideBindings skips and which therefore keep the
  // bindings of the rules.
  std::vector<task::Subtask> Workers(const std::string& run_id) {
    std::vector<task::Subtask> out;
    for (auto& s : Subtasks(run_id)) {
      if (s.Role == "worker") out.push_back(s);
    }
    return out;
  }

  // The decision notes of the trail, decoded.
  std::vector<json::Value> Decisions(double seconds = 0.5) {
    // Other notes are passed over, and `seconds` is the time expected on each decision. The
    // default of 0.5 is what Pick() reports; the bridge tests pass their own.
    std::vector<json::Value> out;
    auto entries = store::ListTrail(*store_, ctx_, task_);
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (!e.Conclusion.starts_with(kDecided)) continue;
      EXPECT_EQ(e.Origin.Role, "decision");
      // Decisions are filed under the run, not under a subtask.
      EXPECT_EQ(e.SubtaskID, "");
      EXPECT_EQ(e.Cost.Seconds, seconds);
      EXPECT_EQ(e.Cost.TokensIn + e.Cost.TokensOut, 0);
      // Cuts off the prefix, counted in bytes, and leaves the JSON of the DecisionNote.
      out.push_back(*json::Parse(e.Conclusion.substr(kDecided.size())));
    }
    return out;
  }

  // Guards `asked_` while the hook writes to it; the tests read it without the lock once
  // RunPlanning has returned.
  std::mutex mu_;
  std::vector<Asked> asked_;
};

// Spreads the probability evenly, 0.25 each for four choices. The id is not compared with the
// choices, which lets a test answer with one that was never offered.
Trace Pick(std::string id, const Asked& a) {
  Trace t{"tessly", std::move(id), {}, std::string(decision::ExpectedWeightsDigest()), "cpu", 0.5, false};
  for (const auto& c : a.choices) t.Probabilities[c.ID] = 1.0 / static_cast<double>(a.choices.size());
  return t;
}

// The error arrives wrapped in other text, so DecideBindings has to recognise it with Is() and not
// by comparing messages. One question and one note are expected although the plan has two workers.
TEST_F(DecideTest, NotConfiguredLeavesTheRulesForTheRound) {
  Make({.Decide = Recording([](const Asked&) -> Result<Trace> {
          return Fail(Errorf("reading tessly.json: {}", ErrDecisionNotConfigured));
        })});
  task::Run r = RunPlanning();
  ASSERT_EQ(r.State, "dispatching") << r.Failure;
  EXPECT_EQ(asked_.size(), 1u);  // no later worker is decided
  for (const auto& w : Workers(r.ID))
    EXPECT_EQ(w.Binding, (provider::Binding{"anthropic", "haiku45", "fast", anthropic_}));
  auto notes = Trail();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), kNotConfigured), 1);
  EXPECT_TRUE(Decisions().empty());
}

// The answer is always c2, the third entry of the shortlist, so a binding left over from the rules
// (haiku45) can't pass for the chosen one (sonnet45).
TEST_F(DecideTest, EveryWorkerChoosesAmongItsShortlist) {
  Make({.Decide = Recording([](const Asked& a) -> Result<Trace> { return Pick("c2", a); })});
  task::Run r = RunPlanning();
  ASSERT_EQ(r.State, "dispatching") << r.Failure;
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[0].state, "Route=eco. Task=检索. Goal=找出超时");
  EXPECT_EQ(asked_[1].state, "Route=eco. Task=修复. Goal=改代码");
  // The eco route's order, priced and cheap first, one entry per model and
  // account.
  EXPECT_EQ(
      asked_[0].choices,
      (std::vector<Choice>{{"c0", "vendor=anthropic model=haiku45 speed=fast tags=cheap,fast price=input=1 output=5"},
                           {"c1", "vendor=anthropic model=sonnet5 speed=fast tags=balance price=input=2 output=10"},
                           {"c2", "vendor=anthropic model=sonnet45 speed=fast tags=balance price=input=3 output=15"},
                           {"c3", "vendor=anthropic model=opus5 speed=std tags=top price=input=5 output=25"}}));
  for (const auto& w : Workers(r.ID)) {
    EXPECT_EQ(w.Binding, (provider::Binding{"anthropic", "sonnet45", "fast", anthropic_}));
    // The channel has to follow the candidate together with the binding.
    EXPECT_EQ(w.Channel, "sub");
  }
  auto d = Decisions();
  ASSERT_EQ(d.size(), 2u);
  // Decodes the note back into a Binding, which checks that the trail holds the chosen engine and
  // not the one it replaced.
  EXPECT_EQ(json::Decode<provider::Binding>(json::Write(*d[0].Get("binding"))),
            (provider::Binding{"anthropic", "sonnet45", "fast", anthropic_}));
  EXPECT_EQ(d[0].Get("candidates")->Items().size(), 4u);
  EXPECT_EQ(d[0].Get("decision")->GetString("choice"), "c2");
  // Notes are written in the order of the workers, so the first note belongs to the first worker.
  EXPECT_EQ(d[0].GetString("group"), Workers(r.ID)[0].GroupKey);
  EXPECT_EQ(d[0].GetString("task"), "检索");
  EXPECT_EQ(d[1].GetString("task"), "修复");
}

// Three vendors for two items make six workers. The two on xai have a single candidate and skip
// the hook, which leaves 2 x 2 = 4 questions.
TEST_F(DecideTest, AccurateRouteShortlistsStayWithTheWorkersVendor) {
  AddAccount("acc-xai", "xai");  // one model only
  UseRoute("acc");
  Make({.AccVendors = 3, .Decide = Recording([](const Asked& a) -> Result<Trace> { return Pick("c1", a); })});
  task::Run r = RunPlanning();
  ASSERT_EQ(r.State, "dispatching") << r.Failure;
  ASSERT_EQ(asked_.size(), 4u);  // openai and anthropic for each item; xai never
  for (const auto& a : asked_) {
    // Takes the word after "vendor=", which is 7 characters long. In "vendor=openai model=..." the
    // first space is at 13, so 13 - 7 = 6 characters are read: "openai".
    std::string vendor = a.choices[0].Description.substr(7, a.choices[0].Description.find(' ') - 7);
    for (const auto& c : a.choices) {
      EXPECT_TRUE(c.Description.starts_with("vendor=" + vendor + " ")) << c.Description;
      // The accurate route sets the speed itself, so even models that the eco shortlist shows as
      // fast must read std here.
      EXPECT_NE(c.Description.find(" speed=std "), std::string::npos) << c.Description;
    }
  }
  auto notes = Trail();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), kSingle), 2);
  for (const auto& w : Workers(r.ID)) {
    if (w.Binding.Vendor == "xai") {
      // Not decided by the hook, so this is the binding the rules gave.
      EXPECT_EQ(w.Binding, (provider::Binding{"xai", "grok4", "std", "acc-xai"}));
    } else {
      EXPECT_EQ(w.Binding.Speed, "std");
    }
  }
  EXPECT_EQ(Decisions().size(), 4u);
}

// Neither an unusable answer nor a failing model falls back to the rules, unlike the not
// configured case. The failure text gains the "tessly: " prefix on its way into the round.
TEST_F(DecideTest, FailedDecisionsFailTheRound) {
  struct Case {
    std::string name;
    std::function<Result<Trace>(const Asked&)> answer;
    std::string failure;
  };
  const Case cases[] = {
      {"outside the shortlist", [](const Asked& a) -> Result<Trace> { return Pick("c9", a); },
       "tessly: decision outside shortlist"},
      {"model failed",
       [](const Asked&) -> Result<Trace> { return Fail(Error("Tessly returned an unexpected device")); },
       "tessly: Tessly returned an unexpected device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop builds one orchestrator per case over the same store, so the one from the case
    // before is shut down first.
    if (orch_) orch_->Shutdown();
    // A task of its own keeps each case's round apart from the failed one before it.
    task_ = store::CreateTask(*store_, ctx_, project_, c.name)->ID;
    Make({.Decide = Recording(c.answer)});
    task::Run r = RunPlanning();
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Failure, c.failure);
    // The round fails before its subtasks are stored.
    EXPECT_TRUE(Subtasks(r.ID).empty());
  }
}

// ---------------------------------------------------------------- with the model bridge

class ModelTest : public DecideTest {
 protected:
  // The decision model bridge over the stand-in script, as the core wires it.
  DecideHook Bridge(const std::string& script) {
    // The scenario carries the digest that the decision's weightsSha256 is compared with in the
    // test below.
    zek::testing::WriteFile(dir_ / "scenario.json",
                            R"({"weights_sha256":")" + std::string(decision::ExpectedWeightsDigest()) + R"("})");
    zek::testing::WriteFile(dir_ / "weights.bin", "w");
    zek::testing::WriteFile(
        dir_ / "tessly.json",
        json::Write(decision::Config{"/usr/bin/python3", script, dir_ / "scenario.json", dir_ / "weights.bin", "cpu"}));
    // Captured by value, as the hook outlives this function.
    std::string path = dir_ / "tessly.json";
    return [path](const Ctx& ctx, std::string_view state, const std::vector<Choice>& choices) -> Result<Trace> {
      // The configuration is read again for each decision, and a failure to read it becomes the
      // hook's own error.
      auto config = ZEK_TRY(decision::ReadConfig(path));
      return config.Choose(ctx, state, choices);
    };
  }
  // Built from the source directory, so the tests don't depend on where they are started.
  const std::string stub_ = std::string(ZEK_SOURCE_DIR) + "/src/decision/testdata/tessly_stub.py";
};

// The stub settles on c3, the last of the eco shortlist, which is opus5 at std speed.
TEST_F(ModelTest, TheModelsChoiceBindsTheWorkers) {
  Make({.Decide = Bridge(stub_)});
  task::Run r = RunPlanning();
  ASSERT_EQ(r.State, "dispatching") << r.Failure;
  for (const auto& w : Workers(r.ID))
    EXPECT_EQ(w.Binding, (provider::Binding{"anthropic", "opus5", "std", anthropic_}));
  auto d = Decisions(0.25);  // the stub's own wall time
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Get("decision")->GetString("choice"), "c3");
  EXPECT_EQ(d[0].Get("decision")->GetString("weightsSha256"), decision::ExpectedWeightsDigest());
}

// The configuration is there and only the script is absent, so this counts as a failed decision
// and not as "not configured". Python itself exits with status 2 when it can't open its script.
TEST_F(ModelTest, AMissingScriptFailsTheRound) {
  Make({.Decide = Bridge(dir_ / "absent.py")});
  task::Run r = RunPlanning();
  EXPECT_EQ(r.State, "failed");
  EXPECT_TRUE(r.Failure.starts_with("tessly: Tessly inference failed (exit status 2): ")) << r.Failure;
}

}  // namespace
}  // namespace zek::orchestrator
