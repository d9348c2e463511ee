/*
 * Compares DemoScript's answers and FakeRunner's calls and sign-ins with exact expected values.
 * The DemoScript cases pass hand-built calls straight to the script, while the FakeRunner cases go
 * through Run, often with an event recorder, or through StartLogin with a session that is drained
 * or cancelled. Signed-in accounts are shared by the whole process, so each sign-in uses its own
 * account id and the one that succeeds is removed again. The two-second run delay is cut short by
 * cancelling, while two sign-ins do wait their full half second.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "engine/demo.h"
#include "engine/fake.h"
#include "engine/login.h"
#include "testing/testing.h"

namespace zek::engine {
namespace {

using namespace std::chrono_literals;

// Collects the events of a run. Func captures this, so the recorder must outlive the run it is
// passed to; the mutex is there because a run may be on another thread.
struct Recorded {
  std::mutex mu;
  std::vector<Event> events;
  EventFunc Func() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
};

// Builds a call without a runner, so N is fixed at 1 and At stays at its default.
FakeCall Call(std::string tag, std::string prompt, provider::Binding b = {"anthropic", "opus5", "std", "a1"}) {
  FakeCall c;
  c.N = 1;
  c.Binding = std::move(b);
  c.Input.Tag = std::move(tag);
  c.Input.Prompt = std::move(prompt);
  return c;
}

TEST(DemoScript, AnswersByTag) {
  // The goal line has a section before it, a blank line above it, spaces on both sides and more
  // text below, so the titles expected in the plan show that just this line is taken, and trimmed.
  const std::string prompt = "## 背景\n无\n## 任务目标\n\n  修复登录超时  \n其余";
  auto plan = DemoScript(Call("lead:plan:r1", prompt));
  EXPECT_FALSE(plan.Err);
  EXPECT_EQ(plan.Result.SessionID, "fake-lead");
  // The whole text is compared, so the order of the JSON keys (alphabetical) and the form of the
  // numbers (1 and 0.5) are part of what is fixed here.
  EXPECT_EQ(
      plan.Result.Text,
      "（假执行端）拆分如下：\n```json\n"
      R"({"subtasks":[)"
      R"({"budget_cap":1,"expected":"要点清单（≤10 条）+ 每条一个证据指针","id":"s1",)"
      R"("input":"围绕「修复登录超时」列出相关文件、命令与已知事实，只读。","timeout_sec":120,"title":"侦察：修复登录超时"},)"
      R"({"budget_cap":1,"expected":"反例或「未发现反例」+ 证据指针","id":"s2",)"
      R"("input":"对「修复登录超时」的主要假设找反例；不修改文件。","timeout_sec":120,"title":"交叉验证：修复登录超时","verify":"true"},)"
      R"({"budget_cap":0.5,"expected":"Markdown 段落","id":"s3",)"
      R"("input":"为「修复登录超时」写一段 200 字以内的结论初稿。","timeout_sec":90,"title":"初稿：修复登录超时"}]})"
      "\n```");
  // Only the beginning of the tag counts.
  EXPECT_EQ(DemoScript(Call("lead:planXYZ", prompt)).Result.Text, plan.Result.Text);

  auto close = DemoScript(Call("lead:close:r1", "x"));
  EXPECT_EQ(close.Result.SessionID, "fake-lead");
  EXPECT_EQ(close.Result.Text,
            "（假执行端 · "
            "收口）已按线索流汇总：三元组中的结论互不矛盾；失败清单见线索流。**这是脚本回答，不是真实模型输出。**"
            "\n\n- 结论 1：侦察项已回收，证据指针可回溯\n- 结论 2：交叉验证未发现反例（机验 exit 0）\n- 结论 "
            "3：初稿可作为交付件起点");

  // Of the three prompt lines the answer repeats the first, without its leading spaces.
  auto chat = DemoScript(Call("chat:t1", "  第一行\n第二行\n第三行"));
  EXPECT_EQ(chat.Result.SessionID, "fake-chat");
  EXPECT_EQ(
      chat.Result.Text,
      "（假执行端）收到：第一行\n\n这是 ZEK_ENGINE=fake 的脚本回答，不是真实模型输出；接入厂商 CLI 后这里才是真的。");

  // Tags that begin with none of the three prefixes above get the worker's answer, among them
  // another "lead:" tag and the empty tag.
  for (const char* tag : {"lead:arbitrate:r1", "sub-1:attempt:2", "phase2:t1", ""}) {
    auto w = DemoScript(Call(tag, "检查 <配置> & 日志\n细节", {"openai", "gpt56luna", "fast", ""}));
    EXPECT_EQ(w.Result.SessionID, "") << tag;
    EXPECT_EQ(
        w.Result.Text,
        "（假执行端原文）逐步分析……（此处为原文，只入档案，不进主执行端上下文）\n\n```json\n"
        R"({"conclusion":"（假执行端 openai/gpt56luna）子任务「检查 \u003c配置\u003e \u0026 日志」已完成：结论可判真假，见证据指针。",)"
        R"("evidence":[{"line":1,"path":"README.md"},{"cmd":"rg -n TODO .","exit":0}]})"
        "\n```")
        << tag;
  }
}

TEST(DemoScript, UsageAndLines) {
  std::string prompt(300, 'a');
  for (const char* tag : {"lead:plan:r", "lead:close:r", "chat:t", "w:attempt:1"}) {
    auto out = DemoScript(Call(tag, prompt));
    // For the same 300 bytes the script reports 900 input tokens, where the runner's own echo
    // reports 75, and the figures do not vary with the tag.
    EXPECT_EQ(out.Result.Usage, (Usage{true, 900, 160, 0, 0, 0, "", "local_est"})) << tag;
    EXPECT_EQ(out.Result.Channel, "");
  }

  struct Case {
    std::string in, want;
  };
  // The cut comes after 40 characters, not bytes: 40 stay whole, 41 become 40 and an ellipsis. The
  // last case has 41 characters of three bytes each and is cut at the same count. The first one
  // shows that leading spaces and the carriage return go too.
  const std::vector<Case> lines = {
      {"  hello\r\nworld", "hello"},
      {"", ""},
      {std::string(40, 'x'), std::string(40, 'x')},
      {std::string(41, 'x'), std::string(40, 'x') + "…"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…"},
  };
  for (const auto& c : lines) EXPECT_EQ(FirstLine(c.in), c.want) << c.in;

  // The heading is still found when indented or followed by more text on its line. With nothing
  // but blanks after it, or with no heading, the prompt's first line serves as the goal.
  const std::vector<Case> goals = {
      {"## 任务目标\n\n目标行\n", "目标行"},
      {"  ## 任务目标（必填）\n" + std::string(50, 'g'), std::string(40, 'g') + "…"},
      {"前言\n## 任务目标\n   \n\n", "前言"},  // nothing after the heading
      {"只有一行", "只有一行"},
  };
  for (const auto& c : goals) EXPECT_EQ(GoalOf(c.in), c.want) << c.in;
}

TEST(FakeRunner, EchoWithoutScript) {
  FakeRunner r;
  Recorded rec;
  Input in;
  in.Prompt = std::string(300, 'p');
  in.Tag = "chat:1";
  auto out = r.Run(Ctx(), {"xai", "grok", "std", ""}, in, rec.Func());
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Text, "echo: " + in.Prompt);
  // 300 bytes divided by four are the 75 input tokens; the 8 output tokens are fixed.
  EXPECT_EQ(out.Result.Usage, (Usage{true, 75, 8, 0, 0, 0, "", "local_est"}));
  ASSERT_EQ(rec.events.size(), 1u);  // "started" only: the echo sends no "done"
  EXPECT_EQ(rec.events[0].Kind, "started");
  EXPECT_EQ(rec.events[0].Text, "fake");
  EXPECT_EQ(r.CallsFor("chat:1"), 1);
  // A tag counts when it is equal, so the prefix "chat:" finds nothing.
  EXPECT_EQ(r.CallsFor("chat:"), 0);
}

TEST(FakeRunner, ScriptDoneAndRecord) {
  FakeRunner r(DemoScript);
  Recorded rec;
  Input in;
  in.Prompt = "hi";
  in.Tag = "chat:t";
  auto out = r.Run(Ctx(), {"anthropic", "opus5", "std", "a"}, in, rec.Func());
  // An assertion rather than an expectation, because the next lines index into the vector.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].Kind, "done");
  EXPECT_EQ(rec.events[1].Text, out.Result.Text);

  // A failing script sends no "done".
  r.SetScript([](const FakeCall&) { return Outcome{{}, MakeError("rate", "slow")}; });
  Recorded rec2;
  // Same runner as before, so the record goes on and this failing call becomes number 2.
  out = r.Run(Ctx(), {"anthropic", "opus5", "std", "a"}, in, rec2.Func());
  EXPECT_EQ(Classify(out.Err), "rate");
  // The one event is "started", which is sent before the script has run.
  EXPECT_EQ(rec2.events.size(), 1u);

  auto calls = r.Snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].N, 1);
  EXPECT_EQ(calls[1].N, 2);
  EXPECT_EQ(calls[1].Binding.AccountID, "a");
  EXPECT_FALSE(calls[1].At.IsZero());
  EXPECT_EQ(r.CallsFor("chat:t"), 2);
}

TEST(FakeRunner, ConcurrencyAndCancel) {
  // The delay keeps both calls inside Run long enough to be seen together; each is ended by its
  // cancel function.
  FakeRunner r(DemoScript, 2s);
  auto [ctx, cancel] = WithCancel(Ctx());
  Outcome cancelled;
  Recorded rec;
  std::thread a([&] { cancelled = r.Run(ctx, {"google", "gem3pro", "fast", ""}, Input{.Tag = "x"}, rec.Func()); });
  auto [ctx2, cancel2] = WithCancel(Ctx());
  // A null callback is allowed: Run tests it before sending an event.
  std::thread b([&, c2 = ctx2] { r.Run(c2, {"google", "gem3pro", "fast", ""}, Input{.Tag = "y"}, nullptr); });
  // Both calls must have entered before the first is cancelled, otherwise the peak of 2 checked
  // below would not be certain.
  EXPECT_TRUE(zek::testing::Eventually([&] { return r.Concurrent() == 2; }));
  cancel();
  a.join();
  // The count is lowered before Run returns, so after the join the first call is surely gone.
  EXPECT_EQ(r.Concurrent(), 1);
  cancel2();
  b.join();
  EXPECT_TRUE(Is(cancelled.Err, kCanceled));
  EXPECT_EQ(cancelled.Err.As<EngineError>(), nullptr);  // the context's own error
  EXPECT_EQ(cancelled.Result, CallResult{});
  EXPECT_EQ(rec.events.size(), 1u);  // no "done"
  EXPECT_EQ(r.Concurrent(), 0);
  // The peak stays at 2 after both calls have left.
  EXPECT_EQ(r.MaxConcurrent(), 2);
  EXPECT_EQ(r.CallsFor("x"), 1);  // the cancelled call stays recorded

  // Without a delay, an ended context fails at once.
  r.SetDelay(Duration(0));
  // This context was cancelled above and is used again.
  auto out = r.Run(ctx, {"google", "gem3pro", "fast", ""}, Input{}, nullptr);
  EXPECT_TRUE(Is(out.Err, kCanceled));
}

// Receives every chunk of a session until the queue closes.
std::vector<std::string> Drain(LoginSession& s) {
  // Blocks until the session's Finish closes the queue, so it suits only sessions that end by
  // themselves or have been cancelled.
  std::vector<std::string> chunks;
  while (auto c = s.Chunks.Receive()) chunks.push_back(*c);
  return chunks;
}

TEST(FakeRunner, SignInFlow) {
  FakeRunner r;
  const std::string acct = "acct-signin-ok";
  EXPECT_EQ(r.AuthStatus(Ctx(), "anthropic", acct),
            (AuthProbe{"anthropic", acct, "", "unknown", "fake engine: not probed (no real CLI)", ""}));

  auto s = r.StartLogin(Ctx(), "anthropic", acct);
  ASSERT_TRUE(s);
  auto& session = **s;
  EXPECT_EQ(session.Command, "fake login");
  EXPECT_EQ(session.Chunks.Capacity(), 8u);
  // The fake session is built without a stdin writer, so Send is refused even while the sign-in is
  // running.
  EXPECT_TRUE(session.Send("code").error().Text() == "engine: stdin closed");
  auto chunks = Drain(session);
  // Still needed after the drain: Finish closes the queue first and marks the session as done
  // afterwards.
  EXPECT_TRUE(session.Wait());
  EXPECT_EQ(chunks,
            (std::vector<std::string>{"fake login: open https://login.example.com/authorize?acct=acct-signin-ok\n",
                                      "fake login: success\n"}));
  // The link ends before the newline that follows it in the output.
  EXPECT_EQ(session.URL(), "https://login.example.com/authorize?acct=acct-signin-ok");

  AuthProbe p = r.AuthStatus(Ctx(), "anthropic", acct);
  EXPECT_EQ(p.State, "logged_in");
  EXPECT_EQ(p.Detail, "fake login → exit 0");
  // "acct-s" is the first six characters of the account id.
  EXPECT_EQ(
      p.Output,
      R"({"loggedIn":true,"authMethod":"fake","email":"fake-acct-s@example.com","orgName":"Fake Org","subscriptionType":"max"})"
      "\n");
  // The account signed in under another vendor, and only the form of the output changes.
  EXPECT_EQ(r.AuthStatus(Ctx(), "openai", acct).Output, "Logged in using ChatGPT\n");
  // The set is shared by every fake engine of the process.
  EXPECT_EQ(FakeRunner().AuthStatus(Ctx(), "google", acct).State, "logged_in");

  // Also clears the shared set, so a repeat of this case in the same process starts from "unknown"
  // again.
  EXPECT_TRUE(r.RemoveHome(acct));
  EXPECT_EQ(r.AuthStatus(Ctx(), "anthropic", acct).State, "unknown");
}

TEST(FakeRunner, SignInFailsOrIsCancelled) {
  FakeRunner r;
  // Refused before a session exists, so there is nothing to drain or wait for.
  auto d = r.StartLogin(Ctx(), "deepseek", "a");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "engine: no CLI driver for vendor deepseek");

  r.SetLoginFails(true);
  auto s = r.StartLogin(Ctx(), "openai", "acct-fails");
  ASSERT_TRUE(s);
  auto chunks = Drain(**s);
  EXPECT_EQ((*s)->Wait().error().Text(), "exit status 1");
  EXPECT_EQ(chunks.back(), "fake login: user closed the browser\n");
  EXPECT_EQ(r.AuthStatus(Ctx(), "openai", "acct-fails").State, "unknown");

  r.SetLoginFails(false);
  auto c = r.StartLogin(Ctx(), "openai", "acct-cancel");
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  (*c)->Cancel();
  // The limit lies below the 500 ms a sign-in waits, so passing it shows that Cancel cut the wait
  // short and did not just outlast it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(Is((*c)->Wait().error(), kCanceled));
  EXPECT_EQ(r.AuthStatus(Ctx(), "openai", "acct-cancel").State, "unknown");

  // The caller's context ending ends the sign-in the same way.
  auto [ctx, cancel] = WithCancel(Ctx());
  auto e = r.StartLogin(ctx, "google", "acct ctx/1");
  ASSERT_TRUE(e);
  cancel();
  EXPECT_TRUE(Is((*e)->Wait().error(), kCanceled));
  // The link is there although the context ended, because it is written before the wait starts.
  // The space and the slash in the id arrive escaped.
  EXPECT_EQ((*e)->URL(), "https://login.example.com/authorize?acct=acct+ctx%2F1");
}

TEST(FakeRunner, DescriptionAndHint) {
  FakeRunner r;
  // The vendor without a driver keeps every flag false and has no program name, only a note.
  engine::CLIInfo d = r.CLIInfo("deepseek");
  EXPECT_EQ(d, (engine::CLIInfo{"deepseek", "", "", false, false, false, false, "no CLI driver for vendor deepseek"}));
  EXPECT_EQ(r.CLIInfo("xai"), (engine::CLIInfo{"xai", "fake-xai", "(fake)", true, true, true, true, "fake engine"}));
  EXPECT_EQ(r.LoginHint("openai", "a"), "fake login (ZEK_ENGINE=fake)");
}

}  // namespace
}  // namespace zek::engine
