/*
 * Seeds tasks, messages, trail entries and ledger rows straight into the store, then reads them
 * back through the service calls a page makes, comparing JSON results or "error: " texts. Seeding
 * past the services matters, because a task held by someone else could not be filled through them.
 * The title cleaning, the file name and one cost case call the delivery functions directly.
 * Documents are compared whole, so a change in a heading, blank line or number format in the
 * delivery code has to be matched here.
 */
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/delivery.h"
#include "app/fixture_test.h"
#include "store/messages.h"
#include "store/notes.h"
#include "store/trail_ledger.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

namespace fs = std::filesystem;
using testutil::ServiceFixture;
using zek::testing::ReadFile;

class TrailServiceTest : public ServiceFixture {
 protected:
  // A failed append is reported but does not end the test: the caller gets a blank entry with an
  // empty ID.
  trail::Entry AddTrail(const std::string& task, std::string conclusion) {
    trail::Entry e;
    e.TaskID = task;
    e.Kind = std::string(trail::kKindTriplet);
    e.Conclusion = std::move(conclusion);
    auto made = store::AppendTrail(st(), ctx_, e);
    EXPECT_TRUE(made) << made.error().Text();
    return made.value_or(trail::Entry{});
  }

  // Records one cost line as given, with no check that the amount fits the tier. One test relies
  // on this to store an amount of 99 under the unknown tier and see it left out.
  void AddLedger(const std::string& project, const std::string& task, std::string role, std::string model, int64_t in,
                 int64_t out, double amount, std::string currency, std::string_view tier) {
    ledger::Entry e;
    e.ProjectID = project;
    e.TaskID = task;
    e.Role = std::move(role);
    e.Binding.Model = std::move(model);
    e.TokensIn = in;
    e.TokensOut = out;
    e.Amount = amount;
    e.Currency = std::move(currency);
    e.Tier = std::string(tier);
    ASSERT_TRUE(store::RecordLedger(st(), ctx_, e));
  }

  void AddMessage(const std::string& task, std::string role, std::vector<context::Block> blocks,
                  std::string model = "") {
    context::Message m;
    m.TaskID = task;
    m.Role = std::move(role);
    m.Blocks = std::move(blocks);
    // The origin is set only when a model is named. In the document this decides whether a message
    // heading ends with the provider and model or stops at the role.
    if (!model.empty()) m.Origin = context::Origin{"openai", std::move(model), "std", "acct", "sub"};
    ASSERT_TRUE(store::AppendMessage(st(), ctx_, m));
  }

  static context::Block Block(std::string kind, std::string text) {
    return context::Block{.Kind = std::move(kind), .Text = std::move(text)};
  }

