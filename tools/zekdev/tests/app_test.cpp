// The core's tests that run zekdev: its options and commands on a data
// directory, and a zekdev killed while it holds the directory, as the system
// would kill zek.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/testutil_test.h"
#include "app/workbench_fixture_test.h"
#include "base/cleanup.h"
#include "engine/clitable.h"
#include "platform/process.h"
#include "store/accounts.h"
#include "store/workflows.h"
#include "testing/child.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace zek::app {
namespace {

using testing::Child;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::kBrief;
using testutil::kUnderstandingCall;
using testutil::kWorkingCall;
using testutil::Plain;
namespace wf = workflow;

// The first line zekdev prints for a command (its result or error), or
// what it said on standard error when it printed none.
std::string Zekdev(std::vector<std::string> args) {
  testing::Child z(std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev", std::move(args));
  auto line = z.WaitLine("{");
  return line ? *line : "no output: " + z.Stderr();
}

class ReachTest : public testutil::CoreTest {};

// zekdev's --site puts each sign-in and trace target at its own address.
TEST_F(ReachTest, ZekdevSites) {
  const std::string dir = tmp_ / "zekdev";
  auto targets = json::Parse(
      Zekdev({"core", "call", "--data-dir", dir, "--site", "login:anthropic=http://a.test", "--site",
              "login:openai=http://b.test", "--site", "net:dns=http://c.test", "ReachService.Targets", "[]"}));
  ASSERT_TRUE(targets && targets->Get("result"));
  std::map<std::string, std::string> urls;
  for (const auto& t : targets->Get("result")->Items()) urls[std::string(t.GetString("id"))] = t.GetString("url");
  EXPECT_EQ(urls["login:anthropic"], "http://a.test/");
  EXPECT_EQ(urls["login:openai"], "http://b.test/");
  EXPECT_EQ(urls["net:dns"], "http://c.test/cdn-cgi/trace");
  EXPECT_EQ(Zekdev({"core", "call", "--data-dir", dir, "--site", "api:x=http://a.test", "ReachService.Targets"}),
            R"j({"error":"zekdev: unknown site api:x (login:anthropic, login:openai, net:dns)"})j");
}

// The stand-in of Claude Code is the only vendor CLI on PATH.
class AuthTest : public testutil::CoreTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "bin");
    std::filesystem::create_symlink(std::string(ZEK_SOURCE_DIR) + "/src/engine/testdata/signin/claude",
                                    tmp_ / "bin/claude");
    env_.Set("PATH", tmp_ / "bin:/usr/bin:/bin");
    env_.Set("HOME", tmp_ / "home");
    CoreTest::SetUp();
  }
};

