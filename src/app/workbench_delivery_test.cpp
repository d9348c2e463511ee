#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "app/workbench_fixture_test.h"
#include "artifact/artifact.h"
#include "base/cleanup.h"
#include "base/codec.h"
#include "mailnet/smtp.h"
#include "mailnet/smtpd_test.h"
#include "media/media.h"
#include "net/testca.h"
#include "platform/process.h"
#include "store/workflows.h"
#include "testing/child.h"
#include "workflow/scenes.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"

namespace zek::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace wf = workflow;
using testutil::Plain;

class WorkbenchDeliveryTest : public testutil::DeliveryTest {
 protected:
  std::string Folder(int64_t version) {
    return DataDir() + "/phase2-artifacts/" + Sha256Hex(task_) + "/v" + std::to_string(version);
  }
};

// A program the test stops while it runs: it tells its process id through
// a FIFO, then (the first time only) waits on a second FIFO that no one
// opens, where it is killed; later runs go on at once with `then`.
class Holding {
 public:
  Holding(const std::string& dir, const std::string& then) : path(dir + "/held") {
    std::filesystem::create_directories(dir);
    const std::string started = dir + "/started", hold = dir + "/hold";
    EXPECT_EQ(::mkfifo(started.c_str(), 0600), 0);
    EXPECT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    fd_ = ::open(started.c_str(), O_RDWR | O_CLOEXEC);  // so that the program never blocks telling
    script = "#!/bin/sh\necho $$ > '" + started + "'\nif [ ! -e '" + dir + "/once' ]; then : > '" + dir +
             "/once'; read go < '" + hold + "'; fi\n" + then + "\n";
    zek::testing::WriteFile(path, script, 0700);
  }
  ~Holding() { ::close(fd_); }
  // The process id of the next run once it started; 0 when none did
  // within a minute.
  int Started() {
    std::string line;
    char c;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 60000) == 1 && ::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line.empty() ? 0 : std::stoi(line);
  }
  const std::string path;
  std::string script;

 private:
  int fd_ = -1;
};

// The outcome of a support workflow: a reply mail to Ann.
wf::Outcome ReplyToAnn() {
  wf::Outcome o = Plain("Dear Ann, here is the fix.");
  o.Scene.Mail = wf::MailDraft{{"ann@example.com"}, "Your ticket", "Dear Ann,\nhere is the fix.\n"};
  return o;
}

// The mail scope of that reply: the desk's account as mail_dir configures
// it when the workflow is stored, Ann the one recipient.
std::function<void(wf::Snapshot&)> MailScope(std::string mail_dir) {
  return [mail_dir = std::move(mail_dir)](wf::Snapshot& w) {
    w.Scope.MailAccount = "desk@example.com";
    w.Scope.Recipients = {"ann@example.com"};
    w.Scope.MailConfigHash = mailnet::ConfigHash(mailnet::SMTPAccount(mail_dir).Config);
  };
}

// Publishing: the files of the table in order, the result returned to
// review; a second publication of the same version changes nothing.
TEST_F(WorkbenchDeliveryTest, PublishesTheArtifactFiles) {
  Project();
  Serve({});
  auto s = Delivering("coding", Plain(), "deliver");
  DeliverWorkbench(*core_, ctx_, s);
  auto done = Stored();
  EXPECT_EQ(done.State, wf::kReview);
  EXPECT_EQ(done.Error, "");
  EXPECT_THAT(FileNames(done), ElementsAre("result.md", "result.html"));
  EXPECT_EQ(zek::testing::ReadFile(Folder(1) + "/result.md"), "abc");
  EXPECT_THAT(zek::testing::ReadFile(Folder(1) + "/result.html"), HasSubstr("<h1>&lt;b&gt;Done&lt;/b&gt;</h1>"));
  EXPECT_EQ(History().back(), "2 delivery_receipt review");

  // "lookup" records the unknown mail and changes nothing else.
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("lookup", "l1")), HasSubstr("error"));  // no mail draft
}

