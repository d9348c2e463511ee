// Whole rounds on the vendor CLI runner with the stand-in CLIs, each a real
// child process printing its vendor's output format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/cli.h"
#include "engine/clitable.h"
#include "orchestrator/testutil_test.h"
#include "platform/files.h"
#include "platform/process.h"

namespace zek::orchestrator {
namespace {

const std::string kStandIns = std::string(ZEK_SOURCE_DIR) + "/src/engine/testdata";

class CLIRoundTest : public testing::RoundFixture {
 protected:
  void SetUp() override {
    RoundFixture::SetUp();
    script_path_ = dir_ / "standin-script.json";
    log_path_ = dir_ / "standin-log.jsonl";
    auto table = engine::LoadCLITable("");
    ASSERT_TRUE(table) << table.error().Text();
    for (auto vendor : {"anthropic", "openai"}) {
      (*table)[vendor].Env["STANDIN_SCRIPT"] = script_path_;
      (*table)[vendor].Env["STANDIN_LOG"] = log_path_;
    }
    auto cli = std::make_shared<engine::CLIRunner>();
    cli->Table = *table;
    cli->DataDir = dir_.path();
    cli->LookPath = [](std::string_view name) -> Result<std::string> {
      std::string p = kStandIns + "/" + std::string(name);
      if (::access(p.c_str(), X_OK) == 0) return p;
      return platform::LookPath(name);
    };
    // The lambda captures the plain pointer and not the fixture's member, so the store has to
    // outlive the router's calls. An account that cannot be read counts as channel "sub".
    store::Store* st = store_.get();
    router_ = std::make_shared<engine::Router>(cli, nullptr, [st](std::string_view account) {
      auto a = store::GetAccount(*st, Ctx(), account);
      return a ? a->Channel : std::string("sub");
    });
  }
  void Rules(const std::string& rules) { zek::testing::WriteFile(script_path_, rules); }
  Orchestrator& MakeCLI(Options opts = {}) {
    orch_ = Orchestrator::New(*store_, router_, events_, nullptr, dir_.path(), std::move(opts));
    return *orch_;
  }
  // The vendors of the logged prompts that hold `text`.
  std::multiset<std::string> PromptsWith(std::string_view text) {
    // A multiset keeps repeated calls: two prompts to the same vendor count as two, which the size
    // checks in the tests depend on.
    std::multiset<std::string> out;
    std::ifstream f(log_path_);
    std::string line;
    while (std::getline(f, line)) {
      auto v = json::Parse(line);
      // A line that does not parse is skipped. This matters when the log is polled while a child
      // may still be writing its last line.
      if (v && text::Contains(v->GetString("prompt"), text)) out.insert(std::string(v->GetString("vendor")));
    }
    return out;
  }

  // The route is stored on the task, so this has to be called before the round is started.
  void Route(std::string route) {
    auto t = store::GetTask(*store_, ctx_, task_);
    t->RouteOverride = std::move(route);
    ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  }
  // Options whose write scope is a.json, its content `content`.
  Options Writing(const std::string& content) {
    zek::testing::WriteFile(root_ + "/a.json", content);
    Options o;
    o.WriteScope = [](const Ctx&, const task::Project&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"a.json"};
    };
    return o;
  }
  // Rules: a plan of one item writing a.json, the workers' and the
  // arbitration's answers, a closing text.
  void WriteRules(const std::string& item, const std::string& worker_answers, const std::string& arbitration = "") {
    // The plan is text that itself contains JSON. Writing it as a JSON string escapes its quotes
    // and line breaks so that it can be placed inside the rules.
    std::string plan = json::Write(json::Value::String(testing::PlanAnswer({item})));
    std::string rules = R"([{"match":"prompt:请按系统提示的格式输出任务清单","answers":[{"text":)" + plan + "}]}," +
                        R"({"match":"prompt:Authorized file snapshot","answers":)" + worker_answers + "},";
    // The rule for the arbitration is left out when no answer is given. Inside the raw string the
    // backslashes belong to the JSON, so the text matched is {"goal": with plain quotes.
    if (!arbitration.empty()) rules += R"({"match":"prompt:{\"goal\":","answers":[)" + arbitration + "]},";
    Rules(rules + R"({"match":"prompt:请给出本轮的收口结论","answers":[{"text":"closed"}]}])");
  }
  std::string ReadA() { return platform::ReadFile(root_ + "/a.json").value_or("<missing>"); }

  std::string script_path_, log_path_;
  std::shared_ptr<engine::Router> router_;
};

