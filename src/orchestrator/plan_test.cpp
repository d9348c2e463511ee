/*
 * Table-driven tests for plan parsing, plan validation and the start condition of stored subtasks.
 * Small builders make inputs that are valid by default, so each case changes just what it is about
 * and an unexpected extra finding fails it. Findings are compared as rendered text, which pins the
 * wording along with the rules. Validate's findings must also match in order, while those of
 * validateDependencies are compared without order.
 */
#include "orchestrator/plan.h"

#include <gtest/gtest.h>

#include <set>

namespace zek::orchestrator {
namespace {

// An empty info string gives a bare fence. No newline follows the closing fence, so two blocks
// joined directly put six backticks in a row; the parser must consume the first block's closing
// fence before it looks for the next opening one.
std::string Fenced(std::string_view body, std::string_view info = "json") {
  return "```" + std::string(info) + "\n" + std::string(body) + "\n```";
}

TEST(ParsePlan, FindsTheRightCandidate) {
  struct Case {
    std::string name;
    std::string answer;
    std::vector<std::string> ids;  // the items found
    std::string error;             // or the error
  };
  // The space in "{ \"subtasks\"" is deliberate in many inputs: it keeps the tail rule from
  // matching, so the case exercises the fence rule alone. Inputs written without it can be found
  // by both rules. That is why the capital "JSON" block yields nothing while the compact "js"
  // block is still picked up.
  std::vector<Case> cases = {
      {"last fenced block wins",
       "first:\n" + Fenced(R"({ "subtasks":[{"id":"a"}]})") + "\nthen:\n" + Fenced(R"({ "subtasks":[{"id":"b"}]})"),
       {"b"}},
      // A compact first block also begins the {"subtasks" tail; the later
      // block still wins, however it is written.
      {"a compact draft loses to the later block",
       "draft:\n" + Fenced(R"({"subtasks":[{"id":"a"}]})") + "\ncorrected:\n" + Fenced(R"({ "subtasks":[{"id":"b"}]})"),
       {"b"}},
      {"a compact draft loses to a later pretty-printed block",
       Fenced(R"({"subtasks":[{"id":"a"}]})") + "\n" + Fenced("{\n  \"subtasks\": [\n    {\"id\": \"b\"}\n  ]\n}"),
       {"b"}},
      {"a plan in prose after a fenced draft wins",
       Fenced(R"({ "subtasks":[{"id":"a"}]})") + "\nFinal: {\"subtasks\":[{\"id\":\"b\"}]}",
       {"b"}},
      {"a later block without subtasks leaves the tail",
       R"(Plan: {"subtasks":[{"id":"t"}]})" + std::string("\n") + Fenced(R"({"note":"x"})"),
       {"t"}},
      {"fence without info string", "x\n" + Fenced(R"({"tasks":[{"id":"t1"},{"id":"t2"}]})", ""), {"t1", "t2"}},
      {"whole answer object", R"(  {"subtasks":[{"id":"w"}]}  )", {"w"}},
      {"tail object with prose after it", R"(Here: {"subtasks":[{"id":"tail"}]} and some closing words.)", {"tail"}},
      {"tasks moved to subtasks", Fenced(R"({"tasks":[{"id":"m"}]})"), {"m"}},
      {"empty subtasks is a plan", Fenced(R"({"subtasks":[]})"), {}},
      {"null subtasks is no plan; earlier block used",
       Fenced(R"({ "subtasks":[{"id":"early"}]})") + Fenced(R"({ "subtasks":null})"),
       {"early"}},
      {"empty tasks beside subtasks is ambiguous",
       Fenced(R"({ "subtasks":[{"id":"early"}]})") + Fenced(R"({"tasks":[],"subtasks":[{"id":"x"}]})"),
       {},
       "ambiguous plan: both tasks and subtasks"},
      {"JSON in capitals is no candidate",
       Fenced(R"({ "subtasks":[{"id":"u"}]})", "JSON"),
       {},
       "no subtasks JSON block in lead output"},
      {"js info string is no candidate",
       Fenced(R"({ "subtasks":[{"id":"u"}]})", "js"),
       {},
       "no subtasks JSON block in lead output"},
      {"js block caught by the tail rule", "```js\n{\"subtasks\":[{\"id\":\"u\"}]}\n```", {"u"}},
      {"member names without case", Fenced(R"({"SubTasks":[{"ID":"c","Budget_Cap":2}]})"), {"c"}},
      {"no plan at all", "I cannot help with that.", {}, "no subtasks JSON block in lead output"},
      {"object without items", Fenced(R"({"note":"nothing"})"), {}, "no subtasks JSON block in lead output"},
  };
  for (const auto& c : cases) {
    auto p = ParsePlan(c.answer);
    // For an expected error the ids are not looked at; a case with neither ids nor an error
    // expects an accepted plan without items.
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    // Holds for both spellings, since ParsePlan moves the items over to Subtasks.
    EXPECT_TRUE(p->Tasks.empty()) << c.name;
    std::vector<std::string> ids;
    for (const auto& it : p->Subtasks) ids.push_back(it.ID);
    EXPECT_EQ(ids, c.ids) << c.name;
  }
}

// Candidates are tried from the last to the first, so the first block is the last to fail and its
// error is the one that remains.
TEST(ParsePlan, DecodingErrorOfTheFirstFailingCandidate) {
  // Both fenced blocks are broken; the error reported is the first one's.
  auto p =
      ParsePlan(Fenced(R"({ "subtasks":[{"budget_cap":"two"}]})") + Fenced(R"({ "subtasks":[{"timeout_sec":1.5}]})"));
  ASSERT_FALSE(p);
  // The expected text is taken from parsing the first block alone, so the test does not depend on
  // the JSON reader's wording.
  EXPECT_EQ(p.error().Text(), ParsePlan(Fenced(R"({ "subtasks":[{"budget_cap":"two"}]})")).error().Text());
  // Shows that the two blocks give different errors; without this the check above could pass
  // whichever error was kept.
  EXPECT_NE(p.error().Text(), ParsePlan(Fenced(R"({ "subtasks":[{"timeout_sec":1.5}]})")).error().Text());
}

// Fills in all four required elements, so the item passes Validate under the base limits unless a
// case alters it.
PlanItem Item(std::string id, double cap = 1, std::vector<std::string> deps = {}) {
  PlanItem it;
  it.ID = std::move(id);
  it.Title = "T " + it.ID;
  it.Input = "in";
  it.Expected = "out";
  it.BudgetCap = cap;
  it.TimeoutSec = 60;
  it.DependsOn = json::List<std::string>(deps);
  return it;
}

// Keeps the order of the findings, which the Validate table relies on.
std::vector<std::string> Texts(const std::vector<Problem>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(Validate, Findings) {
  // The base limits have no budget caps, no subtask cap and an empty write scope. A case must set
  // HasTaskLeft or HasProjectLeft itself for a remaining budget to count.
  PlanLimits base;
  base.Route = "eco";
  base.MaxSubtasks = 20;
  base.Vendors = 3;
  struct Case {
    std::string name;
    std::vector<PlanItem> items;
    std::function<void(PlanLimits&)> limits;
    std::vector<std::string> want;
  };
  // Authorizes nothing by itself: the paths must also be put in the case's WriteScope.
  auto writer = [](std::string id, std::vector<std::string> paths, bool writes = true, std::string verify = "") {
    PlanItem it = Item(std::move(id));
    it.WritePaths = json::List<std::string>(paths);
    it.Writes = writes;
    it.Verify = std::move(verify);
    return it;
  };
  std::vector<Case> cases = {
      {"accepted", {Item("a"), Item("b", 2, {"a"})}, nullptr, {}},
      {"empty plan reports only that",
       {},
       [](PlanLimits& l) {
         // An accurate round with one vendor would be a finding of its own; its absence from the
         // expected list proves the early return.
         l.Route = "acc";
         l.Vendors = 1;
       },
       {"清单为空"}},
      {"too many items",
       {Item("a"), Item("b"), Item("c")},
       [](PlanLimits& l) { l.MaxSubtasks = 2; },
       {"子任务 3 个，超过上限 2"}},
      {"four elements and labels",
       {[] {
          // Without an id the title labels the finding. The item below has neither, so it is named
          // by its 1-based position, "#2".
          PlanItem it;
          it.Title = "named";
          return it;
        }(),
        [] {
          PlanItem it;
          it.Input = "x";
          return it;
        }()},
       nullptr,
       {"named: 缺四要素：input, expected, budget_cap, timeout_sec",
        "#2: 缺四要素：expected, budget_cap, timeout_sec"}},
      {"duplicate id", {Item("a"), Item("a")}, nullptr, {"a: duplicate task ID", "a: id 重复"}},
      {"subtask cap",
       {Item("a", 3)},
       [](PlanLimits& l) { l.SubtaskCap = 2.5; },
       {"a: budget_cap 3.00 超过工程的子任务上限 2.50"}},
      {"task budget on the accurate route counts twice",
       {Item("a", 1), Item("b", 2)},
       [](PlanLimits& l) {
         // The caps add up to 3 and are doubled to 6, which exceeds the 5 left; on another route
         // the same plan would fit.
         l.Route = "acc";
         l.TaskLeft = 5;
         l.HasTaskLeft = true;
       },
       {"子任务预算合计 6.00 超过任务预算剩余 5.00"}},
      {"project budget",
       {Item("a", 4)},
       [](PlanLimits& l) {
         // A negative remainder is still a limit, not a sign for "no cap". The item's cap of 4 is
         // not doubled here because the route is "eco".
         l.ProjectLeft = -1;
         l.HasProjectLeft = true;
       },
       {"子任务预算合计 4.00 超过工程预算剩余 -1.00"}},
      {"accurate route needs two vendors",
       {Item("a")},
       [](PlanLimits& l) {
         // The vendor rule applies even though the plan writes no files.
         l.Route = "acc";
         l.Vendors = 1;
       },
       {"准路线需要 ≥2 个不同供应商的可用协作端，现在只有 1"}},
      {"empty scope authorizes nothing",
       {writer("w", {"a.json"})},
       nullptr,
       {"w: write path is not explicitly authorized"}},
      {"writes flag false",
       {writer("w", {"a.json", "b.json"}, false)},
       [](PlanLimits& l) {
         // Both paths are in scope, so the findings come from the writes flag alone, one for each
         // path.
         l.WriteScope = {"a.json", "b.json"};
       },
       {"w: write path is not explicitly authorized", "w: write path is not explicitly authorized"}},
      {"writes without targets",
       {[] {
         // This finding comes from validateDependencies: with no targets, the loop over paths has
         // nothing to report.
         PlanItem it = Item("w");
         it.Writes = true;
         return it;
       }()},
       nullptr,
       {"w: writes require an explicit authorized write_path"}},
      {"same file in two letter cases",
       {writer("w", {"a.json"}), writer("v", {"A.json"})},
       [](PlanLimits& l) {
         // Both spellings are authorized, leaving the lower-case comparison as the one rule that
         // can object. The second item gets the finding because the first has already claimed the
         // path.
         l.WriteScope = {"a.json", "A.json"};
       },
       {"v: only one plan group per write path is supported"}},
      {"both write forms, bad path, accurate verify",
       {[&] {
         // The list takes precedence over the single path, so the targets are "../x" and "a.json".
         // The first fails path validation and skips the remaining path rules; the second is
         // authorized but has a command where the accurate route wants a content kind. That makes
         // three findings, not more.
         PlanItem it = writer("w", {"../x", "a.json"}, true, "npm test");
         it.WritePath = "a.json";
         return it;
       }()},
       [](PlanLimits& l) {
         l.WriteScope = {"a.json"};
         l.Route = "acc";
       },
       {"w: use write_paths or write_path, not both", "w: hidden, traversal or ambiguous path denied",
        "w: accurate writes require verify=json, go or text"}},
  };
  for (const auto& c : cases) {
    PlanLimits l = base;
    // A case with nullptr leaves the base limits as they are.
    if (c.limits) c.limits(l);
    Plan p;
    p.Subtasks = json::List<PlanItem>(c.items);
    EXPECT_EQ(Texts(Validate(p, l)), c.want) << c.name;
  }
}

// Three items of 11 files each stay below the limit for one item but make 33 together, so the
// batch rule is the single one broken.
TEST(Validate, AccurateBatchOfMoreThan32Files) {
  PlanLimits l;
  l.Route = "acc";
  l.Vendors = 2;
  Plan p;
  for (int i = 0; i < 3; ++i) {
    PlanItem it = Item("w" + std::to_string(i));
    it.Writes = true;
    it.Verify = "json";
    for (int f = 0; f < 11; ++f) {
      std::string path = "f" + std::to_string(i) + "_" + std::to_string(f) + ".json";
      // Each path is put in both the item and the scope, so no authorization finding can appear.
      it.WritePaths.push_back(path);
      l.WriteScope.push_back(path);
    }
    p.Subtasks.push_back(it);
  }
  EXPECT_EQ(Texts(Validate(p, l)),
            std::vector<std::string>{"accurate round supports at most 32 files in its write batch"});
}

// A multiset ignores the order in which the graph walk reports findings but still checks how often
// each occurs.
TEST(ValidateDependencies, Findings) {
  using Set = std::multiset<std::string>;
  struct Case {
    std::string name;
    std::vector<PlanItem> items;
    Set want;
  };
  // Without an id the items take the keys "g1", "g2" and so on, which lets another item depend on
  // them by position.
  auto anon = [](std::vector<std::string> deps) {
    PlanItem it = Item("", 1, std::move(deps));
    return it;
  };
  std::vector<Case> cases = {
      {"keys by position", {anon({}), anon({"g1"})}, {}},
      {"unknown and repeated",
       {Item("a", 1, {"zz", "b", "b"}), Item("b")},
       {"a: unknown dependency: zz", "a: duplicate dependency: b"}},
      {"self dependency", {Item("a", 1, {"a"})}, {"a: cyclic task dependency"}},
  };
  for (const auto& c : cases) {
    auto got = Texts(validateDependencies(c.items));
    EXPECT_EQ(Set(got.begin(), got.end()), c.want) << c.name;
  }
  // A cycle of three gives at least one cycle finding, whichever key it names.
  auto got = validateDependencies({Item("a", 1, {"c"}), Item("b", 1, {"a"}), Item("c", 1, {"b"})});
  ASSERT_FALSE(got.empty());
  // An item that leads into the cycle must not be reported for another reason, such as an unknown
  // dependency.
  for (const auto& p : got) EXPECT_EQ(p.Reason, "cyclic task dependency");
}

// The title is derived from the id because dependencyState names the blocking subtask by its
// title.
task::Subtask Sub(std::string id, std::string group, std::string state, std::string role = "worker",
                  std::vector<std::string> deps = {}) {
  task::Subtask s;
  s.ID = id;
  s.Title = "title " + id;
  s.GroupKey = std::move(group);
  s.State = std::move(state);
  s.Role = std::move(role);
  s.DependsOn = json::List<std::string>(deps);
  return s;
}

// An empty reason with ready false means "wait", while a non-empty reason means the subtask can
// never run; the cases check both values to keep the two apart.
TEST(DependencyState, Table) {
  struct Case {
    std::string name;
    std::vector<task::Subtask> all;
    size_t which;
    bool ready;
    std::string reason;
  };
  // In the verify cases the three subtasks share group "a" and list no dependencies, so the wait
  // comes from the role rule alone. The last case turns it round: a queued worker stays ready
  // although its group's verify subtask has failed.
  std::vector<Case> cases = {
      {"no dependencies", {Sub("1", "a", "queued")}, 0, true, ""},
      {"upstream done", {Sub("1", "a", "done"), Sub("2", "b", "queued", "worker", {"a"})}, 1, true, ""},
      {"upstream running", {Sub("1", "a", "running"), Sub("2", "b", "queued", "worker", {"a"})}, 1, false, ""},
      {"upstream failed",
       {Sub("1", "a", "failed"), Sub("2", "b", "queued", "worker", {"a"})},
       1,
       false,
       "dependency did not complete: title 1"},
      {"missing key", {Sub("2", "b", "queued", "worker", {"zz"})}, 0, false, "missing dependency: zz"},
      {"verify waits for its own workers",
       {Sub("1", "a", "done"), Sub("2", "a", "running"), Sub("3", "a", "queued", "verify")},
       2,
       false,
       ""},
      {"verify fails with a cancelled worker",
       {Sub("1", "a", "done"), Sub("2", "a", "cancelled"), Sub("3", "a", "queued", "verify")},
       2,
       false,
       "dependency did not complete: title 2"},
      {"worker ignores its group's verify", {Sub("1", "a", "queued"), Sub("2", "a", "failed", "verify")}, 0, true, ""},
  };
  for (const auto& c : cases) {
    // The subtask under test is itself part of the list, as in a stored round; it is skipped by
    // its ID, so ids must be unique within a case.
    auto [ready, reason] = dependencyState(c.all, c.all[c.which]);
    EXPECT_EQ(ready, c.ready) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace zek::orchestrator
