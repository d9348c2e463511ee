/*
 * Produces fixed, offline answers for engine calls, chosen by the prefix of the call's tag. Only
 * short pieces of the prompt flow into them: GoalOf finds the goal for the plan, and FirstLine
 * trims and bounds what is quoted. The plan and the worker triplet are built as JSON values and
 * placed in fenced blocks after some prose. No state is kept, so equal calls give equal answers.
 */
#include "engine/demo.h"

#include "base/json.h"
#include "base/text.h"

namespace zek::engine {

namespace {

constexpr size_t kFirstLineRunes = 40;

std::string PlanJSON(const std::string& goal) {
  auto item = [](std::string id, std::string title, std::string input, std::string expected, double budget,
                 int64_t timeout, bool verify) {
    json::Value v = json::Value::MakeObject();
    v.Set("id", json::Value::String(std::move(id)));
    v.Set("title", json::Value::String(std::move(title)));
    v.Set("input", json::Value::String(std::move(input)));
    v.Set("expected", json::Value::String(std::move(expected)));
    v.Set("budget_cap", json::Value::Number(budget));
    v.Set("timeout_sec", json::Value::Int(timeout));
    // Only s2 gets this member; for the others it is absent rather than empty. It is a command in
    // a JSON string, not a boolean.
    if (verify) v.Set("verify", json::Value::String("true"));  // the plan's check command
    return v;
  };
  json::Value subtasks = json::Value::MakeArray();
  subtasks.Push(item("s1", "侦察：" + goal, "围绕「" + goal + "」列出相关文件、命令与已知事实，只读。",
                     "要点清单（≤10 条）+ 每条一个证据指针", 1, 120, false));
  subtasks.Push(item("s2", "交叉验证：" + goal, "对「" + goal + "」的主要假设找反例；不修改文件。",
                     "反例或「未发现反例」+ 证据指针", 1, 120, true));
  subtasks.Push(
      item("s3", "初稿：" + goal, "为「" + goal + "」写一段 200 字以内的结论初稿。", "Markdown 段落", 0.5, 90, false));
  json::Value plan = json::Value::MakeObject();
  plan.Set("subtasks", std::move(subtasks));
  return json::Write(plan);
}

std::string TripletJSON(const FakeCall& call) {
  json::Value v = json::Value::MakeObject();
  v.Set("conclusion",
        json::Value::String(fmt::format("（假执行端 {}/{}）子任务「{}」已完成：结论可判真假，见证据指针。",
                                        call.Binding.Vendor, call.Binding.Model, FirstLine(call.Input.Prompt))));
  json::Value first = json::Value::MakeObject();
  first.Set("line", json::Value::Int(1));
  first.Set("path", json::Value::String("README.md"));
  json::Value second = json::Value::MakeObject();
  second.Set("cmd", json::Value::String("rg -n TODO ."));
  second.Set("exit", json::Value::Int(0));
  json::Value evidence = json::Value::MakeArray();
  evidence.Push(std::move(first));
  evidence.Push(std::move(second));
  v.Set("evidence", std::move(evidence));
  return json::Write(v);
}

constexpr std::string_view kClosing =
    "（假执行端 · "
    "收口）已按线索流汇总：三元组中的结论互不矛盾；失败清单见线索流。**这是脚本回答，不是真实模型输出。**\n\n"
    "- 结论 1：侦察项已回收，证据指针可回溯\n"
    "- 结论 2：交叉验证未发现反例（机验 exit 0）\n"
    "- 结论 3：初稿可作为交付件起点";

}  // namespace

std::string FirstLine(std::string_view s) {
  std::string_view t = text::TrimSpace(s);
  // A missing break gives npos, the largest value, so min picks the earlier break or keeps the
  // whole text: "ab\r\ncd" is cut at 2.
  t = t.substr(0, std::min(t.find('\n'), t.find('\r')));
  if (text::RuneCount(t) <= kFirstLineRunes) return std::string(t);
  // Counting runes keeps a multi-byte character whole; 41 runes become 40 plus the ellipsis.
  return std::string(text::FirstRunes(t, kFirstLineRunes)) + "…";
}

std::string GoalOf(std::string_view prompt) {
  auto lines = text::Split(prompt, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!text::HasPrefix(text::TrimSpace(lines[i]), "## 任务目标")) continue;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (!text::IsBlank(lines[j])) return FirstLine(lines[j]);
    }
    // Only the first heading counts; when nothing but blank lines follow it, the prompt's first
    // line is used.
    break;
  }
  return FirstLine(prompt);
}

Outcome DemoScript(const FakeCall& call) {
  const Input& in = call.Input;
  CallResult r;
  r.Usage.Known = true;
  // The estimate is by bytes, not runes: a 300-byte prompt counts as 100 + 800 = 900 tokens.
  r.Usage.InputTokens = static_cast<int64_t>(in.Prompt.size() / 3) + 800;
  r.Usage.OutputTokens = 160;
  r.Usage.Tier = std::string(kTierLocalEst);
  if (text::HasPrefix(in.Tag, "lead:plan")) {
    r.Text = "（假执行端）拆分如下：\n```json\n" + PlanJSON(GoalOf(in.Prompt)) + "\n```";
    r.SessionID = "fake-lead";
  } else if (text::HasPrefix(in.Tag, "lead:close")) {
    r.Text = std::string(kClosing);
    r.SessionID = "fake-lead";
  } else if (text::HasPrefix(in.Tag, "chat:")) {
    r.Text = "（假执行端）收到：" + FirstLine(in.Prompt) +
             "\n\n这是 ZEK_ENGINE=fake 的脚本回答，不是真实模型输出；接入厂商 CLI 后这里才是真的。";
    r.SessionID = "fake-chat";
  } else {
    // Tags such as "lead:arbitrate:2" also end up here, and the session id stays empty.
    r.Text = "（假执行端原文）逐步分析……（此处为原文，只入档案，不进主执行端上下文）\n\n```json\n" + TripletJSON(call) +
             "\n```";
  }
  return {std::move(r), {}};
}

}  // namespace zek::engine