// zekdev's shell options: links and login windows go to a log instead of
// a browser, and the test mode refuses windows.
TEST_F(AuthTest, ZekdevShellOptions) {
  const std::string dir = tmp_ / "zekdev";
  const std::string log = tmp_ / "hooks.log";
  struct Case {
    std::vector<std::string> flags;
    std::string method, args, want;
  };
  const Case cases[] = {
      {{"--hooks-log", log}, "AuthService.OpenURL", R"(["https://x.test/a"])", R"({"result":null})"},
      {{"--hooks-log", log}, "AuthService.OpenLoginWindow", R"(["  ","https://x.test/"])", R"({"result":null})"},
      {{"--hooks-log", log, "--no-external-open"},
       "AuthService.OpenLoginWindow",
       R"(["t","https://x.test/"])",
       R"({"error":"ZEK_UNSUPPORTED_ON_THIS_OS: no window host attached"})"},
      {{},
       "AuthService.OpenURL",
       R"(["https://x.test/"])",
       R"({"error":"ZEK_UNSUPPORTED_ON_THIS_OS: no browser opener attached"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"core", "call", "--data-dir", dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {c.method, c.args});
    EXPECT_EQ(Zekdev(args), c.want) << c.method << c.args;
  }
  EXPECT_EQ(testing::ReadFile(log), "url https://x.test/a\nwindow Login https://x.test/\n");
}

// A program killed during a wizard leaves a pending account and its home;
// the next opening removes both.
TEST_F(AuthTest, WizardOfAKilledProgramIsCleanedUpAtOpening) {
  const std::string dir = tmp_ / "killed";
  std::string id;
  {
    // zekdev holds a core session open on the data directory; its standard
    // input never ends, so it waits for more commands.
    Child session("/bin/sh",
                  {"-c", R"({ printf '%s\n' "$2"; exec sleep 600; } | "$0" core session --engine cli --data-dir "$1")",
                   std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev", dir,
                   R"({"call":"AuthService.BeginLogin","args":["anthropic"]})"});
    auto url = session.WaitLine(R"({"name":"auth:url")");
    ASSERT_TRUE(url) << session.Stderr();
    auto v = json::Parse(*url);
    ASSERT_TRUE(v);
    id = std::string(v->Get("data")->GetString("accountId"));
    ASSERT_TRUE(std::filesystem::exists(engine::HomeDir(dir, id)));
  }  // the whole tree killed (SIGKILL)
  auto c = OpenCore(dir);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(Is(store::GetAccount((*c)->Store(), Ctx(), id).error(), store::kNotFound));
  EXPECT_FALSE(std::filesystem::exists(engine::HomeDir(dir, id)));
  auto rows = (*c)->Store().RecentAudit(Ctx(), 10);
  ASSERT_TRUE(rows);
  bool cleaned = false;
  for (const auto& r : *rows)
    cleaned |= r.Event == "account.wizard_cleanup" && r.Subject == id && r.Detail == "anthropic";
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE((*c)->Close());
}

class WorkbenchServiceTest : public testutil::WorkbenchTest {};

// A program killed during a model call leaves a workflow that the next
// opening pauses; "resume" runs the step again.
TEST_F(WorkbenchServiceTest, KilledDuringACallIsRecovered) {
  const std::string zekdev = std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev";
  ASSERT_TRUE(std::filesystem::exists(zekdev)) << "build zekdev first";
  Project();
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}, {std::string(kWorkingCall), "{}", 600000}});
  ASSERT_THAT(Call("WorkbenchService.Start", StartArgs("coding", {})), HasSubstr("understanding"));
  ASSERT_EQ(Idle().State, wf::kAwaitingAuthorization);
  const std::string command = tmp_ / "authorize.json";
  std::string args = Cmd("authorize", "c1");
  zek::testing::WriteFile(command, args.substr(1, args.size() - 2));
  ASSERT_TRUE(core_->Close());
  core_.reset();
  table_.reset();

  auto child = platform::Process::Start({.Program = zekdev,
                                         .Args = {"workbench", "run", "--data-dir", DataDir(), "--api-base",
                                                  "deepseek=" + vendor_->URL(), "--command", command}});
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(vendor_->WaitRequests(ctx_, 2));
  ASSERT_TRUE((*child)->KillTree());
  (*child)->Wait(Ctx());

  Reopen();
  auto s = Stored();
  EXPECT_EQ(s.State, wf::kPaused);
  EXPECT_EQ(s.ResumeState, wf::kWorking);
  EXPECT_EQ(s.Error, "P2_RECOVERED");
  EXPECT_EQ(History().back(), "4 recovered paused");

  vendor_->Close();
  Serve({{std::string(kWorkingCall),
          R"({"summary":"done","content":"# Done","reviewPoints":[],"changes":[],"scene":{"citations":[]}})", 0}});
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("resume", "c2")), HasSubstr(R"("state":"working")"));
  s = Idle();
  EXPECT_EQ(s.State, wf::kReview) << s.Error;
  EXPECT_EQ(vendor_->Requests().size(), 1u);
}

// `zekdev core call --api-base` puts the vendor's API at the given base for
// every call of the core it opens: a workflow started through it sends its
// model call there, as the key checks go.
TEST_F(WorkbenchServiceTest, CoreCallWithAPIBaseSendsTheModelCallThere) {
  Project();
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}});
  ASSERT_TRUE(core_->Close());
  core_.reset();
  table_.reset();
  std::string start = StartArgs("coding", {});
  zek::testing::Child z(
      std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev",
      {"core", "call", "--data-dir", DataDir(), "--engine", "cli", "--api-base", "deepseek=" + vendor_->URL(), "--wait",
       "test:never", "--timeout", "5m", "WorkbenchService.Start", start});
  auto [ctx, cancel] = WithTimeout(Ctx(), std::chrono::minutes(1));
  EXPECT_TRUE(vendor_->WaitRequests(ctx, 1)) << z.Stderr();
}