// A job stopped before its delivery acts: its cancellation is an
// interruption, its deadline a time-out.
TEST_F(WorkbenchDeliveryTest, StoppedJobs) {
  Project();
  Serve({});
  auto [cancelled, cancel] = WithCancel(Ctx::Background());
  cancel();
  auto [expired, unused] = WithTimeout(Ctx::Background(), Duration::zero());
  struct Case {
    const Ctx& ctx;
    std::string error;
  } cases[] = {{cancelled, "P2_DELIVERY_INTERRUPTED"}, {expired, "P2_EXECUTION_FAILED:timeout"}};
  for (const auto& c : cases) {
    task_ = NewTask(project_);
    DeliverWorkbench(*core_, c.ctx, Delivering("coding", Plain(), "deliver"));
    auto s = Stored();
    EXPECT_EQ(s.State, wf::kReview);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_THAT(FileNames(s), ::testing::IsEmpty());
  }
}

// The pieces and copies of a stored file: the owner and version checks, the
// hash kept per file identity, an export never overwriting a file.
TEST_F(WorkbenchDeliveryTest, ExportAndChunks) {
  Project();
  Serve({});
  DeliverWorkbench(*core_, ctx_, Delivering("coding", Plain(), "deliver"));
  const std::string task = json::Write(task_);
  auto chunk = [&](int64_t version, std::string name, int64_t offset) {
    return Call("WorkbenchService.ArtifactChunk", "[" + task + "," + std::to_string(version) + "," + json::Write(name) +
                                                      "," + std::to_string(offset) + "]");
  };
  struct Case {
    int64_t version;
    std::string name;
    int64_t offset;
    std::string want;
  } cases[] = {
      {1, "result.md", 0, "\"YWJj\""},
      {1, "result.md", 3, "\"\""},
      {1, "result.md", 4, "error: ZEK_INVALID_ARGUMENT: P2_INVALID"},
      {1, "result.md", -1, "error: ZEK_INVALID_ARGUMENT: P2_INVALID"},
      {2, "result.md", 0, "error: ZEK_INVALID_ARGUMENT: P2_INVALID"},
      {1, "nope.md", 0, "error: ZEK_NOT_FOUND: store: not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk(c.version, c.name, c.offset), c.want) << c.name << " " << c.offset;

  const std::string args = "[" + task + ",1,\"result.md\"]";
  EXPECT_EQ(Call("WorkbenchService.ExportArtifact", args), "false");  // no save dialog
  std::string answer;
  ShellHooks hooks;
  hooks.PickSave = [&](const std::string&) -> Result<std::string> { return answer; };
  core_->SetShell(hooks);
  answer = "";
  EXPECT_EQ(Call("WorkbenchService.ExportArtifact", args), "true");  // cancelled
  answer = tmp_ / "out.md";
  EXPECT_EQ(Call("WorkbenchService.ExportArtifact", args), "true");
  EXPECT_EQ(zek::testing::ReadFile(answer), "abc");
  EXPECT_EQ(zek::testing::ModeOf(answer), 0600u);
  zek::testing::WriteFile(answer, "mine");
  EXPECT_EQ(Call("WorkbenchService.ExportArtifact", args), "error: ZEK_INVALID_ARGUMENT: P2_EXPORT_EXISTS");
  EXPECT_EQ(zek::testing::ReadFile(answer), "mine");

  // A stored file edited after it was verified is refused again.
  const std::string stored = Folder(1) + "/result.md";
  ::chmod(stored.c_str(), 0600);
  zek::testing::WriteFile(stored, "abd");
  EXPECT_EQ(chunk(1, "result.md", 0), "error: ZEK_INVALID_ARGUMENT: P2_ARTIFACT_HASH");
  answer = tmp_ / "out2.md";
  EXPECT_EQ(Call("WorkbenchService.ExportArtifact", args), "error: ZEK_INVALID_ARGUMENT: P2_ARTIFACT_HASH");
  EXPECT_FALSE(std::filesystem::exists(answer));
}

// A sending whose outcome is unknown is confirmed by hand with evidence.
TEST_F(WorkbenchDeliveryTest, ManualMailReceipt) {
  Project();
  Serve({});
  const std::string mid = WorkbenchMessageID(task_, 1);
  auto stored = store::MutateWorkflow(st(), ctx_, task_, 0, "seed", "start", "seed", [&](wf::Snapshot& w) -> Status {
    w.TaskID = task_;
    w.Scene = "support";
    w.State = std::string(wf::kReview);
    wf::Artifact a;
    a.Version = 1;
    a.Fulfillment.MessageID = mid;
    a.Fulfillment.Error = "P2_MAIL_UNKNOWN";
    w.Artifacts = {a};
    w.Error = "P2_MAIL_UNKNOWN";
    return Ok();
  });
  ASSERT_TRUE(stored);
  auto confirm = [&](std::string request, std::string message_id, std::string evidence) {
    return Call("WorkbenchService.ConfirmMailReceipt", "[" + json::Write(task_) + ",1," + json::Write(request) + "," +
                                                           json::Write(message_id) + "," + json::Write(evidence) + "]");
  };
  EXPECT_EQ(confirm("m1", mid, "123456789"), "error: ZEK_INVALID_ARGUMENT: P2_INVALID");
  EXPECT_EQ(confirm("m2", "other@x", "1234567890"), "error: ZEK_INVALID_ARGUMENT: P2_STATE");
  std::string done = confirm("m3", mid, "1234567890");
  ASSERT_THAT(done, HasSubstr(R"("sent":true)"));
  auto s = Stored();
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Artifacts[0].Fulfillment.ReceiptEvidence, "1234567890");
  EXPECT_EQ(s.Artifacts[0].Fulfillment.Error, "");
  EXPECT_EQ(History().back(), "2 manual_mail_receipt review");
}

// A coding workflow from the vendor's result to applied, checked and
// published files: the change is written as one journaled batch, the
// pinned node test runs on the result, the artifact files are stored.
TEST_F(WorkbenchDeliveryTest, CodingChangeAppliedCheckedPublished) {
  Project();
  const std::string before =
      "const test = require('node:test');\nconst assert = require('node:assert');\n"
      "test('sum', () => assert.strictEqual(1 + 1, 2));\n";
  const std::string after = before + "test('more', () => assert.ok(true));\n";
  Source("test.js", before);
  zek::testing::WriteFile(
      DataDir() + "/m1-write-policy.json",
      R"({"projects":{)" + json::Write(project_) + R"(:{"root":)" + json::Write(root_) + R"(,"paths":["test.js"]}}})");
  wf::Outcome o = Plain("# Added a test");
  o.Changes = {{"test.js", writegate::ContentHash(before), after}};
  Serve({{std::string(testutil::kUnderstandingCall), std::string(testutil::kBrief), 0},
         {std::string(testutil::kWorkingCall), json::Write(o), 0}});
  WorkbenchStart start;
  start.TaskID = task_;
  start.Scene = "coding";
  start.Goal = "Add a test";
  start.Paths = {"test.js"};
  start.CheckIDs = {"node-test"};
  start.RequestID = "r1";
  ASSERT_THAT(Call("WorkbenchService.Start", "[" + json::Write(start) + "]"), HasSubstr("understanding"));
  ASSERT_EQ(Idle().State, wf::kAwaitingAuthorization);
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("authorize", "c1", true)), HasSubstr("working"));
  auto s = Idle();
  ASSERT_EQ(s.State, wf::kReview) << s.Error;
  EXPECT_EQ(zek::testing::ReadFile(root_ + "/test.js"), before);  // a proposal until applied

  // A file edited outside is never overwritten; once it is restored the
  // same batch completes.
  Source("test.js", before + "// mine\n");
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("apply", "a1")), HasSubstr("applying"));
  s = Idle();
  EXPECT_EQ(s.State, wf::kApplying);
  EXPECT_EQ(s.Error, "P2_WRITE_CONFLICT");
  EXPECT_EQ(zek::testing::ReadFile(root_ + "/test.js"), before + "// mine\n");
  Source("test.js", before);
  ASSERT_THAT(Call("WorkbenchService.Reconcile", "[" + json::Write(task_) + "]"), HasSubstr("applying"));
  s = Idle();
  ASSERT_EQ(s.State, wf::kReview) << s.Error;
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(zek::testing::ReadFile(root_ + "/test.js"), after);
  ASSERT_TRUE(s.Artifacts.back().Applied);
  auto journal = json::Parse(zek::testing::ReadFile(WorkbenchJournal(*core_, task_, "a1")));
  ASSERT_TRUE(journal && journal->IsObject());
  EXPECT_EQ(journal->Get("state")->AsString(), "committed");

  auto actions = CallAs<json::List<store::WorkflowAction>>("WorkbenchService.Actions", "[" + json::Write(task_) + "]");
  std::vector<std::string> ids;
  for (const auto& a : actions) {
    ids.push_back(a.ID + " " + a.State);
    if (a.ID == "check-v1-0") {
      EXPECT_THAT(a.Receipt, HasSubstr(R"("exitCode":0)"));
    }
  }
  EXPECT_THAT(ids, ElementsAre("model-1-0 succeeded", "model-3-0 succeeded", "check-v1-0 succeeded"));
  const auto& checks = s.Artifacts.back().Fulfillment.Checks;
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].Success) << checks[0].Output;
  EXPECT_EQ(checks[0].InputHash, wf::ResultHash(s.CurrentSources()));
  EXPECT_TRUE(std::filesystem::exists(Folder(1) + "/result.md"));
  EXPECT_TRUE(std::filesystem::exists(Folder(1) + "/result.html"));
  EXPECT_THAT(History(),
              ElementsAre("1 start understanding", "2 model_result awaiting_authorization", "3 authorize working",
                          "4 model_result delivering", "5 delivery_receipt review", "6 apply applying",
                          "7 file_receipt applying", "8 file_receipt delivering", "9 delivery_receipt review"));
}

