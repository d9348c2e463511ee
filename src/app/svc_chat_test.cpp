/*
 * Drives the chat service through its JSON method table and checks what a send leaves behind: the
 * returned result, the stored messages, the emitted events, the ledger rows, the audit rows and
 * the engine's input. Most cases run on a scripted in-process engine whose script can block, which
 * holds a lead call in flight while the test looks at the task. A second fixture runs the vendor
 * CLI runner with child processes, to check session resuming and the end of a process tree. The
 * lead call runs on a thread of its own, so a test waits for an event, then for the task to be
 * idle, before it reads results.
 */
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bootstrap.h"
#include "app/chat.h"
#include "app/fixture_test.h"
#include "app/refs.h"
#include "base/format.h"
#include "base/text.h"
#include "context/context.h"
#include "engine/cli.h"
#include "engine/clitable.h"
#include "engine/engine.h"
#include "ledger/ledger.h"
#include "platform/process.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/rounds.h"
#include "store/trail_ledger.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testutil::ServiceFixture;

// Vendor, model, speed and account, in that order. The model is the text of the "started" event,
// and vendor and account make up the end of the session key, "anthropic:acct-A".
const provider::Binding kSonnet{"anthropic", "sonnet45", "std", "acct-A"};

// An engine that reports progress of every kind and answers through a
// script; it records what it was asked.
class ScriptRunner final : public engine::Runner {
 public:
  using Script = std::function<engine::Outcome(const Ctx&, const engine::Input&)>;

  // Reports "started", "line" and "delta" before the script runs, so a script that signals its
  // entry knows these three are already out. The service forwards only "line" and "delta"; the
  // "started" and "done" that the page sees come from the service itself.
  engine::Outcome Run(const Ctx& ctx, const provider::Binding&, const engine::Input& in,
                      const engine::EventFunc& on) override {
    Script script;
    {
      // The lock covers only the bookkeeping. A script may block until the test thread releases
      // it, and meanwhile the test must be able to call SetScript and Inputs.
      std::lock_guard l(mu_);
      inputs_.push_back(in);
      script = script_;
    }
    auto report = [&](std::string_view kind, std::string text) {
      if (on) on(engine::Event{std::string(kind), std::move(text)});
    };
    report("started", "engine start");
    report("line", "a line");
    report("delta", "a piece");
    // Without a script the answer is "reply" with unknown usage and no session id. It still counts
    // as a success, so it gets a ledger row.
    engine::Outcome o = script ? script(ctx, in) : engine::Outcome{engine::CallResult{.Text = "reply"}, {}};
    if (!o.Err) report("done", o.Result.Text);
    return o;
  }

  // It resumes the sessions its script hands out.
  bool Resumes(const provider::Binding&) const override { return true; }

  // Takes effect from the next Run, since a Run in progress works on its own copy. An empty script
  // brings back the plain "reply".
  void SetScript(Script s) {
    std::lock_guard l(mu_);
    script_ = std::move(s);
  }
  std::vector<engine::Input> Inputs() const {
    std::lock_guard l(mu_);
    return inputs_;
  }

 private:
  // Guards script_ and inputs_, which the lead call's thread and the test thread both use.
  mutable std::mutex mu_;
  Script script_;
  std::vector<engine::Input> inputs_;
};

engine::Outcome Reply(std::string text, engine::Usage usage = {}) {
  return engine::Outcome{engine::CallResult{.Text = std::move(text), .Usage = std::move(usage)}, {}};
}

// Without StartEngine the core has no engine attached, and a send only stores its message and
// answers "not_connected"; several tests rely on that.
class ChatTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    ::mkdir((files_ / "proj").c_str(), 0755);
    // A reference to this file becomes a block that starts with a path line: "//
    // proj/a.go\npackage a\n".
    testing::WriteFile(files_ / "proj/a.go", "package a\n");
  }

  // Attaches the scripted engine as the demo engine.
  void StartEngine() {
    runner_ = std::make_shared<ScriptRunner>();
    core_->AttachEngine(std::string(kEngineFake), runner_, {"anthropic"}, events_);
    table_ = NewServiceTable(core_);
  }

  // A project on kSonnet with the folder proj (none with root false).
  task::Project Project(std::string_view mode = task::kM0, bool root = true) {
    auto p = store::CreateProjectWithMode(st(), ctx_, "P", root ? files_ / "proj" : "", kSonnet, mode, "eco", 2);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : task::Project{};
  }

  // Returns the raw answer, JSON or "error: ...". The text is escaped here, so control characters
  // reach the service intact; refs is pasted in as it stands and must already be a JSON array.
  std::string Send(const std::string& task, std::string_view text, std::string refs = "[]") {
    return Call("ChatService.SendWithRefs", "[\"" + task + "\"," + json::Write(std::string(text)) + "," + refs + "]");
  }
  SendResult Sent(const std::string& task, std::string_view text, std::string refs = "[]") {
    std::string got = Send(task, text, std::move(refs));
    auto r = json::Decode<SendResult>(got);
    EXPECT_TRUE(r && !got.starts_with("error: ")) << got;
    return r ? *r : SendResult{};
  }

  // Waits until the task's lead call has ended.
  void WaitIdle(const std::string& task) {
    // The busy mark is cleared by a cleanup at the very end of the lead call, so for a call that
    // ran to its end, idle means its events, message and ledger row are all there. After a stop
    // the mark goes at once, while the engine may still be running.
    ASSERT_TRUE(testing::Eventually([&] { return !core_->Chat().Busy(task); }));
  }

  // The chat events as "name kind text" lines ("name" alone for a stored
  // message).
  std::vector<std::string> ChatEvents() {
    std::vector<std::string> out;
    for (const auto& e : Sync()) {
      if (!e.Name.starts_with("chat:")) continue;
      auto v = json::Parse(e.Payload);
      if (e.Name == "chat:message") {
        out.push_back(e.Name);
      } else if (e.Name == "chat:engine") {
        // An empty text leaves a trailing space, so a finished call reads "chat:engine done ".
        out.push_back(e.Name + " " + std::string(v->GetString("kind")) + " " + std::string(v->GetString("text")));
      } else {
        out.push_back(e.Name + " " + std::string(v->GetString("kind")) + " " + std::string(v->GetString("message")));
      }
    }
    return out;
  }

  std::vector<context::Message> Stored(const std::string& task) { return *store::ListMessages(st(), ctx_, task); }
  std::vector<ledger::Entry> Ledger(const std::string& task) { return *store::ListLedgerByTask(st(), ctx_, task); }

  testing::TempDir files_;
  std::shared_ptr<ScriptRunner> runner_;
};