class WorkbenchDeliveryTest : public testutil::DeliveryTest {
 protected:
  // Runs `zekdev workbench run` on the data directory (the core closed
  // first) with the command, and kills it once it holds at the write
  // point; then opens the core again.
  void KilledAt(const std::string& command, const std::vector<std::string>& hold) {
    const std::string file = tmp_ / "command.json";
    zek::testing::WriteFile(file, command.substr(1, command.size() - 2));
    ASSERT_TRUE(core_->Close());
    table_.reset();
    core_.reset();
    std::vector<std::string> args = {
        "workbench", "run", "--data-dir", DataDir(), "--api-base", "deepseek=" + vendor_->URL(), "--command", file};
    args.insert(args.end(), hold.begin(), hold.end());
    {
      zek::testing::Child z(std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev", args);
      ASSERT_TRUE(z.WaitLine(R"({"held")")) << "never held: " << z.Stderr();
    }  // killed with its tree
    Reopen();
  }
};

// A program killed inside the apply step's batch: the workflow waits in
// "applying" and Reconcile settles the same batch from its journal, rolling
// back a batch cut short and taking over a committed one without writing.
TEST_F(WorkbenchDeliveryTest, ApplyKilledInsideTheBatch) {
  Project();
  Serve({});
  const std::string before = "const a = 1;\n", after = "const a = 2;\n";
  struct Case {
    std::vector<std::string> hold;
    std::string on_disk;      // when killed
    std::string error, file;  // after Reconcile
    bool applied;
  } cases[] = {
      {{"--hold-at", "apply:moved"}, after, "P2_WRITE_ROLLED_BACK", before, false},
      {{"--hold-at", "journal:saved", "--hold-state", "committed"}, after, "", after, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold[1]);
    task_ = NewTask(project_);
    Reviewing(before, after);
    KilledAt(Cmd("apply", "a1"), c.hold);
    ASSERT_FALSE(HasFailure());
    auto s = Stored();
    EXPECT_EQ(s.State, wf::kApplying);  // left alone when the core opens
    EXPECT_EQ(zek::testing::ReadFile(root_ + "/test.js"), c.on_disk);

    std::vector<std::string> writes;
    core_->Workbench().Options().ApplyHook = [&](std::string_view at, std::string_view) -> Status {
      if (at.starts_with("apply:")) writes.emplace_back(at);
      return Ok();
    };
    AttachAPI();
    ASSERT_THAT(Call("WorkbenchService.Reconcile", "[" + json::Write(task_) + "]"), HasSubstr("applying"));
    s = Idle();
    EXPECT_EQ(s.State, wf::kReview);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_EQ(s.Artifacts.back().Applied, c.applied);
    EXPECT_EQ(zek::testing::ReadFile(root_ + "/test.js"), c.file);
    auto journal = writegate::BatchStatus(WorkbenchJournal(*core_, task_, "a1"), "a1");
    ASSERT_TRUE(journal) << journal.error().Text();
    EXPECT_EQ(journal->State, c.applied ? "committed" : "rolled_back");
    if (c.applied) {
      EXPECT_THAT(writes, ::testing::IsEmpty());
      ASSERT_TRUE(s.Artifacts.back().Receipt);
      EXPECT_EQ(s.Artifacts.back().Receipt->ID, "a1");
      EXPECT_THAT(FileNames(s), ElementsAre("result.md", "result.html"));
    }
  }
}

// The program killed while a check runs: the check's own process dies with
// it, what the check started runs on in the project; the next opening ends
// that before anything runs again.
TEST_F(WorkbenchDeliveryTest, KilledDuringACheckLeavesNothingRunning) {
  Project();
  Serve({});
  const std::string left = tmp_ / "left";
  const std::string script =
      "#!/bin/sh\nsleep 308.5 &\necho $! > '" + left + ".tmp'\nmv '" + left + ".tmp' '" + left + "'\nwait\n";
  const std::string program = tmp_ / "check.sh";
  zek::testing::WriteFile(program, script, 0700);
  Delivering("coding", Plain(), "", [&](wf::Snapshot& w) {
    w.Scope.Checks = {wf::Check{program, {}, 120, writegate::ContentHash(script)}};
  });
  const std::string command = Cmd("check", "k1");
  const std::string file = tmp_ / "command.json";
  zek::testing::WriteFile(file, command.substr(1, command.size() - 2));
  ASSERT_TRUE(core_->Close());
  table_.reset();
  core_.reset();
  // zekdev makes the call on the data directory and is killed alone, as
  // the system would kill zek.
  auto zekdev = platform::Process::Start({.Program = std::string(ZEK_BINARY_DIR) + "/tools/zekdev/zekdev",
                                          .Args = {"workbench", "run", "--data-dir", DataDir(), "--api-base",
                                                   "deepseek=" + vendor_->URL(), "--command", file}});
  ASSERT_TRUE(zekdev) << zekdev.error().Text();
  ASSERT_TRUE(zek::testing::Eventually([&] { return std::filesystem::exists(left); }, std::chrono::seconds(60)));
  const int pid = std::stoi(zek::testing::ReadFile(left));
  Cleanup end_left([pid] { ::kill(pid, SIGKILL); });
  ::kill((*zekdev)->Pid(), SIGKILL);
  (void)(*zekdev)->Wait(Ctx::Background());
  EXPECT_TRUE(zek::testing::ProcessAlive(pid));

  Reopen();
  EXPECT_FALSE(zek::testing::ProcessAlive(pid));
  EXPECT_TRUE(std::filesystem::is_empty(DataDir() + "/children"));
}

// `zekdev workbench export` with its answer of the save dialog.
TEST_F(WorkbenchDeliveryTest, ZekdevExport) {
  Project();
  Serve({});
  DeliverWorkbench(*core_, ctx_, Delivering("coding", Plain(), "deliver"));
  ASSERT_TRUE(core_->Close());
  const std::string out = tmp_ / "out.md";
  auto save = [&](std::string name, std::string to) {
    return Zekdev({"workbench", "export", "--data-dir", DataDir(), "--task", task_, "--version", "1", "--name", name,
                   "--save-to", to});
  };
  EXPECT_EQ(save("result.md", ""), R"({"result":true})");  // cancelled
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(save("result.md", out), R"({"result":true})");
  EXPECT_EQ(zek::testing::ReadFile(out), "abc");
  EXPECT_EQ(zek::testing::ModeOf(out), 0600u);
  EXPECT_EQ(save("result.html", out), R"({"error":"ZEK_INVALID_ARGUMENT: P2_EXPORT_EXISTS"})");
  EXPECT_EQ(zek::testing::ReadFile(out), "abc");
  Reopen();
}

}  // namespace
}  // namespace zek::app
