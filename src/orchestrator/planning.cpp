// The planning phase: the lead splits the user's request into a plan, the
// plan is checked against the write scope, the budgets and the
// collaboration pool, and its items become stored subtasks bound to engines.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {

// Counted in runes rather than bytes, so a cut cannot split a multi-byte character. It limits one
// message, not the whole excerpt: a body of 600 runes stays whole, one of 601 is cut and gains an
// ellipsis.
constexpr size_t kHistoryRunes = 600;

// The only placeholder is {max}. The sample JSON is full of braces, which a fmt format string
// would read as fields, so the text has to go through plain replacement.
constexpr std::string_view kPlanSystem =
    "你是 ZEK 作业模式 M1 的主执行端（lead）。现在是「拆分」阶段：\n"
    "- 你只产出任务清单，不亲自执行任务，不修改任何文件。\n"
    "- 所有任务都会显示在工程左栏。每项必须有唯一 id；depends_on 填前置任务 id，不得形成循环。\n"
    "- 模型执行器只读。仅当系统提供明确文件白名单时，可用 writes=true、write_paths（授权文件路径数组） 请求 ZEK "
    "校验并落盘；未提供白名单时不得请求写入。\n"
    "- 每个任务必须是一次自包含的独立调用：协作执行端看不到你的会话，也看不到其他任务。\n"
    "- "
    "四要素缺一不可：input（自包含输入包）、expected（期望产出：要什么、什么格式、判成功的条件）、budget_"
    "cap（单任务费用"
    "上限，数值）、timeout_sec（墙钟超时秒数，整数）。\n"
    "- 输出格式：在回答末尾给出一个 JSON 代码块，且只有一个：\n"
    "```json\n"
    "{\"tasks\":[{\"id\":\"s1\",\"title\":\"...\",\"input\":\"...\",\"expected\":\"...\",\"budget_cap\":2,\"timeout_"
    "sec\":300,\"verify\":\"可选：可执行的检查命令\",\"writes\":false,\"depends_on\":[]}]}\n"
    "```\n"
    "- 任务数量以够用为准，不超过 {max} 个。不要在 JSON 之外再复述清单。";

// This only instructs the lead; PlanSubtasks enforces the same rule on the answer, so the two must
// change together.
constexpr std::string_view kWorkbenchSentence =
    "\nThis is an ZEK Phase 2 workflow: research and propose only. Set writes=false and verify to an empty string. "
    "Never invoke tools, execute files or email. All final operations and approved checks are performed by the "
    "outer workflow.";

constexpr std::string_view kP2Scope =
    "P2_SCOPE: collaboration may only research; execution belongs to the authorized workflow";

}  // namespace

// An unknown route comes back unchanged. The label reaches both the lead's prompt and the note
// written after planning.
std::string RouteLabel(std::string_view route) {
  if (route == task::kRouteAcc) return "准（跨供应商交叉验证 + 机验，主执行端仲裁）";
  if (route == task::kRouteEco) return "省（低价值工序外包，主执行端只读线索流）";
  if (route == task::kRouteFast) return "快（并行派发，主执行端只收口）";
  return std::string(route);
}

std::string PlanSystem(int64_t max_items) { return text::ReplaceAll(kPlanSystem, "{max}", std::to_string(max_items)); }

// Empty history or trail drops its heading as well, so a first round goes from the goal straight
// to the route. A route without a branch below gets its label but no splitting advice.
std::string PlanPrompt(std::string_view goal, std::string_view history, std::string_view trail, std::string_view route,
                       int64_t max_items) {
  std::string out = "## 任务目标（用户本轮请求）\n" + std::string(goal) + "\n\n";
  if (!history.empty()) out += "## 任务对话摘录（此前）\n" + std::string(history) + "\n\n";
  if (!trail.empty()) out += "## 此前轮次的线索流（只读）\n" + std::string(trail) + "\n\n";
  out += "## 本轮路线：" + RouteLabel(route) + "\n";
  if (route == task::kRouteAcc) {
    out += "请拆成便于交叉验证的任务，并为每个任务给出可执行的机验命令（verify 字段）。\n";
  } else if (route == task::kRouteEco) {
    out += "请把检索、扫描、初稿等低价值工序拆成任务外包给低价执行端；需要你亲自判断的部分留到收口。\n";
  } else if (route == task::kRouteFast) {
    out += "请把工作拆成可并行、互不依赖的任务。\n";
  }
  out += fmt::format("\n请按系统提示的格式输出任务清单（最多 {} 个）。", max_items);
  return out;
}