// A data directory given relative to the program's folder (as -data-dir,
// ZEK_DATA_DIR or the default without a home give it) is made absolute
// when the core opens: applying and publishing work.
TEST_F(WorkbenchDeliveryTest, RelativeDataDirectory) {
  ASSERT_TRUE(core_->Close());
  table_.reset();
  core_.reset();
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::current_path(tmp_.path());
  Cleanup back([&] { std::filesystem::current_path(started); });
  auto opened = OpenCore("data");
  ASSERT_TRUE(opened) << opened.error().Text();
  core_ = *opened;
  EXPECT_EQ(core_->DataDir(), DataDir());

  Project();
  Serve({});
  Reviewing("const a = 1;\n", "const a = 2;\n");
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("apply", "a1")), HasSubstr("applying"));
  auto s = Idle();
  EXPECT_EQ(s.State, wf::kReview);
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.Artifacts.back().Applied);
  EXPECT_EQ(zek::testing::ReadFile(root_ + "/test.js"), "const a = 2;\n");
  EXPECT_THAT(FileNames(s), ElementsAre("result.md", "result.html"));
  EXPECT_TRUE(std::filesystem::exists(Folder(1) + "/result.md"));
}

// The reply mail of a support workflow: published as "reply.eml", sent
// once over SMTP with the same bytes, refused before any connection when
// the account changed since the authorisation, never sent a second time
// after a failed sending.
TEST_F(WorkbenchDeliveryTest, ReplyMailSentOnce) {
  Project();
  Serve({});
  mailnet::testutil::AioSMTPD smtpd("plain", {});
  const int port = smtpd.Port();
  ASSERT_NE(port, 0) << smtpd.Stderr();
  const std::string mail_dir = DataDir() + "/mailnet";
  mailnet::SMTPConfig smtp{.Host = "127.0.0.1", .Port = port, .TLS = "local", .From = "desk@example.com"};
  ASSERT_TRUE(mailnet::ConfigureSMTP(mail_dir, smtp));
  const wf::Outcome o = ReplyToAnn();
  const auto scope = MailScope(mail_dir);
  DeliverWorkbench(*core_, ctx_, Delivering("support", o, "deliver", scope));
  auto s = Stored();
  ASSERT_EQ(s.State, wf::kReview) << s.Error;
  EXPECT_THAT(FileNames(s), ElementsAre("result.md", "result.html", "reply.txt", "reply.eml"));

  // Another port since the authorisation: refused before connecting.
  smtp.Port = port + 1;
  ASSERT_TRUE(mailnet::ConfigureSMTP(mail_dir, smtp));
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("send", "s1")), HasSubstr("delivering"));
  s = Idle();
  EXPECT_EQ(s.Error, "P2_MAIL_CONFIG");
  smtp.Port = port;
  ASSERT_TRUE(mailnet::ConfigureSMTP(mail_dir, smtp));
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("send", "s2")), HasSubstr("delivering"));
  s = Idle();
  ASSERT_EQ(s.Error, "") << s.Error;
  const auto& f = s.Artifacts.back().Fulfillment;
  EXPECT_TRUE(f.Sent);
  EXPECT_EQ(f.MessageID, WorkbenchMessageID(task_, 1));
  auto received = smtpd.Messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Data, zek::testing::ReadFile(Folder(1) + "/reply.eml"));

  // A sending that failed is never tried again.
  task_ = NewTask(project_);
  smtp.Port = 1;  // nothing listens there
  ASSERT_TRUE(mailnet::ConfigureSMTP(mail_dir, smtp));
  DeliverWorkbench(*core_, ctx_, Delivering("support", o, "send", scope));
  s = Stored();
  EXPECT_EQ(s.Error, "P2_MAIL_CONNECT");
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("send", "s3")), HasSubstr("delivering"));
  s = Idle();
  EXPECT_EQ(s.Error, "P2_MAIL_UNKNOWN");
  auto actions = store::WorkflowActions(st(), ctx_, task_);
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ((*actions)[0].State, "failed");
}

