/*
 * Runs machine checks through whole rounds on real child processes and reads back what was stored.
 * The fixture's Check plans one item with a verify command, answers the worker from the script,
 * and returns the verify subtask once the round has ended; CheckEntry then finds the matching
 * trail entry through the same task_. The tests cover exit codes, the environment and output of
 * the command, the time limit, and tasks whose checks are refused. ProcessesRunning scans /proc to
 * show that nothing of a killed command survives.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include "orchestrator/internal.h"
#include "orchestrator/testutil_test.h"

namespace zek::orchestrator {
namespace {

using testing::TextAnswer;
using testing::Triplet;

// The pids of live processes whose command line holds `needle`.
std::vector<int> ProcessesRunning(const std::string& needle) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (d != nullptr) {
    auto* e = ::readdir(d);
    if (e == nullptr) break;
    // Entries of /proc that are not processes, such as "self", give 0 from atoi and are skipped.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process may end while it is read: its command line then reads as
    // empty (a stream iterator would throw).
    std::string cmd = zek::testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes. With spaces in their place a needle
    // such as "sleep 301.5" matches across two arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos && zek::testing::ProcessAlive(pid)) out.push_back(pid);
  }
  if (d != nullptr) ::closedir(d);
  return out;
}

class ChecksTest : public testing::RoundFixture {
 protected:
  // A round of one item with the check; returns its verify subtask as
  // stored at the end.
  task::Subtask Check(std::string verify, int64_t timeout_sec = 60) {
    json::Value item = json::Value::MakeObject();
    item.Set("verify", json::Value::String(std::move(verify)));
    item.Set("timeout_sec", json::Value::Int(timeout_sec));
    Plan({json::Write(item)});
    script_.On("worker", [](const auto&) { return TextAnswer(Triplet("ok")); });
    // A test may call Check several times; they share one orchestrator, and an orchestrator made
    // earlier by the test is kept.
    if (!orch_) Make();
    // A new task for each call keeps CheckEntry from finding the entry of an earlier command,
    // since it lists the trail of task_ alone.
    task_ = store::CreateTask(*store_, ctx_, project_, "check")->ID;
    auto r = orch_->StartRound(ctx_, task_, "check it");
    EXPECT_TRUE(r) << r.error().Text();
    orch_->Wait();
    // The round itself ends as done whatever the check's result, also when the check exits nonzero
    // or times out.
    EXPECT_EQ(Stored(r->ID).State, "done") << Stored(r->ID).Failure;
    for (const auto& s : Subtasks(r->ID)) {
      if (s.Role == "verify") return s;
    }
    return {};
  }
  // Goes by the origin's role and not by the entry's kind, because a check that timed out is
  // stored with kind "failure". Needs a preceding Check, which sets task_.
  trail::Entry CheckEntry() {
    auto entries = store::ListTrail(*store_, ctx_, task_);
    for (const auto& e : *entries) {
      if (e.Origin.Role == "verify") return e;
    }
    return {};
  }
};

TEST_F(ChecksTest, ExitCodes) {
  struct Case {
    std::string command;
    std::string conclusion;
    int64_t exit;
  };
  // A nonzero exit is a result, not a failure of the subtask: the state stays done and no failure
  // kind is set. The shell gives 127 for an unknown command, and a command ended by a signal has
  // no exit code and is recorded as -1.
  std::vector<Case> cases = {
      {"  true \n", "机验通过（exit 0）", 0},
      {"exit 3", "机验未通过（exit 3）", 3},
      {"no-such-command-zek", "机验未通过（exit 127）", 127},
      {"kill -9 $$", "机验未通过（exit -1）", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto v = Check(c.command);
    EXPECT_EQ(v.State, "done");
    EXPECT_EQ(v.FailureKind, "");
    auto e = CheckEntry();
    EXPECT_EQ(e.Kind, "verify");
    EXPECT_EQ(e.Conclusion, c.conclusion);
    ASSERT_EQ(e.Evidence.size(), 1u);
    // The evidence holds the trimmed command, so "  true \n" is recorded as "true".
    EXPECT_EQ(e.Evidence[0].Cmd, text::TrimSpace(c.command));
    EXPECT_EQ(e.Evidence[0].Exit, c.exit);
    EXPECT_GT(e.Cost.Seconds, 0);
    EXPECT_EQ(e.SubtaskID, v.ID);
  }
}

TEST_F(ChecksTest, OutputAndEnvironment) {
  zek::testing::EnvGuard env;
  env.Set("OPENAI_API_KEY", "sk-secret");
  env.Set("HTTPS_PROXY", "http://proxy.example:3128");
  // The variables set above are in the test's own environment, and env prints what the child
  // really got of it. The echo to stderr shows that both streams end up in the stored output.
  auto v = Check("env; pwd; echo to-stderr >&2");
  auto out = store::SubtaskOutput(*store_, ctx_, v.ID);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Raw.find("sk-secret"), std::string::npos);
  EXPECT_EQ(out->Raw.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(out->Raw.find("proxy.example"), std::string::npos);
  EXPECT_NE(out->Raw.find(root_ + "\n"), std::string::npos);  // run in the project's root
  EXPECT_NE(out->Raw.find("to-stderr"), std::string::npos);

  // The format %.0s prints nothing of its argument, so printf writes one 'a' for each of the 2500
  // numbers. The stored output is cut to 2000 characters after an ellipsis.
  v = Check("printf 'a%.0s' $(seq 1 2500)");
  out = store::SubtaskOutput(*store_, ctx_, v.ID);
  EXPECT_EQ(out->Raw, "…" + std::string(2000, 'a'));
}

TEST_F(ChecksTest, TimeLimitKillsTheWholeTree) {
  // setsid moves the first sleep into a session of its own, where a signal to the shell's process
  // group would not reach it. The odd durations make both command lines easy to tell from other
  // sleeps on the machine.
  auto v = Check("setsid sleep 301.5 & sleep 302.5", 2);
  EXPECT_EQ(v.State, "failed");
  EXPECT_EQ(v.FailureKind, "timeout");
  EXPECT_EQ(v.FailureMsg, "机验超时（2s）");
  auto e = CheckEntry();
  EXPECT_EQ(e.Kind, "failure");
  EXPECT_EQ(e.Conclusion, "机验超时（2s）");
  EXPECT_TRUE(ProcessesRunning("sleep 301.5").empty());
  EXPECT_TRUE(ProcessesRunning("sleep 302.5").empty());
}

TEST_F(ChecksTest, WorkbenchTasksRunNoChecks) {
  Make();
  // Stores a round by hand with one verify subtask, gives its task a workflow row with the
  // snapshot, and lets Recover run it. The subtask must fail with a message that starts with
  // `want`.
  auto refuse = [&](std::string snapshot, std::string want) {
    task_ = store::CreateTask(*store_, ctx_, project_, "wb")->ID;
    auto r = store::CreateRun(*store_, ctx_, task_, "eco", "x");
    task::Subtask s;
    s.Title = "机验 · x";
    s.Role = "verify";
    // The command would leave a file behind, so the missing file at the end shows that it was
    // never started.
    s.Input = "touch " + root_ + "/ran";
    s.Expected = "exit 0";
    s.BudgetCap = 1;
    s.TimeoutSec = 5;
    ASSERT_TRUE(store::CreateSubtasks(*store_, ctx_, r->ID, {s}));
    ASSERT_TRUE(store::DB(*store_).Exec(ctx_, "INSERT INTO phase2_workflows VALUES (?, 1, ?, ?)",
                                        {task_, snapshot, "2026-01-01T00:00:00.000000000Z"}));
    // The run is saved as dispatching so that Recover picks it up; the expected count of 1
    // confirms that it took up this round and no other.
    r->State = "dispatching";
    ASSERT_TRUE(store::SaveRun(*store_, ctx_, *r));
    ASSERT_EQ(*orch_->Recover(ctx_), 1);
    orch_->Wait();
    auto v = Subtasks(r->ID).at(0);
    EXPECT_EQ(v.State, "failed");
    EXPECT_EQ(v.FailureKind, "tool");
    EXPECT_TRUE(text::HasPrefix(v.FailureMsg, want)) << v.FailureMsg;
    EXPECT_TRUE(Trail("failure").empty());
    EXPECT_FALSE(std::filesystem::exists(root_ + "/ran"));
  };
  // Both a snapshot that decodes and one that does not lead to a refusal, so an unreadable
  // workflow does not let the command through.
  refuse(R"({"scope":{}})", "P2_SCOPE: model-generated shell commands are forbidden");
  refuse("broken", "store: workflow cannot be decoded: invalid character");
}

}  // namespace
}  // namespace zek::orchestrator