// Expects the round's request to be stored already as the newest message. A failed read looks the
// same as no history, so planning goes on without the excerpt.
std::string Planner::History(const Ctx& ctx, std::string_view task_id) {
  auto msgs = store::ListMessages(rec_.st, ctx, task_id);
  if (!msgs || msgs->size() < 2) return "";
  size_t end = msgs->size() - 1;  // the round's own request is left out
  size_t limit = static_cast<size_t>(rec_.opts.HistoryLimit);
  // Comparing first keeps the unsigned subtraction from wrapping. With five messages and a limit
  // of 2, end is 4 and begin is 2, so messages 2 and 3 are quoted, oldest first.
  size_t begin = end > limit ? end - limit : 0;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    const auto& m = (*msgs)[i];
    std::vector<std::string> parts;
    for (const auto& b : m.Blocks) {
      // Other block kinds are dropped; a message made only of those still gives a line with its
      // role and an empty body.
      if (b.Kind == context::kBlockText || b.Kind == context::kBlockCode || b.Kind == context::kBlockToolResult) {
        parts.push_back(b.Text);
      }
    }
    std::string body = text::Join(parts, "\n");
    if (text::RuneCount(body) > kHistoryRunes) body = std::string(text::FirstRunes(body, kHistoryRunes)) + "…";
    out += fmt::format("[{}] {}\n", m.Role, body);
  }
  return out;
}

// An empty pool is not an error here; it surfaces later, when Expand calls Select.
Result<std::vector<Candidate>> Planner::ListCandidates(const Ctx& ctx) {
  auto accounts = ZEK_TRY(store::ListAccounts(rec_.st, ctx));
  auto models = ZEK_TRY(rec_.Catalog().Models());
  return Candidates(accounts, models);
}

// Keeps plan order and puts an item's workers before its check. On the accurate route, one item
// with two chosen vendors and a verify command gives three subtasks. An error on one item discards
// the whole list.
Result<std::vector<task::Subtask>> Planner::Expand(const Plan& plan, std::string_view route,
                                                   const std::vector<Candidate>& pool) {
  std::vector<task::Subtask> out;
  const auto& items = plan.Subtasks;
  for (size_t i = 0; i < items.size(); ++i) {
    const PlanItem& it = items[i];
    task::Subtask common;
    common.Title = it.Title.empty() ? fmt::format("子任务 {}", i + 1) : it.Title;
    common.Input = it.Input;
    common.Expected = it.Expected;
    common.BudgetCap = it.BudgetCap;
    common.TimeoutSec = it.TimeoutSec;
    common.VerifyCmd = it.Verify;
    common.DependsOn = it.DependsOn;
    common.WritePaths = json::List<std::string>::Empty();
    // The item's workers and its check share this key, which ties them into one group. The
    // position passed is 1-based, so a first item without an id becomes g1.
    common.GroupKey = ItemKey(it, i + 1);

    // None of these arguments depends on the item; only the fast route varies the pick by
    // position, further down.
    auto chosen = ZEK_TRY(Select(rec_.Catalog(), route, pool, rec_.opts.AccVendors));
    // Write targets, binding and channel are set here and not on the common part, so the check
    // copied from that part carries none of them.
    auto worker = [&](const Candidate& c) {
      task::Subtask w = common;
      w.Role = std::string(task::kRoleWorker);
      w.WritePath = it.WritePath;
      if (!it.WritePaths.empty()) w.WritePaths = it.WritePaths;
      w.Binding = c.Binding;
      w.Channel = c.Channel;
      return w;
    };
    if (route == task::kRouteAcc) {
      for (const auto& c : chosen) {
        task::Subtask w = worker(c);
        w.Title = fmt::format("{} · {}", common.Title, c.Binding.Vendor);
        out.push_back(std::move(w));
      }
    } else {
      // Needs a non-empty selection. Select reports an empty pool as an error, which has already
      // returned above.
      Candidate c = chosen.front();
      if (route == task::kRouteFast) c = SpreadAccounts(pool, i, c);
      out.push_back(worker(c));
    }
    // The command becomes the check's input, and the check inherits the item's limits and
    // dependencies. Pushing it last keeps it behind the workers whose output it tests.
    if (!it.Verify.empty()) {
      task::Subtask v = common;
      v.Role = std::string(task::kRoleVerify);
      v.Title = "机验 · " + common.Title;
      v.Input = it.Verify;
      v.Expected = "exit 0";
      out.push_back(std::move(v));
    }
  }
  return out;
}