// The reply mail over STARTTLS on a test root, as aiosmtpd answers it:
// accepted (with a password changed since the authorisation), refused at
// RCPT, or cut after the data. A sending once begun is never repeated.
TEST_F(WorkbenchDeliveryTest, ReplyMailOverSTARTTLS) {
  Project();
  Serve({});
  auto ca = net::TestCA::New();
  ASSERT_TRUE(ca) << ca.error().Text();
  auto leaf = (*ca)->Issue({.ip_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(leaf) << leaf.error().Text();
  zek::testing::WriteFile(tmp_ / "ca.pem", (*ca)->cert_pem());
  zek::testing::WriteFile(tmp_ / "cert.pem", leaf->cert_pem);
  zek::testing::WriteFile(tmp_ / "key.pem", leaf->key_pem);
  const std::string mail_dir = DataDir() + "/mailnet";
  const wf::Outcome o = ReplyToAnn();
  const auto scope = MailScope(mail_dir);
  struct Case {
    std::string name;
    std::vector<std::string> server;
    std::string error, action;
    size_t received;
  } cases[] = {
      {"accepted", {}, "", "succeeded", 1},
      {"refused at RCPT", {"--reject-rcpt", "ann@example.com"}, "P2_MAIL_REJECTED", "failed", 0},
      {"cut after the data", {"--drop-after-data"}, "P2_MAIL_UNKNOWN", "unknown", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--cert", tmp_ / "cert.pem", "--key",      tmp_ / "key.pem", "--user",
                                     "desk",   "--password",      "second pass"};
    args.insert(args.end(), c.server.begin(), c.server.end());
    mailnet::testutil::AioSMTPD smtpd("starttls", args);
    ASSERT_NE(smtpd.Port(), 0) << smtpd.Stderr();
    mailnet::SMTPConfig smtp{.Host = "127.0.0.1",
                             .Port = smtpd.Port(),
                             .TLS = "starttls",
                             .From = "desk@example.com",
                             .User = "desk",
                             .Password = "first pass",
                             .CAFile = tmp_ / "ca.pem"};
    ASSERT_EQ(Call("WorkbenchService.ConfigureMail", "[" + json::Write(smtp) + "]"), "null");
    task_ = NewTask(project_);
    DeliverWorkbench(*core_, ctx_, Delivering("support", o, "deliver", scope));  // publishes reply.eml
    smtp.Password = "second pass";
    ASSERT_EQ(Call("WorkbenchService.ConfigureMail", "[" + json::Write(smtp) + "]"), "null");

    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("send", "s1")), HasSubstr("delivering"));
    auto s = Idle();
    EXPECT_EQ(s.State, wf::kReview);
    EXPECT_EQ(s.Error, c.error);
    const auto& f = s.Artifacts.back().Fulfillment;
    EXPECT_EQ(f.Sent, c.error.empty());
    EXPECT_EQ(f.MessageID, WorkbenchMessageID(task_, 1));
    auto actions = store::WorkflowActions(st(), ctx_, task_);
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->size(), 1u);
    EXPECT_EQ((*actions)[0].State, c.action);
    auto received = [&] { return smtpd.Messages().size(); };
    ASSERT_EQ(received(), c.received);
    if (c.received == 1) {
      EXPECT_EQ(smtpd.Messages()[0].Data, zek::testing::ReadFile(Folder(1) + "/reply.eml"));
    }
    if (f.Sent) continue;

    // Sending again sends nothing.
    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("send", "s2")), HasSubstr("delivering"));
    s = Idle();
    EXPECT_EQ(s.Error, "P2_MAIL_UNKNOWN");
    EXPECT_FALSE(s.Artifacts.back().Fulfillment.Sent);
    EXPECT_EQ(received(), c.received);
    EXPECT_EQ(store::WorkflowActions(st(), ctx_, task_)->size(), 1u);

    // Publishing again does not hide it.
    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("deliver", "d1")), HasSubstr("delivering"));
    s = Idle();
    EXPECT_EQ(s.Error, "P2_MAIL_UNKNOWN");
    EXPECT_THAT(FileNames(s), ElementsAre("result.md", "result.html", "reply.txt", "reply.eml"));
  }
}