  // The document with its export-time line replaced by a fixed one, after
  // checking its form.
  static std::string Fixed(std::string md) {
    // The document carries the clock's minute, which no expected text can know in advance. The
    // pattern includes the line break, so the line must end right after the minutes.
    static const std::regex line("- 导出时间：\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}\n");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(md, m, line)) << md;
    // Only the first match is replaced; a later line of the same form, say inside a message, would
    // stay as it is.
    return std::regex_replace(md, line, "- 导出时间：T\n", std::regex_constants::format_first_only);
  }

  // Only a project created with this path has a folder to export into. The other tests create
  // projects without one and get the document back with no file written.
  zek::testing::TempDir work_;
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SafeTitle, FileNamePart) {
  // The cases fix these rules: outer blanks go but inner ones stay, each forbidden or control
  // character becomes one dash, and a title of blanks alone, the ideographic space included, falls
  // back to a default. The limit counts characters, not bytes: 50 three-byte characters are cut to
  // 40, which is 120 bytes. The control-character case passes its length of 6 because it holds a
  // NUL, and splits the literal so that "c" is not read as part of the hex escape.
  struct Case {
    std::string title, want;
  } cases[] = {
      {"  修复: a/b  ", "修复- a-b"},
      {"\\*?\"<>|x", "-------x"},
      {" \u3000 ", "任务"},
      {Repeat("字", 50), Repeat("字", 40)},
      {std::string("a\0b\x1f"
                   "c\x7f",
                   6),
       "a-b-c-"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeTitle(c.title), c.want) << c.title;
  // 1735787045 is 2025-01-02 03:04:05 UTC, so the name keeps the minute and drops the seconds.
  EXPECT_EQ(DeliveryFileName("a:b", Time::FromUnix(1735787045)), "交付-a-b-20250102-0304.md");
}

TEST_F(TrailServiceTest, ExportOfAnEmptyTask) {
  std::string p = NewProject("工程", work_.path());
  std::string dir_id = store::ListProjectDirs(st(), ctx_, p)->front().ID;
  std::string t = NewTask(p, "a/b:c");
  // An empty folder ID selects the project's first folder, which is why the answer below must
  // carry dir_id.
  auto d = json::Parse(Call("TrailService.ExportTask", "[\"" + t + "\",\"\"]"));
  ASSERT_TRUE(d);
  const std::string md(d->GetString("markdown"));
  // Without a note or trail entries those two sections are missing altogether, while the
  // conversation and cost sections stay with a placeholder.
  EXPECT_EQ(Fixed(md),
            "# a/b:c\n\n- 工程：工程\n- 导出时间：T\n- 对话条数：0\n- 线索条数：0\n\n"
            "## 对话记录\n\n（没有对话）\n\n## 费用小计\n\n（没有记账）\n");
  // The size counts UTF-8 bytes, so the Chinese headings weigh more than one per character.
  EXPECT_EQ(d->Get("bytes")->AsInt(), static_cast<int64_t>(md.size()));
  std::string rel(d->GetString("rel"));
  EXPECT_TRUE(std::regex_match(rel, std::regex("交付-a-b-c-\\d{8}-\\d{4}\\.md"))) << rel;
  EXPECT_EQ(d->GetString("path"), work_ / rel);
  EXPECT_EQ(d->GetString("dirId"), dir_id);
  EXPECT_EQ(ReadFile(work_ / rel), md);
  EXPECT_EQ(Audit("task.export"), (std::vector<std::string>{t + "|" + rel}));
  EXPECT_EQ(Emitted("files:changed"), (std::vector<std::string>{json::Write(p)}));

  // A second export replaces the file of the same minute.
  EXPECT_TRUE(Call("TrailService.ExportTask", "[\"" + t + "\",\"" + dir_id + "\"]").starts_with("{"));

  // The folder is looked up within the task's own project, and this refusal comes before a file is
  // opened.
  EXPECT_EQ(Call("TrailService.ExportTask", "[\"" + t + "\",\"d-nope\"]"),
            "error: ZEK_PROJECT_NO_ROOT: directory is not part of this project");
  // The ZEK_NOT_FOUND prefix shows that the task lookup refused; an error of the owner check would
  // arrive without it.
  EXPECT_EQ(Call("TrailService.ExportTask", R"(["nope",""])"), "error: ZEK_NOT_FOUND: store: not found");
}

TEST_F(TrailServiceTest, ExportWithoutFoldersWritesNothing) {
  std::string p = NewProject();
  std::string t = NewTask(p, "T");
  auto d = json::Parse(Call("TrailService.ExportTask", "[\"" + t + "\",\"\"]"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->GetString("path"), "");
  EXPECT_EQ(d->GetString("rel"), "");
  EXPECT_EQ(d->GetString("dirId"), "");
  EXPECT_FALSE(d->GetString("markdown").empty());
  // The export returns before the audit entry and the event, so neither may appear when no file
  // was written.
  EXPECT_TRUE(Emitted("files:changed").empty());
  EXPECT_TRUE(Audit("task.export").empty());
}

TEST_F(TrailServiceTest, DocumentOfAWorkedTask) {
  std::string p = NewProject("P");
  std::string t = NewTask(p, "T");
  // The trailing line breaks test trimming: the document must show the note followed by a single
  // blank line.
  ASSERT_TRUE(store::SetNote(st(), ctx_, t, "现场\n\n"));
  AddTrail(t, "结论一");
  // The image block must vanish, and the text and code blocks join with one line break, giving "问"
  // then "ls".
  AddMessage(t, "user", {Block("text", "问"), Block("image", "x"), Block("code", "ls\n")});
  AddMessage(t, "assistant", {Block("text", "答\n")}, "gpt56terra");
  // A message with nothing to show still gets its heading, so the count of 4 matches the headings.
  AddMessage(t, "assistant", {Block("tool_result", "")});
  AddMessage(t, "tool", {Block("text", "out")});
  AddLedger(p, t, "lead", "gpt56terra", 10, 20, 0.5, "$", ledger::kTierOfficial);
  AddLedger(p, t, "worker", "dsv32", 5, 6, 1.25, "¥", ledger::kTierLocalEst);
  // The tokens of this line count but its 99 does not: input sums to 10+5+7+1 = 23, while money is
  // 0.5+0.25 = 0.75 $ and 1.25 ¥, kept apart by currency.
  AddLedger(p, t, "worker", "dsv32", 7, 8, 99, "¥", ledger::kTierUnknown);
  AddLedger(p, t, "verify", "dsv32", 1, 1, 0.25, "$", ledger::kTierManual);

  std::string md = json::Decode<std::string>(Call("TrailService.ExportMD", "[\"" + t + "\"]")).value_or("");
  EXPECT_EQ(md, trail::ExportMD("T", *store::ListTrail(st(), ctx_, t)));

  auto messages = *store::ListMessages(st(), ctx_, t);
  // Headings show the time each message was stored, so the expected text takes it from the stored
  // rows.
  auto at = [&](size_t i) { return messages[i].CreatedAt.Format("%m-%d %H:%M"); };
  auto d = json::Parse(Call("TrailService.ExportTask", "[\"" + t + "\",\"\"]"));
  ASSERT_TRUE(d);
  EXPECT_EQ(Fixed(std::string(d->GetString("markdown"))),
            "# T\n\n- 工程：P\n- 导出时间：T\n- 对话条数：4\n- 线索条数：1\n\n"
            "## 现场笔记\n\n现场\n\n"
            "## 线索流\n\n" +
                md +
                "\n"
                "## 对话记录\n\n"
                "### " +
                at(0) + " 我\n\n问\nls\n\n" + "### " + at(1) + " 助手 · openai / gpt56terra\n\n答\n\n" + "### " +
                at(2) + " 助手\n\n\n\n" + "### " + at(3) + " 工具\n\nout\n\n" +
                "## 费用小计\n\n"
                "| 角色 | 模型 | 输入 tok | 输出 tok | 金额 | 口径 |\n"
                "|---|---|---:|---:|---:|---|\n"
                "| lead | gpt56terra | 10 | 20 | 0.5000 $ | official |\n"
                "| worker | dsv32 | 5 | 6 | 1.2500 ¥ | local_est |\n"
                "| worker | dsv32 | 7 | 8 | — | unknown |\n"
                "| verify | dsv32 | 1 | 1 | 0.2500 $ | manual |\n"
                "| **合计** |  | **23** | **35** | **0.7500 $ + 1.2500 ¥** | |\n"
                "\n> 金额口径见每行最后一列：official = 执行端直接报告，local_est = 本地按价目估算，unknown = "
                "取不到（不显示为 0）。\n");
}

TEST_F(TrailServiceTest, UnknownTierOnlyHasNoMoney) {
  DeliveryInput in;
  in.Title = "T";
  ledger::Entry e;
  e.Role = "worker";
  e.Tier = std::string(ledger::kTierUnknown);
  e.TokensIn = 3;
  in.Ledger = {e};
  std::string md = DeliveryDocument(in, Time::FromUnix(0));
  // With no known amount the total is a dash, not a zero that would read as free; the 3 input
  // tokens are still summed.
  EXPECT_NE(md.find("| **合计** |  | **3** | **0** | **—** | |\n"), std::string::npos) << md;
}

TEST_F(TrailServiceTest, MilestonesRawOutputAndBreakdown) {
  std::string p = NewProject();
  // The project's main engine supplies the lead model that the breakdown compares against, checked
  // below as sonnet45.
  ASSERT_TRUE(store::SetProjectMainEngine(st(), ctx_, p, {"anthropic", "sonnet45", "std", "acct-A"}));
  std::string t = NewTask(p);
  trail::Entry e = AddTrail(t, "c");
  EXPECT_EQ(Call("TrailService.MarkMilestone", "[\"" + e.ID + "\",true]"), "null");
  auto list = json::Parse(Call("TrailService.List", "[\"" + t + "\"]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items().size(), 1u);
  EXPECT_TRUE(list->Items()[0].Get("milestone")->AsBool());
  EXPECT_EQ(Call("TrailService.MarkMilestone", R"(["nope",true])"), "error: ZEK_NOT_FOUND: store: not found");
  // A task without entries must give an empty array, not null, so the page can iterate over it.
  EXPECT_EQ(Call("TrailService.List", "[\"" + NewTask(p) + "\"]"), "[]");

  task::Subtask sub = NewSubtask(t);
  // The subtask exists but has no output yet, so the owner check passes and the output lookup
  // refuses, with a code.
  EXPECT_EQ(Call("TrailService.Raw", "[\"" + sub.ID + "\"]"), "error: ZEK_NOT_FOUND: store: not found");
  ASSERT_TRUE(store::PutSubtaskOutput(st(), ctx_, sub.ID, 2, "raw text"));
  EXPECT_EQ(Call("TrailService.Raw", "[\"" + sub.ID + "\"]"),
            R"({"subtaskId":")" + sub.ID + R"(","attempt":2,"raw":"raw text"})");
  // An unknown subtask: the owner check's own not-found, unconverted.
  EXPECT_EQ(Call("TrailService.Raw", R"(["nope"])"), "error: store: not found");

  AddLedger(p, t, "worker", "dsv32", 5, 6, 1.25, "¥", ledger::kTierLocalEst);
  auto b = json::Parse(Call("LedgerService.Breakdown", "[\"" + t + "\"]"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetString("taskId"), t);
  EXPECT_EQ(b->Get("lines")->Items().size(), 1u);
  ASSERT_TRUE(b->Get("counterfactual")->IsObject());
  EXPECT_EQ(b->Get("counterfactual")->GetString("leadModel"), "sonnet45");
  EXPECT_EQ(Call("LedgerService.Breakdown", R"(["nope"])"), "error: ZEK_NOT_FOUND: store: not found");
}

TEST_F(TrailServiceTest, OwnerRefusalsPassUnchanged) {
  std::string p = NewProject();
  std::string mine = NewTask(p, "mine"), theirs = NewTask(p, "theirs");
  // This workflow makes the owner check refuse the second task; the first has none and stays
  // visible.
  StartWorkflow(theirs, "p-1");
  trail::Entry e = AddTrail(theirs, "c");
  task::Subtask sub = NewSubtask(theirs);
  // The rows of the two tasks alternate, so the roll-up has to judge each row by its task and keep
  // the order of the rest.
  AddLedger(p, mine, "worker", "dsv32", 1, 2, 1, "¥", ledger::kTierLocalEst);
  AddLedger(p, theirs, "worker", "dsv32", 10, 20, 3, "¥", ledger::kTierLocalEst);
  AddLedger(p, mine, "lead", "dsv32", 3, 4, 2, "¥", ledger::kTierLocalEst);

  for (const auto& call : {
           "TrailService.List [\"" + theirs + "\"]",
           "TrailService.MarkMilestone [\"" + e.ID + "\",true]",
           "TrailService.ExportMD [\"" + theirs + "\"]",
           "TrailService.ExportTask [\"" + theirs + "\",\"\"]",
           "TrailService.Raw [\"" + sub.ID + "\"]",
           "LedgerService.Breakdown [\"" + theirs + "\"]",
       }) {
    // Splits at the first space only: the method name, then the JSON arguments whole.
    auto space = call.find(' ');
    EXPECT_EQ(Call(call.substr(0, space), call.substr(space + 1)), "error: P2_OWNER") << call;
  }
  // The refusal must come before the write, so the entry is still unmarked.
  EXPECT_FALSE(store::GetTrail(st(), ctx_, e.ID)->Milestone);

  auto totals = json::Parse(Call("LedgerService.ProjectTotals", "[\"" + p + "\"]"));
  ASSERT_TRUE(totals);
  // The roll-up of a project carries the project's ID in the taskId field. It is given no lead
  // model, hence the null counterfactual.
  EXPECT_EQ(totals->GetString("taskId"), p);
  EXPECT_TRUE(totals->Get("counterfactual")->IsNull());
  // Only the lines of the task the caller may see.
  std::vector<int64_t> tokens;
  for (const auto& l : totals->Get("lines")->Items()) tokens.push_back(l.Get("tokensIn")->AsInt().value_or(-1));
  EXPECT_EQ(tokens, (std::vector<int64_t>{1, 3}));
}

}  // namespace
}  // namespace zek::app