TEST_F(CLIRoundTest, AccurateRoundOnClaudeAndCodex) {
  auto t = store::GetTask(*store_, ctx_, task_);
  t->RouteOverride = "acc";
  ASSERT_TRUE(store::SaveTask(*store_, ctx_, *t));
  json::Value plan = json::Value::String(testing::PlanAnswer({R"({"input":"item-one"})", R"({"input":"item-two"})"}));
  Rules(
      R"([{"match":"prompt:请按系统提示的格式输出任务清单","answers":[{"text":)" + json::Write(plan) +
      R"(}]},{"match":"prompt:item-","answers":[{"text":"checked\n```json\n{\"conclusion\":\"fine\",\"evidence\":[]}\n```","usage":{"amount":0.5}}]},)"
      R"({"match":"prompt:请给出本轮的收口结论","answers":[{"text":"both vendors agree"}]}])");
  MakeCLI();
  auto r = orch_->StartRound(ctx_, task_, "cross-check");
  ASSERT_TRUE(r) << r.error().Text();
  orch_->Wait();
  task::Run done = Stored(r->ID);
  EXPECT_EQ(done.State, "done") << done.Failure;
  EXPECT_EQ(done.Summary, "both vendors agree");
  auto subs = Subtasks(r->ID);
  // The accurate route gives each item to both vendors: two items make four subtasks.
  ASSERT_EQ(subs.size(), 4u);
  for (const auto& s : subs) EXPECT_EQ(s.State, "done") << s.Title << ": " << s.FailureMsg;
  // One prompt per vendor and item; a repeated call or two workers on the same vendor would change
  // the multiset.
  EXPECT_EQ(PromptsWith("item-one"), (std::multiset<std::string>{"claude", "codex"}));
  EXPECT_EQ(PromptsWith("item-two"), (std::multiset<std::string>{"claude", "codex"}));
  int claude_rows = 0;
  for (const auto& l : Ledger()) {
    if (l.Binding.Vendor != "anthropic") continue;
    ++claude_rows;
    EXPECT_EQ(l.Tier, "official");
    EXPECT_EQ(l.Currency, "USD");
    EXPECT_GT(l.Amount, 0);
  }
  EXPECT_EQ(claude_rows, 4);  // plan, two workers, close
}

TEST_F(CLIRoundTest, StoppedWhileStandInsRun) {
  Rules(R"([{"match":"prompt:请按系统提示的格式输出任务清单","answers":[{"text":)" +
        json::Write(json::Value::String(testing::PlanAnswer({R"({"input":"work-a"})", R"({"input":"work-b"})"}))) +
        R"(}]},{"match":"prompt:work-","answers":[{"hang":true}]}])");
  MakeCLI();
  auto r = orch_->StartRound(ctx_, task_, "hang");
  ASSERT_TRUE(r);
  // Stopping earlier could end the round before the children exist. The logged prompts show that
  // both are running and hanging.
  ASSERT_TRUE(zek::testing::Eventually([&] { return PromptsWith("work-").size() == 2; }));
  ASSERT_TRUE(orch_->StopRound(r->ID));
  EXPECT_EQ(Stored(r->ID).State, "cancelled");
  for (const auto& s : Subtasks(r->ID)) EXPECT_EQ(s.State, "cancelled");
  // StopRound has returned, so the round's temporary files and child processes must be gone by
  // now, without any further waiting.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  EXPECT_TRUE(zek::testing::ProcessesWith(script_path_).empty());
}

TEST_F(CLIRoundTest, AccurateWritesOnClaudeAndCodex) {
  Route("acc");
  Options o = Writing("{\"x\":1}\n");
  WriteRules(R"({"id":"w1","writes":true,"write_paths":["a.json"],"verify":"json"})",
             R"([{"propose":{"content":"{\"n\":1}\n"}},{"propose":{"content":"{\"n\":2}\n"}}])",
             R"({"arbitrate":"select:openai"})");
  MakeCLI(std::move(o));
  task::Run r = RunRound("write a.json");
  ASSERT_EQ(r.State, "done") << r.Failure;
  // The rules do not tie an answer to a vendor, so the test looks up which subtask ran on openai
  // and what it proposed instead of assuming n is 1 or 2.
  std::string codex_id, codex_content;
  for (const auto& s : Subtasks(r.ID)) {
    if (s.Role != "worker" || s.Binding.Vendor != "openai") continue;
    codex_id = s.ID;
    codex_content = store::GetWriteProposal(*store_, ctx_, s.ID, 1)->Proposal.Changes.front().Content;
  }
  EXPECT_EQ(ReadA(), codex_content);
  EXPECT_EQ(store::GetWriteCommit(*store_, ctx_, r.ID, "w1")->State, "applied");
  // The closing phase puts the arbitration report before the lead's own text, so the summary has
  // to begin with the report.
  EXPECT_TRUE(text::HasPrefix(r.Summary, "准路线仲裁与写入结果（ZEK 记录）：\n- a.json：选用 " + codex_id))
      << r.Summary;
  auto report = orch_->ArbitrationReport(ctx_, r.ID);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Groups.at(0).State, "applied");
  // The receipt's hash is compared with the file as it is on disk now, which ties the record to
  // the actual write.
  EXPECT_EQ(report->Groups.at(0).Receipt->After, writegate::ContentHash(ReadA()));
}

TEST_F(CLIRoundTest, MaskedValuesNeverReachTheCLI) {
  Route("fast");
  // The value stands in the file that the worker is given as a snapshot, so it would show up in
  // the prompt if it were not masked.
  const std::string secret = "tok-8c1f-secret";
  Options o = Writing("key=" + secret + "\n");
  o.Egress = testing::MaskingEgress(secret);
  WriteRules(R"({"id":"w1","writes":true,"write_paths":["a.json"]})", R"([{"propose":{"append":"added\n"}}])");
  MakeCLI(std::move(o));
  task::Run r = RunRound("extend a.json");
  ASSERT_EQ(r.State, "done") << r.Failure;
  // The append lands after the real value, not after a masked one: the masking affects what the
  // CLI sees but leaves no trace in the written file.
  EXPECT_EQ(ReadA(), "key=" + secret + "\nadded\n");
  // Makes the next check meaningful: a worker prompt with the snapshot was logged, so the search
  // for the value has something to look through.
  EXPECT_EQ(PromptsWith("Authorized file snapshot").size(), 1u);
  EXPECT_TRUE(PromptsWith(secret).empty());
}

}  // namespace
}  // namespace zek::orchestrator