// Follows one direct send from the user message to the stored reply, its cost and its session,
// then checks that a second send resumes that session.
TEST_F(ChatTest, DirectTurn) {
  StartEngine();
  task::Project p = Project();
  std::string t = NewTask(p.ID);
  // entered tells that the call has reached the engine, and release lets it finish. Between the
  // two the task is surely busy, and only the user message is stored.
  testing::Notification entered, release;
  runner_->SetScript([&](const Ctx&, const engine::Input&) {
    entered.Notify();
    release.Wait();
    engine::CallResult r{.Text = "  the answer \n"};
    // The engine reports its own amount with the official tier, so the ledger row must keep 0.5
    // USD and not an estimate from the token counts.
    r.Usage = engine::Usage{
        .Known = true, .InputTokens = 10, .OutputTokens = 20, .Amount = 0.5, .Currency = "USD", .Tier = "official"};
    r.SessionID = "s-1";
    return engine::Outcome{r, {}};
  });

  // Only trailing blanks are cut from a user message: the last character kept is the "i" at index
  // 3, so the text is resized to 4 and "  hi" keeps its leading spaces. The reply further down is
  // trimmed at both ends.
  SendResult r = Sent(t, "  hi \r\n");
  EXPECT_EQ(r.EngineState, "running");
  EXPECT_EQ(r.WorkMode, "M0");
  EXPECT_EQ(r.RunID, "");
  EXPECT_EQ(json::Write(r.Message.Blocks), R"([{"kind":"text","text":"  hi","portable":true}])");
  EXPECT_EQ(r.Message.Origin, (context::Origin{"anthropic", "sonnet45", "std", "acct-A", ""}));
  // This comparison needs the call to be held: once the reply is stored, the conversation has two
  // messages and another fingerprint.
  EXPECT_EQ(r.Fingerprint, context::Fingerprint(Stored(t)));

  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(core_->Chat().Busy(t));
  // The busy check comes before the message is stored, so a refused send adds nothing to the
  // conversation.
  EXPECT_EQ(Send(t, "again"), "error: ZEK_BUSY: task already has an engine call in flight");
  EXPECT_EQ(Stored(t).size(), 1u);
  release.Notify();
  ASSERT_TRUE(events_->WaitFor("chat:message"));
  WaitIdle(t);

  EXPECT_EQ(ChatEvents(), (std::vector<std::string>{"chat:engine started sonnet45", "chat:engine line a line",
                                                    "chat:engine delta a piece", "chat:engine done ", "chat:message"}));
  auto stored = Stored(t);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(json::Write(stored[1].Blocks), R"([{"kind":"text","text":"the answer","portable":true}])");
  // The reply's origin carries the account's channel, "sub"; the user message above was stored
  // with an empty one.
  EXPECT_EQ(stored[1].Origin, (context::Origin{"anthropic", "sonnet45", "std", "acct-A", "sub"}));
  EXPECT_EQ(stored[1].Usage, (context::Usage{true, 10, 20, 0, 0}));
  EXPECT_EQ(events_->Payloads("chat:message")[0], json::Write(stored[1]));

  // The cost is recorded before the reply is delivered, so the row exists by the time
  // "chat:message" is seen.
  auto rows = Ledger(t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Role, "lead");
  EXPECT_EQ(rows[0].ProjectID, p.ID);
  EXPECT_EQ(rows[0].Binding, (provider::Binding{"anthropic", "sonnet45", "", "acct-A"}));  // the store keeps no speed
  EXPECT_EQ(rows[0].Channel, "sub");
  EXPECT_EQ(rows[0].Tier, "official");
  EXPECT_EQ(rows[0].Amount, 0.5);
  EXPECT_EQ(rows[0].Currency, "USD");
  EXPECT_EQ(rows[0].TokensIn, 10);
  EXPECT_EQ(rows[0].RunID, "");

  auto first = runner_->Inputs().at(0);
  // The conversation held just this message, so the prompt is the bare text without a history
  // heading.
  EXPECT_EQ(first.Prompt, "  hi");
  EXPECT_EQ(first.System, "");
  EXPECT_EQ(first.WorkDir, files_ / "proj");
  EXPECT_EQ(first.Timeout, Duration(0));
  EXPECT_TRUE(first.ReadOnly);
  EXPECT_EQ(first.SessionID, "");
  EXPECT_EQ(first.Tag, "chat:" + t);
  // The session is stored per task, vendor and account, so another task or account cannot pick it
  // up.
  EXPECT_EQ(st().GetSetting(ctx_, "session:" + t + ":anthropic:acct-A", "").value_or(""), "s-1");

  // The next call resumes the session with the current text alone.
  runner_->SetScript({});
  EXPECT_EQ(Sent(t, "next").EngineState, "running");
  // The count covers all replies since the events were last cleared, hence 2 for the second turn.
  ASSERT_TRUE(events_->WaitFor("chat:message", 2));
  WaitIdle(t);
  auto second = runner_->Inputs().at(1);
  EXPECT_EQ(second.Prompt, "next");
  EXPECT_EQ(second.SessionID, "s-1");
}