// What the planning call is given, and what checking its answer needs.
struct Planner::Request {
  std::string system;
  std::string prompt;
  // Stays empty for a workbench task even when the project has a scope.
  std::vector<std::string> paths;               // the write scope offered to the plan
  std::optional<workflow::Snapshot> workbench;  // the task's workbench workflow
};

// A trail that cannot be read is simply left out, but a failing workflow or write scope lookup
// stops the round before the lead is called.
Result<Planner::Request> Planner::PlanRequest(const Ctx& ctx, const task::Project& p, const task::Task& t,
                                              const task::Run& r) {
  Request req;
  std::string hist = History(ctx, t.ID);
  std::string trail_view;
  if (auto entries = store::ListTrail(rec_.st, ctx, t.ID); entries && !entries->empty())
    trail_view = trail::ForLead(*entries, "");
  req.system = PlanSystem(rec_.opts.MaxSubtasks);
  auto scope = rec_.WriteScope(ctx, p);
  auto wf = store::Workflow(rec_.st, ctx, t.ID);
  // Not found is the ordinary case of a task without a workflow. Other errors must fail, since
  // going on would silently lift the research-only restriction.
  if (!wf && !Is(wf.error(), store::kNotFound)) return Fail(Error("store: " + wf.error().Text()));
  if (wf) {
    req.workbench = std::move(*wf);
    req.system += kWorkbenchSentence;
  }
  if (!scope) return Fail(Error("write_policy: " + scope.error().Text()));
  if (!req.workbench) req.paths = std::move(*scope);
  if (!req.paths.empty()) {
    req.system +=
        "\nZEK may apply one batch of 1 to 32 authorized text files per task. Use writes=true and write_paths "
        "(an array) from this exact allowlist: " +
        text::Join(req.paths, ", ") +
        ". Never write files directly. For the accurate route, set verify to json, go or text; proposals are "
        "compared before any write.";
  }
  req.prompt = PlanPrompt(r.Prompt, hist, trail_view, r.Route, rec_.opts.MaxSubtasks);
  return req;
}

