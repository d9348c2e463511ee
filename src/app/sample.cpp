// The sample data: a fixed set of accounts, projects, tasks and one
// conversation for demonstrations, written only into a database without
// projects. Every sample name carries the mark "（样例）".
#include <optional>

#include "app/bootstrap.h"
#include "app/core.h"
#include "base/log.h"
#include "context/context.h"
#include "provider/provider.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/store.h"
#include "task/task.h"

namespace zek::app {

namespace {

// Every account built here gets Sample set to true, so callers cannot produce an unmarked one. The
// order argument becomes Order; the callers number it from 0 in the sequence the accounts are
// listed.
provider::Account SampleAccount(int64_t order, std::string id, std::string name, std::string vendor,
                                std::string channel, std::string plan, std::string health, provider::Meter meter) {
  provider::Account a;
  a.ID = std::move(id);
  a.Name = std::move(name);
  a.Vendor = std::move(vendor);
  a.Channel = std::move(channel);
  a.Plan = std::move(plan);
  a.Health = std::move(health);
  a.Meter = std::move(meter);
  a.Order = order;
  a.Sample = true;
  return a;
}

// The six accounts cover five meter kinds: window twice, then spend, credits, balance and
// unsupported once each. The ids acct-A, acct-C and acct-D are repeated in the bindings below, and
// acct-A and acct-D in the origins of the conversation, so an id has to change in all those places
// together.
std::vector<provider::Account> SampleAccounts() {
  // Designated initializers set just the fields a kind uses. The window meters give Percent, while
  // spend gives Used 1240 against Cap 5000 and leaves Percent unset, which is written as null in
  // JSON.
  provider::Meter a{.Kind = "window", .Window = "5h", .Percent = 33, .ResetNote = "2h14m", .Estimated = true};
  provider::Meter b{.Kind = "spend", .Used = 1240, .Cap = 5000, .Unit = "¥"};
  provider::Meter c{
      .Kind = "credits", .Window = "周", .Used = 372, .Cap = 500, .Unit = "次", .ResetNote = "3d", .Estimated = true};
  provider::Meter d{.Kind = "balance", .Cap = 300, .Left = 62, .Unit = "¥"};
  provider::Meter e{.Kind = "unsupported"};
  provider::Meter g{.Kind = "window", .Window = "日", .Percent = 58, .ResetNote = "06:00 (JST)", .Estimated = true};
  return {
      SampleAccount(0, "acct-A", "账号A（样例）", "anthropic", "sub", "Max 订阅", "ok", a),
      SampleAccount(1, "acct-B", "账号B（样例）", "anthropic", "api", "API", "ok", b),
      SampleAccount(2, "acct-C", "账号C（样例）", "openai", "sub", "Codex 订阅", "warn", c),
      SampleAccount(3, "acct-D", "账号D（样例）", "deepseek", "api", "API", "ok", d),
      SampleAccount(4, "acct-E", "账号E（样例）", "xai", "api", "API", "unknown", e),
      SampleAccount(5, "acct-G", "账号G（样例）", "google", "sub", "AI Pro 订阅", "ok", g),
  };
}

// The last value of each binding is the id of an account from SampleAccounts. This one and kTerraC
// are the main engines of the two projects; kDeepSeekD is used by single tasks alone.
const provider::Binding kSonnetA{"anthropic", "sonnet45", "std", "acct-A"};
const provider::Binding kTerraC{"openai", "gpt56terra", "std", "acct-C"};
const provider::Binding kDeepSeekD{"deepseek", "dsv32", "fast", "acct-D"};

struct SampleTask {
  // Used directly as the index into the two-element project_ids array of SeedSample, so it must be
  // 0 or 1.
  int project;  // 0: P1, 1: P2
  std::string_view title;
  std::string_view state;
  // Without a value the task keeps inheriting its project's engine. With one, SeedSample calls
  // SwitchEngine and the task stops inheriting.
  std::optional<provider::Binding> own;
};

// The order counts: SeedSample creates the tasks in this sequence and attaches the conversation to
// the first row. Moving another row to the top moves the messages with it.
std::vector<SampleTask> SampleTasks() {
  return {
      {0, "排查身份服务器偶发登录 500 错误（样例）", task::kRunning, kDeepSeekD},
      {0, "网关日志批量分类与计数（样例）", task::kStopped, kDeepSeekD},
      {0, "编写认证迁移方案文档（样例）", task::kDone, std::nullopt},
      {0, "数据库访问策略回归检查（样例）", task::kRunning, kTerraC},
      {0, "首次现场环境摸底（样例）", task::kArchived, std::nullopt},
      {0, "确认网关配置基线（样例）", task::kArchived, std::nullopt},
      {0, "项目启动：需求澄清（样例）", task::kArchived, std::nullopt},
      {1, "评估从 Oracle 迁移到 PostgreSQL（样例）", task::kStopped, std::nullopt},
      {1, "数据字典评审（样例）", task::kDone, std::nullopt},
  };
}

context::Block Text(std::string_view text) {
  return context::Block{.Kind = "text", .Text = std::string(text), .Portable = true};
}

context::Block Code(std::string_view lang, std::string_view text) {
  return context::Block{.Kind = "code", .Text = std::string(text), .Lang = std::string(lang), .Portable = true};
}

// The origin decides whether usage is recorded. User messages pass none, so Origin and Usage keep
// their defaults and the two token counts are ignored. An assistant message passing 812 and 240
// gets a known usage with those counts.
context::Message SampleMessage(std::string_view role, std::vector<context::Block> blocks,
                               std::optional<context::Origin> origin = std::nullopt, int64_t in = 0, int64_t out = 0) {
  context::Message m;
  m.Role = std::string(role);
  m.Blocks = json::List<context::Block>(std::move(blocks));
  if (origin) {
    m.Origin = *origin;
    m.Usage = context::Usage{.Known = true, .InputTokens = in, .OutputTokens = out};
  }
  return m;
}

// Messages are returned in reading order with TaskID still empty; SeedSample fills it in. The
// figures agree with each other: the user speaks of about 400,000 log lines, and the table's
// counts 391204 + 6112 + 2051 + 633 add up to exactly 400000.
std::vector<context::Message> SampleConversation() {
  // The last value repeats the channel of the account named before it: sub for acct-A, api for
  // acct-D.
  const context::Origin sonnet{"anthropic", "sonnet45", "deep", "acct-A", "sub"};
  const context::Origin deepseek{"deepseek", "dsv32", "fast", "acct-D", "api"};
  return {
      SampleMessage("user", {Text("客户反馈：登录时偶尔出现 500 错误，身份服务器日志里有 token 校验失败（invalid "
                                  "signature）的记录。")}),
      SampleMessage("user", {Text("不是所有请求都失败，只有一部分。这是什么问题？")}),
      SampleMessage("assistant",
                    {Text("只有部分请求失败，说明不太像配置写错（那样会全部失败），更像是各实例缓存的签名公钥不一致："
                          "一部分实例拿到了新密钥，另一部分还在用旧密钥。")},
                    sonnet, 812, 240),
      SampleMessage("assistant",
                    {Text("先确认签名密钥最近是否轮换过。可以这样查看身份服务器公布的密钥集："),
                     Code("bash",
                          "curl -s https://idp.example.com/.well-known/jwks.json \\\n"
                          "  | jq -r '.keys[] | [.kid, .alg, .use] | @tsv'"),
                     Text("如果能看到两个 kid，再加上网关上很长的密钥缓存时间，就能解释为什么一半实例接受新密钥、"
                          "一半仍只认旧密钥。")},
                    sonnet, 1100, 300),
      SampleMessage("user", {Text("网关日志大约有 40 万行，帮我按错误码分类计数。这种批量活交给便宜的模型，用 fast "
                                  "档就行。")}),
      SampleMessage("assistant",
                    {Text("日志文件在本地读取，只有汇总结果离开了本机。按状态码统计如下："),
                     Code("text",
                          "状态码  次数     占比     主要错误类型\n"
                          "200     391204   97.80%   —\n"
                          "500     6112     1.53%    token 签名校验失败\n"
                          "401     2051     0.51%    token 过期\n"
                          "502     633      0.16%    上游连接重置"),
                     Text("500 错误集中在一个 17 分钟的时间窗内，和密钥轮换任务的执行时间吻合，印证了前面的判断。")},
                    deepseek, 2400, 180),
  };
}

}  // namespace

// Returns true after seeding, false when the database already has a project, and the error of the
// first store call that fails. Rows are written from the outside in, because tasks need the
// project ids and messages need a task id.
Result<bool> AppService::SeedSample(const Ctx& ctx) {
  store::Store& st = core_.Store();
  auto projects = ZEK_TRY(store::ListProjects(st, ctx));
  // This check comes before the first write, so a database with a project is left untouched.
  // Existing accounts do not stop the seeding; one that has a sample id is overwritten.
  if (!projects.empty()) return false;
  for (auto& a : SampleAccounts()) ZEK_TRY(store::UpsertAccount(st, ctx, std::move(a)));
  auto p1 = ZEK_TRY(store::CreateProjectWithMode(st, ctx, "澄川商事 · 认证迁移（样例）", "", kSonnetA, task::kM0,
                                                 task::kRouteEco, 2));
  auto p2 = ZEK_TRY(
      store::CreateProjectWithMode(st, ctx, "北辰物流 · 数据迁移（样例）", "", kTerraC, task::kM0, task::kRouteEco, 2));
  // Same order as SampleTask::project: index 0 is the first project, 1 the second.
  const std::string project_ids[] = {p1.ID, p2.ID};
  std::string first_task;
  for (const auto& s : SampleTasks()) {
    auto t = ZEK_TRY(store::CreateTask(st, ctx, project_ids[s.project], s.title));
    if (s.own) ZEK_TRY(t.SwitchEngine(*s.own, core_.Now()));
    // A new task is already stopped, so no transition is applied for that state. Both this and
    // SwitchEngine change the task in memory; SaveTask below stores the result.
    if (s.state != task::kStopped) ZEK_TRY(t.Apply(s.state, core_.Now()));
    ZEK_TRY(store::SaveTask(st, ctx, t));
    if (first_task.empty()) first_task = t.ID;
  }
  for (auto& m : SampleConversation()) {
    // Must be set before the message is moved into AppendMessage.
    m.TaskID = first_task;
    ZEK_TRY(store::AppendMessage(st, ctx, std::move(m)));
  }
  // The audit result goes to LogDropped and not through ZEK_TRY, so a failed audit entry does not
  // turn a finished seeding into an error.
  LogDropped(st.Audit(ctx, "seed.sample", "db", "sample projects/tasks/accounts inserted"),
             "sample: audit seed.sample");
  return true;
}

}  // namespace zek::app