// The chat turn on the vendor CLI runner with the stand-in CLIs of the
// engine's testdata (real child processes printing each vendor's output);
// the stand-ins log every prompt they receive.
class ChatCLITest : public ChatTest {
 protected:
  // Attaches the CLI runner with every vendor's environment pointed at the same log and rule file,
  // so prompts to different vendors end up in one ordered list.
  void StartCLI() {
    testing::WriteFile(log_, "");
    auto table = engine::LoadCLITable("");
    ASSERT_TRUE(table) << table.error().Text();
    testing::WriteFile(script_, "[]");
    for (auto vendor : {"anthropic", "openai", "google"}) {
      (*table)[vendor].Env["STANDIN_LOG"] = log_;
      (*table)[vendor].Env["STANDIN_SCRIPT"] = script_;
    }
    auto cli = std::make_shared<engine::CLIRunner>();
    cli->Table = *table;
    cli->DataDir = DataDir();
    cli->LookPath = [](std::string_view name) -> Result<std::string> {
      std::string p = std::string(ZEK_SOURCE_DIR) + "/src/engine/testdata/" + std::string(name);
      if (::access(p.c_str(), X_OK) == 0) return p;
      return platform::LookPath(name);
    };
    core_->AttachEngine(std::string(kEngineCLI), cli, {"anthropic", "openai", "google"}, events_);
    table_ = NewServiceTable(core_);
  }

  // Changes the binding the task's next send works with. Stored sessions stay in the settings, so
  // going back to an earlier engine finds its old session id again.
  void Switch(const std::string& task, const provider::Binding& b) {
    std::string got = Call("TaskService.SwitchEngine", testutil::JsonArgs(task, b));
    ASSERT_FALSE(got.starts_with("error: ")) << got;
  }
  // Sends the text and waits for its reply (the task's n-th).
  void Turn(const std::string& task, std::string_view text, size_t n) {
    // n counts the replies delivered, not the sends: a stopped turn delivers none, so the turn
    // after it still waits for the first.
    EXPECT_EQ(Sent(task, text).EngineState, "running");
    ASSERT_TRUE(events_->WaitFor("chat:message", n)) << json::Write(Stored(task));
    WaitIdle(task);
  }
  // The prompts the stand-ins received, in order.
  std::vector<std::string> Prompts() {
    std::vector<std::string> out;
    for (auto line : text::Split(testing::ReadFile(log_), "\n")) {
      // Lines that do not parse are skipped, among them the empty piece after the last line break.
      if (auto v = json::Parse(line)) out.emplace_back(v->GetString("prompt"));
    }
    return out;
  }

  // The stand-ins' processes alive now.
  std::vector<int> StandIns() { return testing::ProcessesWith("STANDIN_LOG=" + log_); }

  // Must stay declared before log_ and script_: members are initialised in declaration order, and
  // both paths are built from this directory.
  testing::TempDir logs_;
  std::string log_ = logs_ / "prompts.jsonl";
  // The stand-ins' answers by rule (see standin.py); none: their own.
  std::string script_ = logs_ / "script.json";
};

// Turn n stores its question at index 2n-2 and its reply at 2n-1, and its prompt is
// Prompts()[n-1]. So reply(7) belongs to the fourth turn and reply(11) to the sixth.
TEST_F(ChatCLITest, SessionsStandInOnlyWhereTheCLIResumesThem) {
  const provider::Binding codex{"openai", "gpt56terra", "std", "acct-C"};
  const provider::Binding gemini{"google", "gem3pro", "std", "acct-G"};
  StartCLI();
  std::string t = NewTask(Project().ID);
  auto reply = [&](size_t i) { return Stored(t).at(i).PlainText(); };

  // Codex reports a thread id but its driver has no way to resume it: the
  // second call carries the first exchange.
  Switch(t, codex);
  Turn(t, "first question", 1);
  Turn(t, "second question", 2);
  ASSERT_EQ(Prompts().size(), 2u);
  EXPECT_EQ(Prompts()[1],
            "## 任务对话（此前）\n[user] first question\n[assistant] " + reply(1) + "\n\n## 本条\nsecond question");
  // A session id is saved only for a binding the runner can resume, so the reported thread id
  // leaves no setting.
  EXPECT_EQ(st().GetSetting(ctx_, "session:" + t + ":openai:acct-C", "").value_or(""), "");

  // Claude resumes its session while it is the one answering ...
  Switch(t, kSonnet);
  // The last answer came from the other vendor, so this call carries the history and starts a
  // session; the next one can then send its text alone.
  Turn(t, "third", 3);
  Turn(t, "fourth", 4);
  EXPECT_EQ(Prompts()[3], "fourth");
  EXPECT_TRUE(text::Contains(reply(7), "\"--resume\", \"5c0d4f6a-2b8e-4c1d-9a7f-3e6b1d2c4a5f\"")) << reply(7);
  // ... but once Gemini has answered in between, the session lacks that
  // answer: back on Claude the call carries the conversation again.
  Switch(t, gemini);
  Turn(t, "fifth", 5);
  Switch(t, kSonnet);
  Turn(t, "sixth", 6);
  ASSERT_EQ(Prompts().size(), 6u);
  EXPECT_TRUE(Prompts()[5].starts_with("## 任务对话（此前）\n")) << Prompts()[5];
  EXPECT_TRUE(text::Contains(Prompts()[5], "[user] fifth\n[assistant] Stand-in gemini answer.")) << Prompts()[5];
  EXPECT_TRUE(Prompts()[5].ends_with("\n\n## 本条\nsixth")) << Prompts()[5];
  // The session id from the earlier turns is still stored, but it is not used because the latest
  // answer has another origin.
  EXPECT_FALSE(text::Contains(reply(11), "--resume")) << reply(11);
}