// Pinned checks: a run's output is stored masked; a program replaced since
// the authorisation does not run (exit code -1) and the files are published
// all the same; a finished check is replayed, never run again.
TEST_F(WorkbenchDeliveryTest, PinnedChecks) {
  Project();
  Serve({});
  const std::string bin = tmp_ / "bin";
  const std::string script = "#!/bin/sh\necho 'ok 1 - password: hunter2hunter2'\n";
  zek::testing::WriteFile(bin + "/node", script, 0755);
  zek::testing::WriteFile(bin + "/python", script, 0755);
  wf::Check node{bin + "/node", {"--test"}, 120, writegate::ContentHash(script)};
  wf::Check python{bin + "/python", {"-m", "compileall", "-q", "."}, 120, writegate::ContentHash(script)};
  auto scope = [&](wf::Snapshot& w) { w.Scope.Checks = {node, python}; };
  zek::testing::WriteFile(bin + "/python", "#!/bin/sh\nexit 0\n", 0755);  // replaced after the authorisation
  auto s = Delivering("coding", Plain(), "check", scope);
  DeliverWorkbench(*core_, ctx_, s);
  auto done = Stored();
  EXPECT_EQ(done.State, wf::kReview);
  EXPECT_EQ(done.Error, "P2_CHECK_FAILED");
  const auto& checks = done.Artifacts.back().Fulfillment.Checks;
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_TRUE(checks[0].Success);
  EXPECT_EQ(checks[0].ExitCode, 0);
  EXPECT_THAT(checks[0].Output, HasSubstr("password: 〔"));
  EXPECT_THAT(checks[0].Output, ::testing::Not(HasSubstr("hunter2hunter2")));
  EXPECT_EQ(checks[0].InputHash, wf::ResultHash(done.CurrentSources()));
  EXPECT_FALSE(checks[1].Success);
  EXPECT_EQ(checks[1].ExitCode, -1);
  EXPECT_EQ(checks[1].Output, "");
  EXPECT_THAT(FileNames(done), ElementsAre("result.md", "result.html"));
  auto actions = store::WorkflowActions(st(), ctx_, task_);
  ASSERT_TRUE(actions);
  std::vector<std::string> ids;
  for (const auto& a : *actions) ids.push_back(a.ID + " " + a.State);
  EXPECT_THAT(ids, ElementsAre("check-v1-0 succeeded", "check-v1-1 failed"));

  // "check" again: the stored runs are replayed.
  zek::testing::WriteFile(bin + "/node", "#!/bin/sh\nexit 3\n", 0755);
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("check", "k1")), HasSubstr("delivering"));
  done = Idle();
  EXPECT_EQ(done.Error, "P2_CHECK_FAILED");
  EXPECT_TRUE(done.Artifacts.back().Fulfillment.Checks.at(0).Success);
}

