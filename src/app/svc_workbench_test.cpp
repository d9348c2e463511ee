/*
 * Exercises the workbench service mostly as the page would: JSON goes in through Call, and the
 * reply is compared as JSON or as "error: ..." text. A vendor set up by Serve returns canned
 * answers, so model calls run without a real account. Start and Command answer before the
 * background work is done; tests call Idle to wait for it and then read the stored snapshot, the
 * history, the audit entries or the requests the vendor saw. The tests cover preferences, drafts,
 * scope checks, refused starts, delivery, repeated requests, pausing, ownership, closing and
 * applying changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/workbench_fixture_test.h"
#include "base/codec.h"
#include "mailnet/smtp.h"
#include "platform/process.h"
#include "store/rounds.h"
#include "store/trail_ledger.h"
#include "writegate/writegate.h"

namespace zek::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::kBrief;
using testutil::kCorrectionCall;
using testutil::kUnderstandingCall;
using testutil::kWorkingCall;
using Rule = engine::fakeapi::Rule;

namespace wf = workflow;

class WorkbenchServiceTest : public testutil::WorkbenchTest {};

// Drafts and preferences are stored apart from workflows: nothing in this test starts one, and the
// last two calls confirm that none came into being.
TEST_F(WorkbenchServiceTest, PreferencesAndDrafts) {
  Project();
  const std::string defaults =
      R"({"view":"free","scene":"coding","favorites":["coding","knowledge","support","sales","video"]})";
  EXPECT_EQ(Call("WorkbenchService.Preferences", "[]"), defaults);
  // The setting is written straight to the store, without "favorites" and with an unknown key.
  // Reading it back fills the gap from the defaults and drops "extra", so older or foreign
  // settings still give a complete answer.
  ASSERT_TRUE(st().SetSetting(ctx_, kPreferencesSetting, R"({"view":"expert","scene":"sales","extra":1})"));
  EXPECT_EQ(Call("WorkbenchService.Preferences", "[]"),
            R"({"view":"expert","scene":"sales","favorites":["coding","knowledge","support","sales","video"]})");

  // The refused cases are, in order: empty favorites, a duplicate, an unknown scene, an unknown
  // view, a chosen scene that is not among the favorites, and an eleven-entry list that repeats
  // the five scenes.
  struct Case {
    std::string prefs;
    bool ok;
  } cases[] = {
      {R"({"view":"assistant","scene":"video","favorites":["video","coding"]})", true},
      {R"({"view":"free","scene":"coding","favorites":[]})", false},
      {R"({"view":"free","scene":"coding","favorites":["coding","coding"]})", false},
      {R"({"view":"free","scene":"coding","favorites":["coding","poetry"]})", false},
      {R"({"view":"novice","scene":"coding","favorites":["coding"]})", false},
      {R"({"view":"free","scene":"sales","favorites":["coding"]})", false},
      {R"({"view":"free","scene":"coding","favorites":["coding","knowledge","support","sales","video","coding","knowledge","support","sales","video","coding"]})",
       false},
  };
  // The accepted case runs first, so the read after the loop also proves that the six refusals
  // left the stored preferences alone.
  for (const auto& c : cases) {
    std::string got = Call("WorkbenchService.SavePreferences", "[" + c.prefs + "]");
    EXPECT_EQ(got, c.ok ? "null" : "error: ZEK_INVALID_ARGUMENT: P2_INVALID") << c.prefs;
  }
  EXPECT_EQ(Call("WorkbenchService.Preferences", "[]"),
            R"({"view":"assistant","scene":"video","favorites":["video","coding"]})");

  const std::string task = json::Write(task_);
  // A task without a draft answers with an empty string, not with null or an error.
  EXPECT_EQ(Call("WorkbenchService.Draft", "[" + task + "]"), R"("")");
  // Tests both sides of the limit: exactly kMaxDraftBytes is stored, one byte more is refused. The
  // read afterwards must still give the longest accepted draft, so a refused save neither
  // truncates nor overwrites.
  const std::string most(kMaxDraftBytes, 'd');
  EXPECT_EQ(Call("WorkbenchService.SaveDraft", "[" + task + "," + json::Write(most) + "]"), "null");
  EXPECT_EQ(Call("WorkbenchService.SaveDraft", "[" + task + "," + json::Write(most + "d") + "]"),
            "error: ZEK_INVALID_ARGUMENT: P2_INVALID");
  EXPECT_EQ(Call("WorkbenchService.Draft", "[" + task + "]"), json::Write(most));
  EXPECT_THAT(Call("WorkbenchService.SaveDraft", R"(["nope","x"])"), HasSubstr("ZEK_NOT_FOUND"));
  EXPECT_EQ(Call("WorkbenchService.Get", "[" + task + "]"), "null");
  EXPECT_EQ(Call("WorkbenchService.Events", "[" + task + ",0]"), "[]");
}

// The last extension of the file name decides, whatever its case: "docs/README.MD" counts,
// "notes.md.gz" does not. A dot in a folder name does not help, with either kind of slash. A bare
// ".json" counts as text, while ".gitignore" and the empty extension of "script." do not.
TEST_F(WorkbenchServiceTest, TextSources) {
  struct Case {
    std::string path;
    bool text;
  } cases[] = {
      {"main.go", true},     {"src/App.TSX", false},  {"docs/README.MD", true}, {"Makefile", false},
      {"a.b/file", false},   {"dir.md\\name", false}, {"notes.md.gz", false},   {".json", true},
      {".gitignore", false}, {"x/y/z.yaml", true},    {"build.ps1", true},      {"script.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTextSource(c.path), c.text) << c.path;
}

// Check programs are found only in absolute folders of the search path and
// pinned by the hash of the file found; the mail account shows without its
// password.
TEST_F(WorkbenchServiceTest, CapabilitiesPinFoundPrograms) {
  Project();
  const std::string bin = tmp_ / "bin";
  zek::testing::WriteFile(bin + "/node", "#!/bin/sh\nexit 0\n", 0755);
  const std::string work = tmp_ / "work";
  zek::testing::WriteFile(work + "/go", "#!/bin/sh\nexit 0\n", 0755);
  zek::testing::WriteFile(work + "/python", "#!/bin/sh\nexit 0\n", 0755);
  // Holds one absolute folder, then ".", an empty entry and the relative "work". The last three
  // could lead to the go and python scripts, depending on the current directory, and must be
  // ignored.
  env_.Set("PATH", bin + ":.::work");
  const auto cwd = std::filesystem::current_path();
  // From here "work" resolves to the folder with go and python; from inside that folder, further
  // down, "." and the empty entry do. Both lookups must find node alone.
  std::filesystem::current_path(tmp_.path());
  std::string got = Call("WorkbenchService.Capabilities", "[" + json::Write(task_) + "]");
  std::filesystem::current_path(work);
  std::string again = Call("WorkbenchService.Capabilities", "[" + json::Write(task_) + "]");
  // The current directory belongs to the whole process, so it is restored before the first
  // assertion. An ASSERT that returned early would otherwise leave later tests in the wrong
  // folder.
  std::filesystem::current_path(cwd);

  // The scripts share the same content, so the hash alone would not tell them apart; the program
  // path in the expected JSON does.
  const std::string sum = writegate::ContentHash("#!/bin/sh\nexit 0\n");
  const std::string node =
      R"({"node-test":{"program":")" + bin + R"(/node","args":["--test"],"timeoutSec":120,"sha256":")" + sum + R"("}})";
  auto caps = json::Decode<WorkbenchCapabilities>(got);
  ASSERT_TRUE(caps) << got;
  EXPECT_EQ(json::Write(caps->Checks), node);
  EXPECT_FALSE(caps->Mail.has_value());
  EXPECT_EQ(again, got);

  // Mail was absent above and appears once an account is configured under the data directory,
  // without reopening the core.
  mailnet::SMTPConfig smtp{.Host = "127.0.0.1", .Port = 2525, .TLS = "local", .From = "desk@example.com"};
  ASSERT_TRUE(mailnet::ConfigureSMTP(DataDir() + "/mailnet", smtp));
  caps = json::Decode<WorkbenchCapabilities>(Call("WorkbenchService.Capabilities", "[" + json::Write(task_) + "]"));
  ASSERT_TRUE(caps && caps->Mail);
  EXPECT_EQ(caps->Mail->From, "desk@example.com");
  EXPECT_EQ(caps->Mail->Password, "");
  EXPECT_THAT(Call("WorkbenchService.Capabilities", R"(["nope"])"), HasSubstr("ZEK_NOT_FOUND"));
}

// Calls PrepareWorkbenchScope directly instead of going through the call table, so errors are the
// bare codes without the "ZEK_INVALID_ARGUMENT: " prefix seen elsewhere.
TEST_F(WorkbenchServiceTest, ScopeOfAStart) {
  Project();
  const std::string bin = tmp_ / "bin";
  // With go as the one program on the path, "go-test" is a known check and "node-test" is not. The
  // table below relies on both.
  zek::testing::WriteFile(bin + "/go", "#!/bin/sh\nexit 0\n", 0755);
  env_.Set("PATH", bin);
  auto png =
      Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png);
  Source("shot.png", *png);
  // Only declared here. The table runs while no account is configured, which is what its
  // "recipients without account" case needs; the account is stored after the loop.
  mailnet::SMTPConfig smtp{.Host = "127.0.0.1", .Port = 2525, .TLS = "local", .From = "desk@example.com"};

  // Each case edits a plain coding start for the fixture's task, so it lists just the fields that
  // matter to it.
  struct Case {
    std::string name;
    std::function<void(WorkbenchStart&)> edit;
    std::string want;  // the error's text, or "" for a scope
  } cases[] = {
      {"defaults", [](WorkbenchStart&) {}, ""},
      {"check", [](WorkbenchStart& s) { s.CheckIDs = {"go-test"}; }, ""},
      {"check twice",
       [](WorkbenchStart& s) {
         s.CheckIDs = {"go-test", "go-test"};
       },
       "P2_INVALID"},
      {"check not found", [](WorkbenchStart& s) { s.CheckIDs = {"node-test"}; }, "P2_INVALID"},
      {"check outside coding",
       [](WorkbenchStart& s) {
         // The check itself is available, so the refusal comes from the scene: P2_SCOPE, not the
         // P2_INVALID of a check that was not found.
         s.Scene = "knowledge";
         s.CheckIDs = {"go-test"};
       },
       "P2_SCOPE"},
      {"media named like a check",
       [](WorkbenchStart& s) {
         // One name may not be both a check and a media path. The answer is P2_INVALID, not the
         // P2_RENDERER_REQUIRED that media gets in the sales scene below.
         s.CheckIDs = {"go-test"};
         s.MediaPaths = {"go-test"};
       },
       "P2_INVALID"},
      {"video without media", [](WorkbenchStart& s) { s.Scene = "video"; }, "P2_MEDIA_REQUIRED"},
      {"media outside video",
       [](WorkbenchStart& s) {
         s.Scene = "sales";
         s.MediaPaths = {"shot.png"};
       },
       "P2_RENDERER_REQUIRED"},
      {"recipients without account",
       [](WorkbenchStart& s) {
         s.Scene = "support";
         s.MailAccount = "desk@example.com";
         s.Recipients = {"ann@example.com"};
       },
       "P2_MAIL_CONFIG"},
      {"call limit 33", [](WorkbenchStart& s) { s.MaxCalls = 33; }, "P2_INVALID"},
  };
  auto prepare = [&](const std::function<void(WorkbenchStart&)>& edit) {
    WorkbenchStart s;
    s.TaskID = task_;
    s.Scene = "coding";
    edit(s);
    return PrepareWorkbenchScope(*core_, ctx_, root_, s);
  };
  for (const auto& c : cases) {
    auto scope = prepare(c.edit);
    EXPECT_EQ(scope ? "" : scope.error().Text(), c.want) << c.name;
  }
  auto plain = prepare([](WorkbenchStart&) {});
  ASSERT_TRUE(plain);
  // A start that names no call limit gets the default in its scope.
  EXPECT_EQ(plain->MaxCalls, kDefaultMaxCalls);

  ASSERT_TRUE(mailnet::ConfigureSMTP(DataDir() + "/mailnet", smtp));
  // The account differs from the configured sender only in its capital D. The comparison is exact,
  // so this is refused as if no such account existed.
  auto other_case = prepare([](WorkbenchStart& s) {
    s.Scene = "support";
    s.MailAccount = "Desk@example.com";
    s.Recipients = {"ann@example.com"};
  });
  EXPECT_EQ(other_case ? "" : other_case.error().Text(), "P2_MAIL_CONFIG");
  auto mail = prepare([](WorkbenchStart& s) {
    s.Scene = "support";
    s.MailAccount = "desk@example.com";
    s.Recipients = {"ann@example.com"};
  });
  ASSERT_TRUE(mail) << mail.error().Text();
  // The scope pins the mail settings by hash. The expected value is computed from the account as
  // read back from disk, not from the local struct.
  EXPECT_EQ(mail->MailConfigHash, mailnet::ConfigHash(mailnet::SMTPAccount(DataDir() + "/mailnet").Config));
  // An account without recipients is accepted but pins nothing: the hash stays empty because no
  // mail is to be sent.
  auto no_recipients = prepare([](WorkbenchStart& s) { s.MailAccount = "desk@example.com"; });
  ASSERT_TRUE(no_recipients);
  EXPECT_EQ(no_recipients->MailConfigHash, "");
}

// Every refusal of a start stores nothing.
TEST_F(WorkbenchServiceTest, StartRefusals) {
  Project();
  Serve({});
  Source("notes.md", "notes\n");
  Source("tool.bin", "x");
  // Names f0.md to f16.md, one set too long for a start. None of these files is created here.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("f" + std::to_string(i) + ".md");

  // The empty third argument is the request id. A start without one is refused, since repeats are
  // recognised by it.
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {}, "")), "error: ZEK_INVALID_ARGUMENT: P2_INVALID");
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", seventeen)), "error: ZEK_INVALID_ARGUMENT: P2_INVALID");
  // One unsupported file refuses the whole start, although notes.md alone would be a valid source.
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {"notes.md", "tool.bin"})),
            "error: ZEK_INVALID_ARGUMENT: P2_SOURCE_FORMAT");
  // The knowledge scene must cite something, so a start without sources is refused at once.
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("knowledge", {})), "error: ZEK_INVALID_ARGUMENT: P2_CITATION");
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("poetry", {})), "error: ZEK_INVALID_ARGUMENT: P2_INVALID");

  // Budget caps.
  auto t = store::GetTask(st(), ctx_, task_);
  t->BudgetCap = 1;
  ASSERT_TRUE(store::SaveTask(st(), ctx_, *t));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {})),
            "error: ZEK_INVALID_ARGUMENT: P2_BUDGET_UNSUPPORTED");
  // Each step undoes the change of the one before on the same copy of the task, so that the next
  // refusal has a single cause.
  t->BudgetCap = 0;
  // A task that is not stopped.
  t->State = "running";
  ASSERT_TRUE(store::SaveTask(st(), ctx_, *t));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {})), "error: ZEK_INVALID_ARGUMENT: P2_STATE");
  t->State = "stopped";
  ASSERT_TRUE(store::SaveTask(st(), ctx_, *t));
  // The visible task of a round's subtask.
  auto sub = NewSubtask(NewTask(project_));
  // Built by hand because it names a different task from the other starts here.
  WorkbenchStart visible;
  visible.TaskID = sub.VisibleTaskID;
  visible.Scene = "coding";
  visible.Goal = "g";
  visible.RequestID = "r";
  EXPECT_EQ(Call("WorkbenchService.Start", "[" + json::Write(visible) + "]"), "error: ZEK_INVALID_ARGUMENT: P2_STATE");
  // Egress: forbidden (audited), then a project that asks.
  ASSERT_TRUE(store::SetProjectEgress(st(), ctx_, project_, "forbidden"));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {})),
            "error: ZEK_INTERNAL: egress forbidden by project setting");
  EXPECT_THAT(Audit("egress.blocked"), ElementsAre(project_ + "|project egress=forbidden"));
  ASSERT_TRUE(store::SetProjectEgress(st(), ctx_, project_, "ask"));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {})),
            "error: ZEK_NEED_CONFIRM: egress needs confirmation");
  EXPECT_THAT(Call("WorkbenchService.Start", R"([{"taskId":"nope","scene":"coding","goal":"g","requestId":"r"}])"),
              HasSubstr("ZEK_NOT_FOUND"));
  // Checked once after the whole run of refusals: no workflow was stored and the vendor received
  // no request.
  EXPECT_FALSE(store::Workflow(st(), ctx_, task_));
  EXPECT_TRUE(vendor_->Requests().empty());

  // Without an "api" account, or with the demo engine, nothing starts.
  std::string sub_account = APIAccount("anthropic", "sub");
  // Egress is opened again so that it cannot be the reason for the refusals that follow.
  ASSERT_TRUE(store::SetProjectEgress(st(), ctx_, project_, "allowed"));
  ASSERT_TRUE(
      store::SetProjectMainEngine(st(), ctx_, project_, {"anthropic", "claude-sonnet-4-6", "std", sub_account}));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {})), "error: ZEK_INVALID_ARGUMENT: P2_API_REQUIRED");
  // The core is opened anew with the fake engine. The main engine then points at the "api"
  // account, so the refusal comes from the engine and not from the kind of account.
  Reopen();
  Start(kEngineFake);
  ASSERT_TRUE(store::SetProjectMainEngine(st(), ctx_, project_, {"deepseek", "dsv32", "std", account_}));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {})), "error: ZEK_INVALID_ARGUMENT: P2_API_REQUIRED");
  EXPECT_FALSE(store::Workflow(st(), ctx_, task_));
}

// A knowledge workflow from start to delivery against the vendor: the first
// answer breaks the contract, the second attempt (with the correction) is
// taken; masked values never reach the vendor but come back in the result.
TEST_F(WorkbenchServiceTest, KnowledgeFlowToDelivery) {
  Project();
  Source("notes.md", "Notes\npassword: hunter2hunter2\nContact alice@example.com for access.\n");
  // The hash covers the file as it is on disk, secrets included, although the vendor is shown
  // masked text. The citation in the answer must carry this hash.
  const std::string sum =
      writegate::ContentHash("Notes\npassword: hunter2hunter2\nContact alice@example.com for access.\n");
  const std::string outcome =
      R"({"summary":"Access notes","content":"Ask 〔邮箱1〕 for access.","reviewPoints":[],"changes":[],)"
      R"("scene":{"citations":[{"path":"notes.md","sha256":")" +
      sum + R"(","from":2,"to":3,"quote":"password: 〔密钥1〕\nContact 〔邮箱1〕"}]}})";
  // The reply to the understanding call is plain prose instead of a brief, which triggers the
  // second attempt; that one carries the correction and gets a valid brief.
  Serve({{std::string(kCorrectionCall), std::string(kBrief), 0},
         {std::string(kUnderstandingCall), "Sure! Here is the brief.", 0},
         {std::string(kWorkingCall), outcome, 0}});

  std::string started = Call("WorkbenchService.Start", StartArgs("knowledge", {"notes.md"}));
  ASSERT_THAT(started, HasSubstr(R"("state":"understanding")"));
  auto s = Idle();
  ASSERT_EQ(s.State, wf::kAwaitingAuthorization) << s.Error;
  auto requests = vendor_->Requests();
  // One phase took two requests: the rejected attempt and the corrected one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(Sent(requests[1]).ends_with("Do not add operations.\n")) << Sent(requests[1]);

  std::string authorized = Call("WorkbenchService.Command", Cmd("authorize", "c1"));
  ASSERT_THAT(authorized, HasSubstr(R"("state":"working")"));
  s = Idle();
  ASSERT_EQ(s.State, wf::kReview) << s.Error;
  EXPECT_EQ(s.Dispatch, wf::kDeliver);
  // Each entry is revision, event kind and resulting state. The rejected first attempt leaves no
  // entry, so the understanding phase adds a single revision, 2.
  EXPECT_THAT(History(), ElementsAre("1 start understanding", "2 model_result awaiting_authorization",
                                     "3 authorize working", "4 model_result delivering", "5 delivery_receipt review"));
  // The result published, its citations laid out for people.
  std::vector<std::string> names;
  for (const auto& f : s.Artifacts[0].Fulfillment.Files) names.push_back(f.Name);
  EXPECT_THAT(names, ElementsAre("result.md", "result.html", "sources.json"));
  // Artifacts live under the hash of the task id, then a folder per version; the first result is
  // v1.
  const std::string folder = DataDir() + "/phase2-artifacts/" + Sha256Hex(task_) + "/v1";
  EXPECT_TRUE(zek::testing::ReadFile(folder + "/sources.json").starts_with("[\n  {\n    \"path\": \"notes.md\",\n"));
  ASSERT_EQ(s.Artifacts.size(), 1u);
  const auto& quote = s.Artifacts[0].Outcome.Scene.Citations.at(0).Quote;
  // The masks are replaced by the real values in both the quote and the content, so people read
  // the original text.
  EXPECT_EQ(quote, "password: hunter2hunter2\nContact alice@example.com");
  EXPECT_EQ(s.Artifacts[0].Outcome.Content, "Ask alice@example.com for access.");

  // The vendor's log shows what left the machine: the mask is there, the password and the address
  // are not.
  const std::string log = zek::testing::ReadFile(tmp_ / "vendor.log");
  EXPECT_THAT(log, HasSubstr("〔密钥1〕"));
  EXPECT_THAT(log, Not(HasSubstr("hunter2hunter2")));
  EXPECT_THAT(log, Not(HasSubstr("alice@example.com")));

  auto actions = store::WorkflowActions(st(), ctx_, task_);
  ASSERT_TRUE(actions);
  std::vector<std::string> ids;
  for (const auto& a : *actions) ids.push_back(a.ID + " " + a.State);
  // Action ids join the revision the call was made at and the attempt. Revision 1 had attempts 0
  // and 1, and revision 3, after the authorization, needed one. The rejected answer still reads
  // "succeeded", because the call itself went through.
  EXPECT_THAT(ids, ElementsAre("model-1-0 succeeded", "model-1-1 succeeded", "model-3-0 succeeded"));
  auto ledger = store::ListLedgerByTask(st(), ctx_, task_);
  ASSERT_TRUE(ledger);
  // One ledger row per call, so the attempt with the unusable answer is accounted for too.
  ASSERT_EQ(ledger->size(), 3u);
  EXPECT_EQ((*ledger)[0].Tier, "local_est");
  EXPECT_EQ((*ledger)[0].Channel, "api");
  EXPECT_GT((*ledger)[0].TokensIn, 0);
  EXPECT_EQ(Emitted(kEventWorkbenchChanged).size(), 4u);  // two results, one command, one delivery
  EXPECT_THAT(Audit("egress.redacted"), Not(::testing::IsEmpty()));
}

// A repeated start returns the stored workflow; another one on the same
// task conflicts.
TEST_F(WorkbenchServiceTest, StartIsIdempotentByRequest) {
  Project();
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}});
  std::string first = Call("WorkbenchService.Start", StartArgs("coding", {}));
  ASSERT_THAT(first, HasSubstr(R"("revision":1)"));
  Idle();
  auto stored = Stored();
  EXPECT_EQ(stored.Protocol, 2);
  EXPECT_EQ(stored.WorkMode, "M0");
  EXPECT_EQ(stored.Scope.MaxCalls, 16);
  std::string again = Call("WorkbenchService.Start", StartArgs("coding", {}));
  // The repeat answers with the workflow as it stands now, after the model result, and not with
  // the first reply at revision 1.
  EXPECT_EQ(again, json::Write(stored));
  EXPECT_EQ(Call("WorkbenchService.Start", StartArgs("coding", {}, "r2")), "error: ZEK_INVALID_ARGUMENT: P2_CONFLICT");

  // A repeated command answers with the workflow as stored and tells the
  // page again; its request id with other content conflicts.
  const std::string authorize = Cmd("authorize", "c1");
  // The command is kept as one string so that the repeat below is the same request byte for byte.
  ASSERT_THAT(Call("WorkbenchService.Command", authorize), HasSubstr(R"("state":"working")"));
  Idle();
  const size_t told = Emitted(kEventWorkbenchChanged).size();
  EXPECT_EQ(Call("WorkbenchService.Command", authorize), json::Write(Stored()));
  EXPECT_EQ(Emitted(kEventWorkbenchChanged).size(), told + 1);
  EXPECT_EQ(Call("WorkbenchService.Command", Cmd("cancel", "c1")), "error: ZEK_INVALID_ARGUMENT: P2_CONFLICT");
}

TEST_F(WorkbenchServiceTest, CallLimitSendsNoRequest) {
  Project();
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}});
  // The limit of one call is used up by the understanding call. ASSERT_NO_FATAL_FAILURE is needed
  // because a fatal assertion inside the helper returns from the helper only, not from this test.
  ASSERT_NO_FATAL_FAILURE(StartAuthorized(1));
  auto s = Idle();
  EXPECT_EQ(s.State, wf::kFailed);
  // The failed workflow remembers the phase it stopped in. The working call was refused before
  // sending, so the vendor still counts one request.
  EXPECT_EQ(s.ResumeState, wf::kWorking);
  EXPECT_EQ(s.Error, "P2_CALL_LIMIT");
  EXPECT_EQ(vendor_->Requests().size(), 1u);
}

// "pause" while the model is answering cancels the call; the late answer
// changes nothing.
TEST_F(WorkbenchServiceTest, PauseDropsASlowAnswer) {
  Project();
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}, {std::string(kWorkingCall), "{}", 60000}});
  ASSERT_NO_FATAL_FAILURE(StartAuthorized());
  // Waits until the second request has reached the vendor, so the pause meets a call in flight and
  // not one that has yet to start.
  ASSERT_TRUE(vendor_->WaitRequests(ctx_, 2));
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("pause", "c2")), HasSubstr(R"("state":"paused")"));
  auto s = Idle();
  EXPECT_EQ(s.State, wf::kPaused);
  EXPECT_EQ(s.ResumeState, wf::kWorking);
  // Start, model result, authorize and pause make revisions 1 to 4. Had the late answer been
  // taken, there would be a fifth.
  EXPECT_EQ(s.Revision, 4);
  EXPECT_THAT(History().back(), "4 pause paused");
  auto actions = store::WorkflowActions(st(), ctx_, task_);
  ASSERT_TRUE(actions);
  // The workflow is merely paused, but the interrupted call is closed as failed and does not stay
  // open.
  EXPECT_EQ(actions->back().State, "failed");
  EXPECT_EQ(Call("WorkbenchService.Reconcile", "[" + json::Write(task_) + "]"),
            "error: ZEK_INVALID_ARGUMENT: P2_STATE");
}

// Who may see and drive a workflow: the person known when it started.
TEST_F(WorkbenchServiceTest, OwnerChecks) {
  Project();
  const std::string theirs = NewTask(project_);
  // Stores a workflow owned by someone other than the person this core knows, which is nobody.
  StartWorkflow(theirs, "person-a");
  const std::string id = json::Write(theirs);
  for (const std::string& call : std::vector<std::string>{
           "WorkbenchService.Get [" + id + "]", "WorkbenchService.Events [" + id + ",0]",
           "WorkbenchService.Draft [" + id + "]", "WorkbenchService.Capabilities [" + id + "]",
           "WorkbenchService.Reconcile [" + id + "]",
           R"(WorkbenchService.Command [{"taskId":)" + id + R"(,"revision":1,"requestId":"x","kind":"cancel"}])"}) {
    // Each entry is a method and its JSON arguments, split at the first space.
    auto space = call.find(' ');
    EXPECT_EQ(Call(call.substr(0, space), call.substr(space + 1)), "error: P2_OWNER") << call;
  }

  // A job whose workflow changed hands stores the refusal.
  auto snap =
      store::MutateWorkflow(st(), ctx_, theirs, 1, "to-understanding", "test", "fp", [](wf::Snapshot& w) -> Status {
        // Puts the workflow into a state with model work to do, so that the job run below has a
        // reason to act and must stop at the owner check.
        w.State = std::string(wf::kUnderstanding);
        return Ok();
      });
  ASSERT_TRUE(snap);
  RunWorkbench(*core_, ctx_, *snap);
  auto s = store::Workflow(st(), ctx_, theirs);
  EXPECT_EQ(s->State, wf::kFailed);
  EXPECT_EQ(s->ResumeState, wf::kUnderstanding);
  EXPECT_EQ(s->Error, "P2_OWNER");
  // Asks for events after revision 2. The workflow began at 1 and the mutation above made 2, so
  // the first event returned is the refusal itself.
  auto events = store::WorkflowEvents(st(), ctx_, theirs, 2);
  EXPECT_EQ(events->at(0).Kind, "owner_changed");

  // A workflow started while nobody was known is closed once someone is.
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}});
  ASSERT_THAT(Call("WorkbenchService.Start", StartArgs("coding", {})), HasSubstr(R"("owner":"")"));
  Idle();
  // An empty owner is no wildcard: once the core knows a person, the workflow started by nobody is
  // refused to them as well.
  ReopenKnowing("person-b");
  AttachAPI();
  EXPECT_EQ(Call("WorkbenchService.Get", "[" + json::Write(task_) + "]"), "error: P2_OWNER");
}

TEST_F(WorkbenchServiceTest, ClosingRefusesStartsAndCommands) {
  Project();
  Serve({});
  // The table is moved out of the fixture so that the calls below can go to it directly after the
  // core has closed.
  auto table = std::move(table_);
  ASSERT_TRUE(core_->Close());
  EXPECT_EQ(ErrOf(table->Call(ctx_, "WorkbenchService", "Start", StartArgs("coding", {}))).Text(),
            "ZEK_BUSY: P2_CLOSED");
  // No task "t" exists, yet the answer is P2_CLOSED: closing is checked before the task is looked
  // up.
  EXPECT_EQ(ErrOf(table->Call(ctx_, "WorkbenchService", "Command",
                              R"([{"taskId":"t","revision":1,"requestId":"x","kind":"pause"}])"))
                .Text(),
            "ZEK_BUSY: P2_CLOSED");
}

// Changes are applied only while the write policy allows them; a refusal
// leaves the result in review.
TEST_F(WorkbenchServiceTest, ApplyChecksTheWritePolicyFirst) {
  Project();
  Serve({});
  Source("a.txt", "one\n");
  const wf::Snapshot stored = ReviewedChange("a.txt", "one\n", "two\n");
  ASSERT_EQ(stored.State, wf::kReview);
  EXPECT_EQ(Call("WorkbenchService.Command", Cmd("apply", "a1")), "error: ZEK_INVALID_ARGUMENT: P2_WRITE_POLICY");
  // Moving the project to M1 after the start lifts the policy refusal, but this workflow's own
  // scope still does not cover applying, hence P2_SCOPE.
  ASSERT_TRUE(store::SetProjectWorkMode(st(), ctx_, project_, "M1", "fast", 2, 0, 0));
  EXPECT_EQ(Call("WorkbenchService.Command", Cmd("apply", "a2")), "error: ZEK_INVALID_ARGUMENT: P2_SCOPE");
  EXPECT_EQ(Stored().State, wf::kReview);
  // The unchanged revision shows that neither refused apply was recorded; the workflow can still
  // be cancelled.
  EXPECT_EQ(Stored().Revision, stored.Revision);
  EXPECT_THAT(Call("WorkbenchService.Command", Cmd("cancel", "a3")), HasSubstr(R"("state":"cancelled")"));
}

TEST_F(WorkbenchServiceTest, M1StartAuthorisesTheAPIModels) {
  Project("M1");
  // A second account of the "sub" kind is present, to show that the scope's models leave it out.
  APIAccount("anthropic", "sub");
  Serve({{std::string(kUnderstandingCall), std::string(kBrief), 0}});
  ASSERT_THAT(Call("WorkbenchService.Start", StartArgs("coding", {})), HasSubstr("understanding"));
  auto s = Idle();
  EXPECT_EQ(s.WorkMode, "M1");
  // The loop below would pass on an empty list, so the list is first required to hold something.
  ASSERT_FALSE(s.Scope.Models.empty());
  for (const auto& b : s.Scope.Models) {
    EXPECT_EQ(b.AccountID, account_);
    EXPECT_EQ(b.Speed, "std");
  }
  EXPECT_EQ(s.State, wf::kAwaitingAuthorization) << s.Error;
}

}  // namespace
}  // namespace zek::app