TEST_F(ChatCLITest, StopEndsTheCLIsProcessTree) {
  // The stand-in claude starts a grandchild that leaves the session, prints
  // a line and hangs (as a CLI does through its own retries).
  StartCLI();
  // The next turn carries this one in its history: its rule comes first.
  testing::WriteFile(script_, R"([{"match":"prompt:after the stop","answers":[{"text":"fine again"}]},
                                  {"match":"prompt:hang here","answers":[{"hang":true}]}])");
  std::string t = NewTask(Project().ID);
  EXPECT_EQ(Sent(t, "hang here").EngineState, "running");
  // Waits for output of the child process, so that the stop hits a running process tree and not a
  // call that has yet to start one.
  ASSERT_TRUE(testing::Eventually([&] {
    auto got = ChatEvents();
    return std::find(got.begin(), got.end(), "chat:engine line working") != got.end();
  }));
  EXPECT_FALSE(StandIns().empty());
  EXPECT_EQ(Call("ChatService.Stop", testutil::JsonArgs(t)), "null");
  EXPECT_FALSE(core_->Chat().Busy(t));
  // Stop only cancels the call's context and returns; the processes end a little later, so this
  // has to poll.
  EXPECT_TRUE(testing::Eventually([&] { return StandIns().empty(); }));
  // The task takes the next message at once.
  Turn(t, "after the stop", 1);
  EXPECT_EQ(Stored(t).back().PlainText(), "fine again");
  // The cancelled run comes back after the stop, when the call is no longer in its running state,
  // so its failure is dropped without an event.
  EXPECT_TRUE(Emitted("chat:failed").empty());
}

