// Test scaffolding of the orchestrator: a real store with a project in work
// mode M1, a task and two accounts; a fake engine answering by call tag; an
// emitter that records events and lets a test wait for one.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "engine/demo.h"
#include "engine/fake.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/scripted.h"
#include "store/accounts.h"
#include "store/internal.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/store.h"
#include "store/trail_ledger.h"
#include "store/workflows.h"
#include "store/writes.h"
#include "testing/crash.h"
#include "testing/testing.h"

namespace zek::orchestrator::testing {

using zek::testing::TempDir;

struct Event {
  std::string name;
  std::string payload;
};

// Records every event; tests wait on it instead of the clock.
class Recorder final : public Emitter {
 public:
  void Emit(std::string_view event, std::string_view payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), std::string(payload)});
    }
    cv_.notify_all();
  }
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : All()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // Waits until pred holds for the events so far. The bound only keeps a
  // broken test from hanging the suite.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pred(events_); });
  }
  // The states of the round's "orch:round" events among these, in order.
  static std::vector<std::string> StatesIn(const std::vector<Event>& evs, std::string_view run_id) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e.name != kEventRound) continue;
      auto v = json::Parse(e.payload);
      if (v && v->GetString("runId") == run_id) out.emplace_back(v->GetString("state"));
    }
    return out;
  }
  std::vector<std::string> States(std::string_view run_id) { return StatesIn(All(), run_id); }
  // Waits for an "orch:round" event of the round in the given state.
  bool WaitForState(std::string_view run_id, std::string_view state) {
    return WaitFor([&](const std::vector<Event>& evs) {
      for (const auto& s : StatesIn(evs, run_id)) {
        if (s == state) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A latch a fake engine call opens when it starts.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using Answer = std::function<engine::Outcome(const engine::FakeCall&)>;

// Answers calls by the longest matching tag prefix ("lead:plan:",
// "lead:close:", "worker" for every other tag); unmatched calls get the
// demo engine's answers.
class TagScript {
 public:
  void On(std::string prefix, Answer a) {
    std::lock_guard lock(mu_);
    rules_[std::move(prefix)] = std::move(a);
  }
  engine::ScriptFunc Func() {
    return [this](const engine::FakeCall& c) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        std::string key = text::HasPrefix(c.Input.Tag, "lead:") ? c.Input.Tag : "worker";
        size_t best = 0;
        for (const auto& [prefix, fn] : rules_) {
          if (text::HasPrefix(key, prefix) && prefix.size() >= best) {
            best = prefix.size();
            a = fn;
          }
        }
      }
      return a ? a(c) : engine::DemoScript(c);
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> rules_;
};

inline engine::Outcome TextAnswer(std::string text, engine::Usage u = {}) {
  engine::CallResult r;
  r.Text = std::move(text);
  r.Usage = u;
  return {std::move(r), {}};
}

inline engine::Outcome ErrorAnswer(std::string text) { return {{}, Error(std::move(text))}; }

// Blocks until the call's context ends; opens the latch first.
inline Answer Hang(Latch* started) {
  return [started](const engine::FakeCall& c) -> engine::Outcome {
    if (started) started->Open();
    c.Ctx.Wait();
    return {{}, c.Ctx.Err()};
  };
}

// Answers a writing worker with a proposal over the snapshot it was shown:
// `content` for every file, or its content with `append` added.
inline Answer Propose(std::optional<std::string> content, std::string append = "") {
  return [content, append](const engine::FakeCall& c) {
    auto p = ScriptedProposal(c.Input.Prompt, content, append);
    return p ? TextAnswer(*p) : ErrorAnswer(p.error().Text());
  };
}

// An egress step that masks `value` in prompts as the placeholder and
// gives the step that puts it back.
inline EgressHook MaskingEgress(std::string value, std::string placeholder = "[MASKED_1]") {
  return [value, placeholder](const Ctx&, const task::Project&, const engine::Input& in) -> Result<Egressed> {
    Egressed out{in, {}};
    if (!text::Contains(in.Prompt, value)) return out;
    out.Input.Prompt = text::ReplaceAll(in.Prompt, value, placeholder);
    out.Unmask = [value, placeholder](std::string_view s) { return text::ReplaceAll(s, placeholder, value); };
    return out;
  };
}

// A subtask to store for a round: titled and grouped by `key`, waiting
// for the groups `deps`.
inline task::Subtask SubtaskItem(std::string key, std::vector<std::string> deps) {
  task::Subtask s;
  s.Title = key;
  s.GroupKey = key;
  s.Input = "i";
  s.Expected = "e";
  s.BudgetCap = 1;
  s.TimeoutSec = 1;
  s.DependsOn = json::List<std::string>(deps);
  return s;
}

// A plan answer with the given items, each a JSON object text; items get
// the four elements unless they set them.
inline std::string PlanAnswer(const std::vector<std::string>& items) {
  std::string out = R"({"subtasks":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    auto v = json::Parse(items[i]);
    json::Value obj = v ? *v : json::Value::MakeObject();
    auto def = [&](std::string_view k, json::Value d) {
      if (!obj.Get(k)) obj.Set(std::string(k), std::move(d));
    };
    def("input", json::Value::String("input " + std::to_string(i + 1)));
    def("expected", json::Value::String("a finding"));
    def("budget_cap", json::Value::Number(1));
    def("timeout_sec", json::Value::Int(60));
    out += json::Write(obj);
  }
  return out + "]}";
}

// A worker answer with a triplet.
inline std::string Triplet(std::string_view conclusion) {
  return "worked on it\n```json\n{\"conclusion\":\"" + std::string(conclusion) +
         "\",\"evidence\":[{\"path\":\"README.md\",\"line\":1}]}\n```";
}

// A store with an M1 project (route eco), a task and accounts of two vendors.
class RoundFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(dir_ / "zek.db");
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
    root_ = dir_ / "project";
    zek::testing::WriteFile(root_ + "/README.md", "readme\n");
    anthropic_ = AddAccount("acc-anthropic", "anthropic");
    openai_ = AddAccount("acc-openai", "openai");
    auto p = store::CreateProjectWithMode(*store_, ctx_, "P", root_, Lead(), "M1", "eco", 2);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = p->ID;
    task_ = store::CreateTask(*store_, ctx_, project_, "T")->ID;
    runner_ = std::make_shared<engine::FakeRunner>(script_.Func());
    events_ = std::make_shared<Recorder>();
  }
  void TearDown() override {
    if (orch_) orch_->Shutdown();
  }

  // Worker calls hang until their subtask or round ends.
  void HoldWorkers() { script_.On("worker", Hang(nullptr)); }

  static provider::Binding Lead() { return {"anthropic", "sonnet5", "std", "acc-anthropic"}; }

  std::string AddAccount(std::string id, std::string vendor, std::string channel = "sub") {
    provider::Account a;
    a.ID = std::move(id);
    a.Name = a.ID;
    a.Vendor = std::move(vendor);
    a.Channel = std::move(channel);
    auto stored = store::UpsertAccount(*store_, ctx_, a);
    EXPECT_TRUE(stored) << stored.error().Text();
    return a.ID;
  }

  Orchestrator& Make(Options opts = {}) {
    orch_ = Orchestrator::New(*store_, runner_, events_, nullptr, dir_.path(), std::move(opts));
    return *orch_;
  }

  task::Run Stored(const std::string& run_id) { return *store::GetRun(*store_, ctx_, run_id); }
  std::vector<task::Subtask> Subtasks(const std::string& run_id) {
    auto l = store::ListSubtasks(*store_, ctx_, run_id);
    return l ? std::vector<task::Subtask>(l->begin(), l->end()) : std::vector<task::Subtask>{};
  }
  // The conclusions of the task's trail entries of one kind, in order.
  std::vector<std::string> Trail(std::string_view kind = "note") {
    std::vector<std::string> out;
    auto entries = store::ListTrail(*store_, ctx_, task_);
    EXPECT_TRUE(entries);
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.Kind == kind) out.push_back(e.Conclusion);
    }
    return out;
  }
  // The lead plans these items (JSON objects) for every round.
  void Plan(std::vector<std::string> items) {
    script_.On("lead:plan:", [answer = PlanAnswer(items)](const auto&) { return TextAnswer(answer); });
  }
  // The round's subtask of that input (a failure when there is none).
  task::Subtask ByInput(const std::string& run_id, std::string_view input) {
    for (const auto& s : Subtasks(run_id)) {
      if (s.Input == input) return s;
    }
    ADD_FAILURE() << "no subtask with input " << input;
    return {};
  }
  // Starts a round and waits until it has left planning (dispatching, or
  // failed or cancelled); returns it as stored.
  task::Run RunPlanning(std::string prompt = "修复登录超时") {
    auto r = orch_->StartRound(ctx_, task_, prompt);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    EXPECT_TRUE(events_->WaitFor([&](const std::vector<Event>& evs) {
      auto states = Recorder::StatesIn(evs, r->ID);
      return !states.empty() && states.back() != "planning";
    }));
    return Stored(r->ID);
  }
  // Sets the project's work-mode numbers.
  void Limits(int64_t concurrency, double budget_cap = 0, double subtask_cap = 0, std::string route = "eco") {
    ASSERT_TRUE(store::SetProjectWorkMode(*store_, ctx_, project_, "M1", route, concurrency, budget_cap, subtask_cap));
  }
  // Starts a round and waits for its end; returns it as stored.
  task::Run RunRound(std::string prompt = "do the work") {
    auto r = orch_->StartRound(ctx_, task_, prompt);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return {};
    orch_->Wait();
    return Stored(r->ID);
  }
  // Answers a call of the child process; calls `ready` once the moment to
  // die has come.
  using ChildAnswer = std::function<engine::Outcome(const engine::FakeCall&, const std::function<void()>& ready)>;
  // The child's options; they may call `ready` too (from a write hook).
  using ChildOptions = std::function<Options(const std::function<void()>& ready)>;
  // Starts a round of the task in a forked process on its own store handle
  // (or takes up the stored rounds, with `recover`), and kills the process
  // at the moment its engine or its options say it is ready.
  void KilledRound(const ChildAnswer& answer, bool recover = false, const ChildOptions& options = nullptr) {
    std::string db = dir_ / "zek.db";
    bool killed = zek::testing::KillWhenReady([&](int ready_fd) {
      auto st = store::Store::Open(db);
      if (!st) ::_exit(2);
      auto ready = [ready_fd] {
        char one = 1;
        [[maybe_unused]] auto n = ::write(ready_fd, &one, 1);
      };
      auto runner = std::make_shared<engine::FakeRunner>([&](const engine::FakeCall& c) { return answer(c, ready); });
      auto o = Orchestrator::New(**st, runner, nullptr, nullptr, dir_.path(), options ? options(ready) : Options{});
      bool started =
          recover ? static_cast<bool>(o->Recover(Ctx())) : static_cast<bool>(o->StartRound(Ctx(), task_, "x"));
      if (!started) ::_exit(3);
      ::pause();
    });
    ASSERT_TRUE(killed);
  }
  std::vector<ledger::Entry> Ledger() {
    auto l = store::ListLedgerByProject(*store_, ctx_, project_);
    return l ? std::vector<ledger::Entry>(l->begin(), l->end()) : std::vector<ledger::Entry>{};
  }

  TempDir dir_;
  Ctx ctx_;
  std::unique_ptr<store::Store> store_;
  std::string root_;
  std::string anthropic_, openai_;
  std::string project_, task_;
  TagScript script_;
  std::shared_ptr<engine::FakeRunner> runner_;
  std::shared_ptr<Recorder> events_;
  std::unique_ptr<Orchestrator> orch_;
};

}  // namespace zek::orchestrator::testing