// Stopping the job while ffmpeg renders: the render action fails and the
// delivery records "P2_RENDER_FAILED"; after "pause" the workflow is
// delivered again under a new action id and renders to the end.
TEST_F(WorkbenchDeliveryTest, RenderStoppedAndRenderedAgain) {
  Project();
  Serve({});
  std::filesystem::create_directories(root_ + "/media");
  auto made = platform::Run(Ctx(), {.Program = "/usr/bin/ffmpeg",
                                    .Args = {"-v", "error", "-f", "lavfi", "-i", "color=c=red:s=64x36", "-frames:v",
                                             "1", root_ + "/media/a.png"}});
  ASSERT_TRUE(made && !made->Err);
  auto media = media::Snapshot(root_, "media/a.png");
  ASSERT_TRUE(media) << media.error().Text();
  wf::Outcome o = Plain("A red frame.");
  o.Scene.Video = wf::Video{{{"media/a.png", 0, 1, "red"}}, true};
  auto scope = [&](wf::Snapshot& w) { w.Scope.Media = {*media}; };
  for (const std::string stop : {"cancel", "pause"}) {
    SCOPED_TRACE(stop);
    Holding ffmpeg(tmp_ / stop, "exec /usr/bin/ffmpeg \"$@\"");
    opts_.FFmpeg = ffmpeg.path;
    Reopen();
    AttachAPI();
    task_ = NewTask(project_);
    Delivering("video", o, "", scope);
    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("deliver", "d1")), HasSubstr("delivering"));
    const int pid = ffmpeg.Started();
    ASSERT_NE(pid, 0);
    ASSERT_THAT(Call("WorkbenchService.Command", Cmd(stop, "x1")),
                HasSubstr(stop == "cancel" ? "cancelled" : "paused"));
    auto s = Idle();
    EXPECT_FALSE(zek::testing::ProcessAlive(pid));
    EXPECT_EQ(s.ResumeState, wf::kReview);
    EXPECT_EQ(s.Error, "P2_RENDER_FAILED");
    EXPECT_EQ(s.Artifacts.back().Fulfillment.Error, "P2_RENDER_FAILED");
    EXPECT_FALSE(s.Artifacts.back().Fulfillment.Rendered);
    auto actions = store::WorkflowActions(st(), ctx_, task_);
    ASSERT_TRUE(actions);
    ASSERT_EQ(actions->size(), 1u);
    const std::string first = (*actions)[0].ID;
    EXPECT_EQ((*actions)[0].State, "failed");
    EXPECT_EQ((*actions)[0].Receipt, R"({"error":"P2_RENDER_FAILED"})");
    if (stop == "cancel") continue;

    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("resume", "x2")), HasSubstr(R"("state":"review")"));
    ASSERT_THAT(Call("WorkbenchService.Command", Cmd("deliver", "d2")), HasSubstr("delivering"));
    s = Idle();
    ASSERT_EQ(s.Error, "") << s.Error;
    EXPECT_TRUE(s.Artifacts.back().Fulfillment.Rendered);
    EXPECT_THAT(FileNames(s), ElementsAre("result.md", "result.html", "video.mp4", "subtitles.srt", "subtitles.vtt",
                                          "video-check.json", "frame-0.png", "frame-1.png", "frame-2.png"));
    actions = store::WorkflowActions(st(), ctx_, task_);
    ASSERT_EQ(actions->size(), 2u);
    EXPECT_NE((*actions)[1].ID, first);
    EXPECT_EQ((*actions)[1].State, "succeeded");
  }
}