// Checks the prompt's limits at their edges: 25 earlier messages where 20 are carried, and one of
// 2,000 characters where 1,500 are kept.
TEST_F(ChatTest, HistoryWithoutSession) {
  StartEngine();
  task::Project p = Project(task::kM0, false);
  std::string t = NewTask(p.ID);
  // Each character takes three bytes in UTF-8, so a cut by bytes instead of characters would give
  // a different prompt.
  const std::string long_text = text::ReplaceAll(std::string(2000, 'x'), "x", "字");
  for (int i = 1; i <= 25; ++i) {
    context::Message m;
    m.TaskID = t;
    m.Role = i % 2 ? "user" : "assistant";
    // The reasoning block must not show up in the prompt, which is built from the plain text of
    // each message.
    m.Blocks = {context::Block{.Kind = "text", .Text = i == 25 ? long_text : fmt::format("m{}", i)},
                context::Block{.Kind = "reasoning", .Text = "hidden"}};
    ASSERT_TRUE(store::AppendMessage(st(), ctx_, m));
  }
  Sent(t, "now");
  ASSERT_TRUE(events_->WaitFor("chat:message"));
  WaitIdle(t);
  std::string want = "## 任务对话（此前）\n";
  // With 25 earlier messages the history starts at index 25 - 20 = 5, which is m6. Messages 6 to
  // 24 are short; the 25th is the long one and is added below with its cut mark.
  for (int i = 6; i <= 24; ++i) want += fmt::format("[{}] m{}\n", i % 2 ? "user" : "assistant", i);
  want += "[user] " + text::ReplaceAll(std::string(1500, 'x'), "x", "字") + "…\n\n## 本条\nnow";
  auto in = runner_->Inputs().at(0);
  EXPECT_EQ(in.Prompt, want);
  // A project without folders runs its calls in an empty private folder.
  EXPECT_EQ(in.WorkDir, DataDir() + "/chat-workdir");
  struct stat sb {};
  ASSERT_EQ(::stat(in.WorkDir.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISDIR(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
}

// Runs each outcome on a new task and compares the stored reply, the events and the ledger row. A
// row is expected when the call succeeded or when its usage is known, so a failure with known
// usage is charged too.
TEST_F(ChatTest, RepliesFailuresAndCosts) {
  StartEngine();
  task::Project p = Project();
  // The failure text is cut at 800 bytes: 266 whole characters make 798 bytes, and two bytes of
  // the next character remain.
  const std::string chinese = text::ReplaceAll(std::string(667, 'x'), "x", "错");  // 2,001 bytes
  struct Case {
    std::string name;
    engine::Outcome outcome;
    std::string blocks;  // the reply's blocks, "" when none is stored
    std::vector<std::string> events;
    std::string ledger;  // "tokensIn/tokensOut amount currency tier", "" for no row
  } cases[] = {
      {"white space only",
       Reply(" \n\t"),
       R"([{"kind":"text","text":"（执行端没有返回内容）","portable":true}])",
       {"chat:engine done ", "chat:message"},
       "0/0 0  unknown"},
      {"compacted",
       engine::Outcome{engine::CallResult{.Text = "ok", .Compacted = true}, {}},
       R"([{"kind":"text","text":"ok","portable":true},)"
       R"({"kind":"text","text":"（执行端报告此处发生过自动压缩，PRV-005b）","portable":true}])",
       {"chat:engine done ", "chat:message"},
       "0/0 0  unknown"},
      {"usage without an amount is estimated",
       Reply("ok", engine::Usage{.Known = true, .InputTokens = 1000, .OutputTokens = 2000}),
       R"([{"kind":"text","text":"ok","portable":true}])",
       {"chat:engine done ", "chat:message"},
       fmt::format("1000/2000 {} USD local_est",
                   ledger::Estimate(provider::BuiltInCatalog(), "sonnet45", 1000, 2000).Amount)},
      {"a failure with usage keeps its row",
       engine::Outcome{engine::CallResult{.Usage = engine::Usage{.Known = true, .InputTokens = 5}},
                       engine::MakeError("rate", "429 slow down")},
       "",
       {"chat:failed rate engine: rate: 429 slow down", "chat:engine failed engine: rate: 429 slow down"},
       fmt::format("5/0 {} USD local_est", ledger::Estimate(provider::BuiltInCatalog(), "sonnet45", 5, 0).Amount)},
      {"a failure without usage has none",
       engine::Outcome{{}, Error(chinese)},
       "",
       // The page receives the two bytes of the character cut at 800 as
       // replacement characters.
       {"chat:failed other " + chinese.substr(0, 798) + "\uFFFD\uFFFD",
        "chat:engine failed " + chinese.substr(0, 798) + "\uFFFD\uFFFD"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t = NewTask(p.ID);
    runner_->SetScript([&](const Ctx&, const engine::Input&) { return c.outcome; });
    // Leaves only this case's events for the comparison. The audit rows are not cleared and add up
    // over the cases.
    events_->Clear();
    Sent(t, "go");
    WaitIdle(t);
    auto events = ChatEvents();
    ASSERT_GE(events.size(), 3u);
    // Skips "started", "line" and "delta", which come first in every case here.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 3, events.end()), c.events);
    auto stored = Stored(t);
    EXPECT_EQ(stored.size() == 2 ? json::Write(stored[1].Blocks) : "", c.blocks);
    auto rows = Ledger(t);
    EXPECT_EQ(rows.size(), c.ledger.empty() ? 0u : 1u);
    if (!rows.empty()) {
      const auto& e = rows[0];
      // Unknown usage has no currency, which shows as two spaces in a row in "0/0 0  unknown".
      EXPECT_EQ(fmt::format("{}/{} {} {} {}", e.TokensIn, e.TokensOut, e.Amount, e.Currency, e.Tier), c.ledger);
    }
  }
  // The failure texts reach the page as valid JSON and the audit cut alike.
  auto failed = events_->Payloads("chat:failed");
  // Only the last case's failure is left after the clearing in the loop, while the audit below
  // still holds both.
  ASSERT_EQ(failed.size(), 1u);
  auto v = json::Parse(failed[0]);
  ASSERT_TRUE(v);
  std::string message(v->GetString("message"));
  EXPECT_TRUE(message.starts_with(chinese.substr(0, 798)));
  EXPECT_EQ(message.substr(798), "\uFFFD\uFFFD");  // the two bytes of the cut character
  auto audit = Audit("chat.engine_failed");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_TRUE(audit[0].ends_with("|rate: engine: rate: 429 slow down")) << audit[0];
  // The audit row keeps the 800 bytes as cut, with the partial character; only the event's JSON
  // turns its two bytes into replacement characters.
  EXPECT_TRUE(audit[1].ends_with("|other: " + chinese.substr(0, 800)));
}

// No engine is attached here, so each accepted send ends at the stored message.
TEST_F(ChatTest, RefusalsAndQuietSends) {
  std::string p = Project().ID;
  std::string t = NewTask(p), bench = NewTask(p, "B"), lead = NewTask(p, "L");
  StartWorkflow(bench, "");
  task::Subtask sub = NewSubtask(lead);
  const std::string dir = store::GetProject(st(), ctx_, p)->Dirs[0].ID;
  const std::string ref = R"([{"dirId":")" + dir + R"(","rel":"a.go"}])";
  // The blank text ends in a tab before its last line break. Trimming removes only spaces and line
  // breaks, so the tab survives and it is the blank check that refuses the message.
  struct Case {
    std::string task, text, refs, want;
  } cases[] = {
      {t, " \r\n\t\n", "[]", "error: ZEK_INVALID_ARGUMENT: empty message"},
      {"nope", "hi", "[]", "error: ZEK_NOT_FOUND: store: not found"},
      {bench, "hi", "[]", "error: ZEK_INVALID_ARGUMENT: P2_USE_WORKBENCH"},
      {sub.VisibleTaskID, "hi", "[]",
       "error: ZEK_INVALID_ARGUMENT: This task belongs to a collaboration plan. Use its orchestration controls or "
       "create a new project task."},
      {t, "hi", R"([{"dirId":")" + dir + R"(","rel":"a..b.txt"}])", "error: ZEK_INVALID_ARGUMENT: bad file reference"},
  };
  for (const auto& c : cases) EXPECT_EQ(Send(c.task, c.text, c.refs), c.want) << c.task << " " << c.text;
  // Two of the refused sends went to this task. The bad reference is found while the message is
  // being built, before it is stored.
  EXPECT_TRUE(Stored(t).empty());

  // Without an engine the message is stored and nothing follows.
  SendResult blank = Sent(t, " \n", ref);
  // A blank text is accepted when there are references. It trims to an empty string but still
  // takes the first block, so the file's block comes second.
  EXPECT_EQ(blank.EngineState, "not_connected");
  ASSERT_EQ(blank.Message.Blocks.size(), 2u);
  EXPECT_EQ(blank.Message.Blocks[0].Text, "");
  EXPECT_EQ(blank.Message.Blocks[1].Text, "// proj/a.go\npackage a\n");
  EXPECT_EQ(blank.Message.Blocks[1].Lang, "go");
  // Work mode M1 starts a round only with an engine connected; without one the message is stored
  // like that of a direct send.
  SendResult m1 = Sent(NewTask(Project(task::kM1).ID), "plan this");
  EXPECT_EQ(m1.EngineState, "not_connected");
  EXPECT_EQ(m1.WorkMode, "M1");
  EXPECT_EQ(json::Write(m1.Message.Blocks), R"([{"kind":"text","text":"plan this","portable":true}])");
  EXPECT_TRUE(ChatEvents().empty());
}

// An engine is attached, but the project's empty binding does not validate, so the message is
// stored and no call is made.
TEST_F(ChatTest, NoModelMeansNotConnected) {
  StartEngine();
  auto p = store::CreateProject(st(), ctx_, "P", "", {});
  ASSERT_TRUE(p);
  std::string t = NewTask(p->ID);
  SendResult r = Sent(t, "hi");
  EXPECT_EQ(r.EngineState, "not_connected");
  EXPECT_EQ(Stored(t).size(), 1u);
  EXPECT_TRUE(runner_->Inputs().empty());
  EXPECT_TRUE(ChatEvents().empty());
}

TEST_F(ChatTest, EgressRefusals) {
  StartEngine();
  task::Project p = Project();
  std::string t = NewTask(p.ID);
  const std::string forbidden =
      "这个工程设了「禁止出站」，正文不会发给任何云端执行端。要发请先在工程设置里改为「每次确认」或「允许」。";
  struct Case {
    std::string policy, kind, message;
  } cases[] = {
      {"forbidden", "egress_forbidden", forbidden},
      {"ask", "egress_ask", "egress needs confirmation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    ASSERT_TRUE(store::SetProjectEgress(st(), ctx_, p.ID, c.policy));
    events_->Clear();
    // The answer is still "running", because the egress gate is asked on the call's own thread
    // after the send has returned.
    EXPECT_EQ(Sent(t, "secret plan").EngineState, "running");
    ASSERT_TRUE(events_->WaitFor("chat:egress"));
    WaitIdle(t);
    // "started" is reported before the gate is asked, so the refusal has to close it with a
    // "failed". There is no "line" or "delta", as the runner is not reached.
    EXPECT_EQ(ChatEvents(),
              (std::vector<std::string>{"chat:engine started sonnet45", "chat:egress " + c.kind + " " + c.message,
                                        "chat:engine failed " + c.message}));
    EXPECT_EQ(Audit("chat." + c.kind), (std::vector<std::string>{t + "|"}));
  }
  EXPECT_TRUE(runner_->Inputs().empty());
  EXPECT_TRUE(Ledger(t).empty());

  // Confirmed in this core, the task's calls go out.
  ASSERT_NE(Call("EgressService.Confirm", "[\"" + p.ID + "\",\"" + t + "\"]").find("\"confirmed\":true"),
            std::string::npos);
  // The project is still on "ask" from the last case, so it is the confirmation alone that lets
  // this call out.
  Sent(t, "secret plan");
  ASSERT_TRUE(events_->WaitFor("chat:message"));
  WaitIdle(t);
  EXPECT_EQ(runner_->Inputs().size(), 1u);
  // The two refused sends kept their user messages; this send adds its own and the reply.
  EXPECT_EQ(Stored(t).size(), 4u);
}

// In mode M1 a send goes to the orchestrator instead of a lead call, and its references become
// part of the prompt text instead of separate blocks.
TEST_F(ChatTest, RoundPath) {
  StartEngine();
  task::Project p = Project(task::kM1);
  std::string t = NewTask(p.ID);
  const std::string refs = R"([{"dirId":")" + p.Dirs[0].ID + R"(","rel":"a.go"}])";
  SendResult r = Sent(t, "build it  \n", refs);
  EXPECT_EQ(r.EngineState, "orchestrating");
  EXPECT_EQ(r.WorkMode, "M1");
  ASSERT_FALSE(r.RunID.empty());
  EXPECT_EQ(store::GetRun(st(), ctx_, r.RunID)->TaskID, t);
  EXPECT_FALSE(r.Message.ID.empty());
  auto stored = Stored(t);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].Role, "user");
  // The stored text ends at the closing fence, without the line break that the send puts after it.
  EXPECT_EQ(stored[0].Blocks.at(0).Text, "build it\n\n## 引用文件\n\n```go\n// proj/a.go\npackage a\n\n```");
  // A round does not set the busy mark, which belongs to lead calls.
  EXPECT_FALSE(core_->Chat().Busy(t));

  // A project that asks first starts no round for an unconfirmed task.
  ASSERT_TRUE(store::SetProjectEgress(st(), ctx_, p.ID, "ask"));
  std::string other = NewTask(p.ID);
  events_->Clear();
  EXPECT_EQ(Send(other, "build"), "error: ZEK_NEED_CONFIRM: egress needs confirmation");
  EXPECT_EQ(Emitted("chat:egress"),
            (std::vector<std::string>{R"({"taskId":")" + other +
                                      R"(","kind":"egress_ask","message":"egress needs confirmation"})"}));
  EXPECT_EQ(Audit("chat.egress_ask"), (std::vector<std::string>{other + "|"}));
  // The confirmation is checked before the references are read and the round is started, so a
  // refusal leaves neither a run nor a message.
  EXPECT_TRUE(store::ListRuns(st(), ctx_, other)->empty());
  EXPECT_TRUE(Stored(other).empty());
}

TEST_F(ChatTest, WorkModeRefusalPassesUnchanged) {
  ReopenKnowing("person-1");  // a customer whose sign-in has expired
  StartEngine();
  std::string t = NewTask(Project(task::kM1).ID);
  // The management agent's refusal is passed on with its own code, before anything is stored.
  EXPECT_EQ(Send(t, "go"), "error: ZEK_IDENTITY_LOGIN_REQUIRED");
  EXPECT_TRUE(Stored(t).empty());
}

// The call's context is a child of the core's lifetime, so closing the core wakes a script that
// waits on it.
TEST_F(ChatTest, CloseCancelsTheLeadCall) {
  StartEngine();
  std::string t = NewTask(Project().ID);
  testing::Notification entered, ended;
  runner_->SetScript([&](const Ctx& ctx, const engine::Input&) {
    entered.Notify();
    ctx.Wait();
    ended.Notify();
    return engine::Outcome{{}, ctx.Err()};
  });
  EXPECT_EQ(Sent(t, "hang").EngineState, "running");
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(20)));
  ASSERT_TRUE(core_->Close());
  EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(20)));
  // The script uses the two notifications of this scope, so the test must not return before the
  // call has ended.
  WaitIdle(t);
}

