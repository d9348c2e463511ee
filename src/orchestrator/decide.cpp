// Binding decisions of the planning phase: for each worker, a shortlist of
// up to four engine choices by the route's own selection, and the decision
// model's pick among them through the core's Decide hook. Without the hook,
// or while the model is not configured, the rules' bindings stand.
#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {

// Choice ids run from c0 to c3 at the most, and the trail note lists no more candidates than this.
constexpr size_t kShortlist = 4;

// What the trail keeps of one decision.
struct DecisionNote {
  provider::Binding binding;
  std::vector<Choice> candidates;
  Trace decision;
  std::string group;
  std::string task;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("binding", &DecisionNote::binding), json::F("candidates", &DecisionNote::candidates),
                      json::F("decision", &DecisionNote::decision), json::F("group", &DecisionNote::group),
                      json::F("task", &DecisionNote::task)};
  }
};

// Gives the text the hook sees for a choice, for example "vendor=anthropic model=haiku45
// speed=fast tags=cheap,fast price=input=1 output=5". A candidate without a price says "unknown",
// so it can't pass for a free one.
std::string Describe(const Candidate& c) {
  std::string price = c.HasPrice
                          ? fmt::format("input={} output={}", FormatFloatG(c.Price.In), FormatFloatG(c.Price.Out))
                          : std::string("unknown");
  return fmt::format("vendor={} model={} speed={} tags={} price={}", c.Binding.Vendor, c.Binding.Model, c.Binding.Speed,
                     text::Join({c.Tags.begin(), c.Tags.end()}, ","), price);
}

}  // namespace

// Rewrites Binding and Channel of the workers in place, in list order. On an error the workers
// before the failing one are already rebound and noted, so `subs` must not be used further as if
// untouched.
zek::Status Planner::DecideBindings(const Ctx& ctx, RunCtl& rc, std::vector<task::Subtask>& subs,
                                    const std::vector<Candidate>& pool) {
  if (!rec_.opts.Decide) return Ok();
  const task::Run r = rc.Snapshot();
  const bool acc = r.Route == task::kRouteAcc;
  // The accurate route ranks its candidates in the fast route's order, while the text given to the
  // hook still names the real route.
  const std::string_view route = acc ? task::kRouteFast : std::string_view(r.Route);
  for (auto& s : subs) {
    if (s.Role != task::kRoleWorker) continue;

    // On the accurate route each worker keeps its vendor.
    std::vector<Candidate> eligible;
    for (const auto& c : pool) {
      if (!acc || c.Binding.Vendor == s.Binding.Vendor) eligible.push_back(c);
    }
    std::vector<Candidate> shortlist;
    while (!eligible.empty() && shortlist.size() < kShortlist) {
      auto picked = ZEK_TRY(Select(rec_.Catalog(), route, eligible, 1));
      Candidate c = picked.front();
      if (acc) c.Binding.Speed = PickSpeed(rec_.Catalog(), c.Binding.Model, {provider::kSpeedStd});
      // Speed is left out of the comparison, so one model on one account takes a single place even
      // when the pool has it at two speeds. It also makes the speed change above harmless here:
      // the picked entry still matches and leaves the pool.
      std::erase_if(eligible, [&](const Candidate& e) {
        return e.Binding.Model == c.Binding.Model && e.Binding.AccountID == c.Binding.AccountID;
      });
      shortlist.push_back(std::move(c));
    }
    if (shortlist.size() < 2) {
      rec_.Note(ctx, r, "决策：仅一个可用候选，按规则分配；未调用 Tessly。");
      continue;
    }

    std::vector<Choice> choices;
    // The number in the id is the index into `shortlist`, and both vectors must keep the same
    // order for the lookup below.
    for (size_t i = 0; i < shortlist.size(); ++i) choices.push_back({fmt::format("c{}", i), Describe(shortlist[i])});
    auto trace = rec_.opts.Decide(ctx, fmt::format("Route={}. Task={}. Goal={}", r.Route, s.Title, s.Input), choices);
    if (!trace) {
      // Ends the whole pass, not just this worker's turn, so the note is written once per round.
      if (Is(trace.error(), ErrDecisionNotConfigured)) {
        rec_.Note(ctx, r, "决策：Tessly 未配置，本轮使用规则分配。");
        return Ok();
      }
      return Fail(trace.error());
    }
    auto chosen = std::find_if(choices.begin(), choices.end(), [&](const Choice& c) { return c.ID == trace->Choice; });
    // An id that was not offered fails the planning instead of falling back to the rules, and the
    // check must come before the index is used.
    if (chosen == choices.end()) return Fail(Error("decision outside shortlist"));
    const Candidate& pick = shortlist[static_cast<size_t>(chosen - choices.begin())];
    s.Binding = pick.Binding;
    s.Channel = pick.Channel;

    // Written after the assignment above, so the note holds the new binding. The entry carries the
    // run's id and an empty subtask id.
    trail::Entry e = NoteEntry("Tessly 真实决策（实验模型，准确性未验收）：" +
                               json::Write(DecisionNote{s.Binding, choices, *trace, s.GroupKey, s.Title}));
    e.Origin.Role = "decision";
    e.Cost.Seconds = trace->Seconds;
    rec_.AddTrail(ctx, r.TaskID, r.ID, "", std::move(e));
  }
  return Ok();
}

}  // namespace zek::orchestrator::detail