// Stores nothing itself: the caller saves the returned list, so a plan refused at any step here
// leaves no subtasks behind.
Result<std::vector<task::Subtask>> Planner::PlanSubtasks(RunCtl& rc, const task::Project& p, const task::Task& t,
                                                         const Request& req, std::string_view answer) {
  const Ctx& ctx = rc.ctx;
  const task::Run r = rc.Snapshot();
  auto parsed = ParsePlan(answer);
  if (!parsed) {
    rec_.Note(ctx, r, "拆分清单无法解析：" + parsed.error().Text());
    return Fail(Error("plan_invalid: " + parsed.error().Text()));
  }
  // Runs before the pool and the general validation, so the round fails with the scope text alone.
  // A verify field of only blanks is accepted.
  if (req.workbench) {
    for (const auto& it : parsed->Subtasks) {
      if (it.Writes || !writeTargets(it).empty() || !text::IsBlank(it.Verify))
        return Fail(Error(std::string(kP2Scope)));
    }
  }
  auto pool = ListCandidates(ctx);
  if (!pool) return Fail(Error("pool: " + pool.error().Text()));
  if (req.workbench) {
    // Account, model and vendor must all match one authorized entry; speed is not compared. An
    // empty model list removes every candidate.
    std::erase_if(*pool, [&](const Candidate& c) {
      return std::none_of(req.workbench->Scope.Models.begin(), req.workbench->Scope.Models.end(), [&](const auto& m) {
        return m.AccountID == c.Binding.AccountID && m.Model == c.Binding.Model && m.Vendor == c.Binding.Vendor;
      });
    });
  }
  // Vendors are counted after the filter above, so the limits reflect what this task may really
  // use.
  PlanLimits lim = Limits(ctx, p, t, r.Route, DistinctVendors(*pool));
  lim.WriteScope = req.paths;
  // All problems are reported together, one per line in the note and joined by semicolons in the
  // failure.
  if (auto problems = Validate(*parsed, lim); !problems.empty()) {
    std::vector<std::string> lines;
    for (const auto& pr : problems) lines.push_back(pr.String());
    rec_.Note(ctx, r, "拆分清单校验未通过（FR-I-014，不派发）：\n- " + text::Join(lines, "\n- "));
    return Fail(Error("plan_invalid: " + text::Join(lines, "; ")));
  }
  auto subs = Expand(*parsed, r.Route, *pool);
  if (!subs) {
    rec_.Note(ctx, r, "无法按路线组建协作端：" + subs.error().Text());
    return Fail(Error("pool: " + subs.error().Text()));
  }
  if (auto decided = DecideBindings(ctx, rc, *subs, *pool); !decided) {
    return Fail(Error("tessly: " + decided.error().Text()));
  }
  return subs;
}

// True means the run has moved to dispatching; on false the caller has nothing to dispatch.
bool Planner::PlanRound(RunCtl& rc, const provider::Channel& channel, const task::Project& p, const task::Task& t,
                        const provider::Binding& lead_binding) {
  bool replanning;
  {
    std::lock_guard lock(rc.mu);
    replanning = rc.run.State == task::kRunPlanning;
  }
  // A run already in planning skips this transition and plans again from the start.
  if (!replanning && !rec_.Transition(rc, task::kRunPlanning)) return false;
  const Ctx& ctx = rc.ctx;
  task::Run r = rc.Snapshot();
  auto failed = [&](const zek::Error& reason) {
    rec_.FailRun(rc, reason.Text());
    return false;
  };

  auto req = PlanRequest(ctx, p, t, r);
  if (!req) return failed(req.error());
  LeadReply reply = CallLead(rc, LeadCall{channel, req->system, req->prompt, p, t, lead_binding, "lead:plan:" + r.ID});
  // Only a cancellation is recorded here. Other lead errors return without calling failed(), and
  // the tests expect exactly one failure note for them.
  if (reply.err) {
    if (reply.Cancelled()) rec_.CancelRun(rc, "cancelled during planning");
    return false;
  }
  // Unmasking comes before both saving and parsing, so the stored plan and the subtasks hold the
  // real values. Without an unmask function the text is used as it is.
  std::string answer = reply.unmask ? reply.unmask(reply.result.Text) : reply.result.Text;
  {
    std::lock_guard lock(rc.mu);
    // Saved before parsing, so a rejected answer is still kept on the run.
    rc.run.Plan = answer;
  }
  auto subs = PlanSubtasks(rc, p, t, *req, answer);
  if (!subs) return failed(subs.error());
  auto created = store::CreateSubtasks(rec_.st, ctx, r.ID, std::move(*subs));
  if (!created) return failed(Error("store: " + created.error().Text()));
  int64_t checks = 0;
  // Events go out only after the whole list is stored, and they use the returned rows because the
  // planned list has been moved from.
  for (const auto& s : *created) {
    rec_.Emit(kEventSubtask, s);
    if (s.Role == task::kRoleVerify) ++checks;
  }
  rec_.Note(ctx, r,
            fmt::format("拆分完成：{} 个子任务（其中机验 {}）· 路线 {}", created->size(), checks, RouteLabel(r.Route)));
  // This is only a warning; the round is still dispatched.
  if (r.Route == task::kRouteAcc && checks == 0) {
    rec_.Note(ctx, r, "准路线没有机验条目：本轮不得标记为通过（FR-I-010）");
  }
  return rec_.Transition(rc, task::kRunDispatching);
}

}  // namespace zek::orchestrator::detail