TEST_F(ChatTest, StopEndsTheTurnAndFreesTheTask) {
  StartEngine();
  std::string t = NewTask(Project().ID);
  EXPECT_EQ(Call("ChatService.Stop", testutil::JsonArgs(t)), "null");  // nothing in flight: nothing to do
  testing::Notification entered;
  // A call that hangs until it is cancelled, and answers even then.
  runner_->SetScript([&](const Ctx& ctx, const engine::Input&) {
    entered.Notify();
    ctx.Wait();
    // The engine ignores the cancellation and succeeds. Its answer must be dropped, since the call
    // was already marked as stopped.
    return Reply("late answer");
  });
  EXPECT_EQ(Sent(t, "hang").EngineState, "running");
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(Send(t, "again"), "error: ZEK_BUSY: task already has an engine call in flight");

  EXPECT_EQ(Call("ChatService.Stop", testutil::JsonArgs(t)), "null");
  EXPECT_FALSE(core_->Chat().Busy(t));  // free at once
  EXPECT_EQ(Audit("chat.engine_cancelled"), (std::vector<std::string>{t + "|"}));
  runner_->SetScript({});
  // The stopped call may still be finishing now. It clears the busy mark only if the mark is its
  // own, so it cannot free the task while this call runs.
  EXPECT_EQ(Sent(t, "again").EngineState, "running");
  ASSERT_TRUE(events_->WaitFor("chat:message"));
  WaitIdle(t);
  // The stopped turn reported nothing after its stop and kept no answer.
  EXPECT_EQ(ChatEvents(), (std::vector<std::string>{"chat:engine started sonnet45", "chat:engine line a line",
                                                    "chat:engine delta a piece", "chat:engine cancelled ",
                                                    "chat:engine started sonnet45", "chat:engine line a line",
                                                    "chat:engine delta a piece", "chat:engine done ", "chat:message"}));
  auto stored = Stored(t);
  // These are "hang", the second "again" and its reply; the first "again" was refused as busy and
  // not stored.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].PlainText(), "reply");

  // Stopping the (running) task stops its turn as well.
  runner_->SetScript([&](const Ctx& ctx, const engine::Input&) {
    ctx.Wait();
    return engine::Outcome{{}, ctx.Err()};
  });
  EXPECT_FALSE(Call("TaskService.Transition", testutil::JsonArgs(t, "running")).starts_with("error: "));
  // There is no wait for the engine here: the busy mark is set within the send, so a stop finds
  // the call even if its thread has not reached the engine.
  EXPECT_EQ(Sent(t, "hang again").EngineState, "running");
  EXPECT_FALSE(Call("TaskService.Transition", testutil::JsonArgs(t, "stopped")).starts_with("error: "));
  EXPECT_FALSE(core_->Chat().Busy(t));
  EXPECT_EQ(Audit("chat.engine_cancelled").size(), 2u);
  EXPECT_TRUE(Emitted("chat:failed").empty());
}