// "pause" while a check runs kills it; the run is kept as failed and
// replayed as such, never run again.
TEST_F(WorkbenchDeliveryTest, PauseDuringACheck) {
  Project();
  Serve({});
  Holding check(tmp_ / "check", ": > '" + (tmp_ / "check/again") + "'");
  auto scope = [&](wf::Snapshot& w) {
    w.Scope.Checks = {wf::Check{check.path, {}, 120, writegate::ContentHash(check.script)}};
  };
  Delivering("coding", Plain(), "", scope);
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("check", "k1")), HasSubstr("delivering"));
  const int pid = check.Started();
  ASSERT_NE(pid, 0);
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("pause", "p1")), HasSubstr("paused"));
  auto s = Idle();
  EXPECT_FALSE(zek::testing::ProcessAlive(pid));
  EXPECT_EQ(s.State, wf::kPaused);
  EXPECT_EQ(s.ResumeState, wf::kReview);
  EXPECT_EQ(s.Error, "P2_DELIVERY_INTERRUPTED");
  auto actions = store::WorkflowActions(st(), ctx_, task_);
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1u);
  EXPECT_EQ((*actions)[0].State, "failed");

  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("resume", "p2")), HasSubstr(R"("state":"review")"));
  ASSERT_THAT(Call("WorkbenchService.Command", Cmd("check", "k2")), HasSubstr("delivering"));
  s = Idle();
  EXPECT_EQ(s.Error, "P2_CHECK_FAILED");
  ASSERT_EQ(s.Artifacts.back().Fulfillment.Checks.size(), 1u);
  EXPECT_FALSE(s.Artifacts.back().Fulfillment.Checks[0].Success);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "check/again"));
}