// Checks the stored conversation and its pages, the owner check on a workbench task, and the
// transcript made from a subtask in each language.
TEST_F(ChatTest, ListsAndTranscripts) {
  std::string p = Project().ID;
  std::string plain = NewTask(p), lead = NewTask(p, "L"), bench = NewTask(p, "B");
  EXPECT_EQ(Call("ChatService.List", "[\"" + plain + "\"]"), "[]");
  Sent(plain, "hello");
  auto listed = json::Decode<std::vector<context::Message>>(Call("ChatService.List", "[\"" + plain + "\"]"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Stored(plain));
  // A page of the conversation: the latest, or those before a number.
  Sent(plain, "again");
  Sent(plain, "and again");
  auto stored = Stored(plain);
  ASSERT_EQ(stored.size(), 3u);
  auto page = json::Decode<std::vector<context::Message>>(Call("ChatService.ListBefore", "[\"" + plain + "\",0,2]"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, std::vector<context::Message>(stored.end() - 2, stored.end()));
  const std::string before = std::to_string(stored.back().Seq);
  // The limit of 1000 is lowered to 500 and not refused. The bound itself is left out, so the
  // third message is missing from the page.
  page = json::Decode<std::vector<context::Message>>(
      Call("ChatService.ListBefore", "[\"" + plain + "\"," + before + ",1000]"));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, std::vector<context::Message>(stored.begin(), stored.end() - 1));
  EXPECT_EQ(Call("ChatService.ListBefore", "[\"" + plain + "\",1,5]"), "[]");
  EXPECT_TRUE(Call("ChatService.ListBefore", "[\"" + plain + "\",0,0]").starts_with("error: ZEK_INVALID_ARGUMENT"));
  StartWorkflow(bench, "someone");
  EXPECT_EQ(Call("ChatService.List", "[\"" + bench + "\"]"), "error: P2_OWNER");
  EXPECT_EQ(Call("ChatService.ListBefore", "[\"" + bench + "\",0,10]"), "error: P2_OWNER");

  task::Subtask sub = NewSubtask(lead, {"k1", "k2"});
  sub.State = "failed";
  sub.Attempt = 2;
  sub.FailureMsg = "tests failed";
  sub.Binding = kSonnet;
  ASSERT_TRUE(store::SaveSubtask(st(), ctx_, sub));
  // Two attempts are stored, and the transcript must show only the later one, with its number in
  // the message id.
  ASSERT_TRUE(store::PutSubtaskOutput(st(), ctx_, sub.ID, 1, "first try"));
  ASSERT_TRUE(store::PutSubtaskOutput(st(), ctx_, sub.ID, 2, "second try"));
  // Read back so that the times compared below are the stored ones.
  sub = *store::GetSubtask(st(), ctx_, sub.ID);

  struct Case {
    std::string locale, first;
  } cases[] = {
      {"", "part\n\ndo it\n\n预期结果: done\n依赖: k1, k2\n状态: 失败\n尝试次数: 2"},
      {"fr", "part\n\ndo it\n\n预期结果: done\n依赖: k1, k2\n状态: 失败\n尝试次数: 2"},
      {"en", "part\n\ndo it\n\nExpected result: done\nDepends on: k1, k2\nState: Failed\nAttempt: 2"},
  };
  // The first case needs the locale setting to be absent, so it has to run before the others,
  // whose settings stay in the store. An unknown locale such as "fr" gives the Chinese words.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    if (!c.locale.empty()) {
      ASSERT_TRUE(st().SetSetting(ctx_, kLocaleKey, c.locale));
    }
    auto got = json::Decode<std::vector<context::Message>>(Call("ChatService.List", "[\"" + sub.VisibleTaskID + "\"]"));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    const auto& m = *got;
    EXPECT_EQ(m[0].ID, sub.ID + "-input");
    EXPECT_EQ(m[1].ID, sub.ID + "-output-2");
    EXPECT_EQ(m[2].ID, sub.ID + "-status");
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(m[i].TaskID, sub.VisibleTaskID);
      EXPECT_EQ(m[i].Seq, i + 1);
    }
    EXPECT_EQ(m[0].Role, "system");
    EXPECT_EQ(m[0].CreatedAt, sub.CreatedAt);
    EXPECT_EQ(m[0].Blocks.at(0).Text, c.first);
    EXPECT_EQ(m[1].Role, "assistant");
    EXPECT_EQ(m[1].Origin, (context::Origin{"anthropic", "sonnet45", "std", "acct-A", ""}));
    EXPECT_EQ(m[1].Blocks.at(0).Text, "second try");
    EXPECT_EQ(m[1].CreatedAt, sub.UpdatedAt);
    EXPECT_EQ(m[2].Blocks.at(0).Text, "tests failed");
    // Its pages are cut from the same transcript.
    auto page = json::Decode<std::vector<context::Message>>(
        Call("ChatService.ListBefore", "[\"" + sub.VisibleTaskID + "\",3,1]"));
    ASSERT_TRUE(page);
    // Messages 1 and 2 lie below 3, and the limit of 1 keeps the later, so the page holds the
    // output alone.
    EXPECT_EQ(*page, std::vector<context::Message>(m.begin() + 1, m.begin() + 2));
  }
}

}  // namespace
}  // namespace zek::app