// The Python check as the capabilities find it: `python` a link to the
// system's interpreter on the search path, compiling every file.
TEST_F(WorkbenchDeliveryTest, CompileallThroughAPythonLink) {
  Project();
  Serve({});
  const std::string bin = tmp_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink("/usr/bin/python3", bin + "/python");
  env_.Set("PATH", bin);
  Source("good.py", "print('ok')\n");
  Source("bad.py", "def f(:\n");
  auto caps = CallAs<WorkbenchCapabilities>("WorkbenchService.Capabilities", "[" + json::Write(task_) + "]");
  ASSERT_TRUE(caps.Checks.contains("python-check"));
  const wf::Check python = caps.Checks.at("python-check");
  EXPECT_EQ(python.Program, bin + "/python");
  DeliverWorkbench(*core_, ctx_,
                   Delivering("coding", Plain(), "check", [&](wf::Snapshot& w) { w.Scope.Checks = {python}; }));
  auto s = Stored();
  EXPECT_EQ(s.Error, "P2_CHECK_FAILED");
  const auto& checks = s.Artifacts.back().Fulfillment.Checks;
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].ExitCode, 1) << checks[0].Output;
  EXPECT_THAT(checks[0].Output, HasSubstr("bad.py"));
  EXPECT_THAT(checks[0].Output, HasSubstr("SyntaxError"));
  EXPECT_THAT(checks[0].Output, ::testing::Not(HasSubstr("good.py")));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/__pycache__"));  // compiled by the real interpreter

  // Fixed, on a new version: it passes.
  Source("bad.py", "def f():\n    pass\n");
  task_ = NewTask(project_);
  DeliverWorkbench(*core_, ctx_,
                   Delivering("coding", Plain(), "check", [&](wf::Snapshot& w) { w.Scope.Checks = {python}; }));
  s = Stored();
  EXPECT_EQ(s.Error, "") << s.Artifacts.back().Fulfillment.Checks.at(0).Output;
  EXPECT_EQ(s.Artifacts.back().Fulfillment.Checks.at(0).ExitCode, 0);
}

}  // namespace
}  // namespace zek::app
