// Accurate-route candidate groups: the staged proposals of a round's
// writing workers gathered per plan item, and the structural check of a
// group's proposed contents. Both only read.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "orchestrator/internal.h"

namespace zek::orchestrator::detail {

namespace {

// Identifies exactly what was checked. A later attempt or changed contents no longer match the
// record, so CheckGroup won't accept an old check for them.
struct CheckedProposal {
  std::string ID;
  int64_t Attempt = 0;
  std::string Hash;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &CheckedProposal::ID), json::F("attempt", &CheckedProposal::Attempt),
                      json::F("hash", &CheckedProposal::Hash)};
  }
};

// The structural check record of a group, stored as its verify subtask's
// output.
struct ProposalCheck {
  std::string Rule;
  bool Passed = false;
  json::List<CheckedProposal> Candidates = json::List<CheckedProposal>::Empty();
  static constexpr auto JsonFields() {
    return std::tuple{json::F("rule", &ProposalCheck::Rule), json::F("passed", &ProposalCheck::Passed),
                      json::F("candidates", &ProposalCheck::Candidates)};
  }
};

// Workers without write targets are left out of candidate groups and of their checks.
bool Writing(const task::Subtask& s) { return s.Role == task::kRoleWorker && !s.WriteTargets().empty(); }

}  // namespace

// Goes through the writing workers that share the verify subtask's group key and records the id,
// attempt and hash of each proposal that passes. The first problem ends the check with an error,
// so no partial record is returned.
Result<std::optional<std::string>> WriteArbiter::VerifyAccWriteGroup(const Ctx& ctx, std::string_view run_id,
                                                                     const task::Subtask& v) {
  auto subs = ZEK_TRY(store::ListSubtasks(rec_.st, ctx, run_id));
  // Passed can start as true because a failing candidate returns before the record is written.
  ProposalCheck rec{v.VerifyCmd, true, json::List<CheckedProposal>::Empty()};
  bool any = false;
  for (const auto& s : subs) {
    if (s.GroupKey != v.GroupKey || !Writing(s)) continue;
    any = true;
    if (s.State != task::kSubDone) return Fail(Error("candidate did not complete"));
    auto wp = ZEK_TRY(store::GetWriteProposal(rec_.st, ctx, s.ID, s.Attempt));
    // The bound items are not used here; the call matters for its error when changes don't fit
    // their snapshots.
    ZEK_TRY(writegate::Bind(wp.Snapshots(), wp.Proposal.Changes));
    for (const auto& c : wp.Proposal.Changes) ZEK_TRY(writegate::CheckContent(rec.Rule, c));
    rec.Candidates.push_back(CheckedProposal{s.ID, s.Attempt, writegate::ChangesHash(wp.Proposal.Changes)});
  }
  if (!any) return std::nullopt;
  return json::Write(rec);
}

// Builds the groups in the order their first writing worker is listed. One unfinished writing
// worker fails the whole call, and a round without writing workers gives an empty list.
Result<std::vector<ArbitrationGroup>> WriteArbiter::ArbitrationGroups(const Ctx& ctx, std::string_view run_id) {
  auto subs = ZEK_TRY(store::ListSubtasks(rec_.st, ctx, run_id));
  std::vector<ArbitrationGroup> groups;
  for (const auto& s : subs) {
    if (!Writing(s)) continue;
    if (s.State != task::kSubDone) {
      return Fail(NewError("group {}: worker {} did not finish; no arbitration write", s.GroupKey, s.ID));
    }
    ZEK_TRY(AddCandidate(ctx, groups, s));
  }
  // Runs after the loop above because the vendor count and the comparison with the check record
  // need every candidate of the group.
  for (const auto& g : groups) ZEK_TRY(CheckGroup(ctx, g, subs));
  return groups;
}

zek::Status WriteArbiter::AddCandidate(const Ctx& ctx, std::vector<ArbitrationGroup>& groups, const task::Subtask& s) {
  auto wp = ZEK_TRY(store::GetWriteProposal(rec_.st, ctx, s.ID, s.Attempt));
  auto items = ZEK_TRY(writegate::Bind(wp.Snapshots(), wp.Proposal.Changes));
  auto targets = s.WriteTargets();
  // The count finds missing or extra files, and the lookup below finds wrong ones: with targets a
  // and b, staged files a and c pass the count but fail on c.
  if (items.size() != targets.size()) return Fail(Error("staged files differ from authorized targets"));
  json::List<writegate::Snapshot> bases = json::List<writegate::Snapshot>::Empty();
  json::List<std::string> paths = json::List<std::string>::Empty();
  for (const auto& it : items) {
    if (std::find(targets.begin(), targets.end(), it.Base.Path) == targets.end()) {
      return Fail(Error("staged target mismatch"));
    }
    ZEK_TRY(writegate::CheckContent(s.VerifyCmd, it.Change));
    bases.push_back(it.Base);
    paths.push_back(it.Base.Path);
  }
  auto g = std::find_if(groups.begin(), groups.end(), [&](const ArbitrationGroup& g) { return g.ID == s.GroupKey; });
  // The first candidate fixes the group's paths, snapshots and check rule; later ones are compared
  // with them.
  if (g == groups.end()) {
    ArbitrationGroup created;
    created.Paths = paths;
    created.Bases = bases;
    created.ID = s.GroupKey;
    created.Path = paths.front();
    created.Verify = s.VerifyCmd;
    created.Base = bases.front();
    created.Candidates = json::List<ArbitrationCandidate>::Empty();
    groups.push_back(std::move(created));
    // Adding to the vector can invalidate the iterator, so it is taken again before use.
    g = std::prev(groups.end());
  }
  // The snapshots are compared as JSON text, so their order counts as well as their contents.
  // Candidates made from different file states could not be weighed against each other.
  if (json::Write(g->Bases) != json::Write(bases) || g->Verify != s.VerifyCmd) {
    return Fail(Error("candidates used different file snapshots or checks"));
  }
  ArbitrationCandidate c;
  c.Changes = wp.Proposal.Changes;
  c.ID = s.ID;
  c.Attempt = s.Attempt;
  c.Binding = s.Binding;
  c.Conclusion = wp.Proposal.Conclusion;
  c.Evidence = wp.Proposal.Evidence.IsNull() ? json::List<json::Raw>::Empty() : wp.Proposal.Evidence;
  // Holds the first file's content only; Changes carries the full set.
  c.Content = wp.Proposal.Changes.front().Content;
  c.Hash = writegate::ChangesHash(wp.Proposal.Changes);
  g->Candidates.push_back(std::move(c));
  return Ok();
}

// Requires two distinct vendors, counted through a set so that two workers of one vendor count
// once, and a finished verify subtask whose record covers the current candidates.
zek::Status WriteArbiter::CheckGroup(const Ctx& ctx, const ArbitrationGroup& g, const json::List<task::Subtask>& subs) {
  std::set<std::string> vendors;
  for (const auto& c : g.Candidates) vendors.insert(c.Binding.Vendor);
  if (vendors.size() < 2)
    return Fail(NewError("group {} requires completed proposals from at least two vendors", g.ID));
  bool passes = false;
  for (const auto& v : subs) {
    if (v.GroupKey != g.ID || v.Role != task::kRoleVerify || v.State != task::kSubDone) continue;
    auto out = ZEK_TRY(store::SubtaskOutput(rec_.st, ctx, v.ID));
    ProposalCheck check;
    // A record is skipped when it comes from another attempt, can't be read, did not pass, used
    // another rule or lists a different number of candidates.
    if (out.Attempt != v.Attempt || !json::Read(out.Raw, check) || !check.Passed || check.Rule != g.Verify ||
        check.Candidates.size() != g.Candidates.size()) {
      continue;
    }
    // Each candidate needs an entry equal in id, attempt and hash: a check made on attempt 1 does
    // not cover attempt 2, even with the same contents.
    passes = std::all_of(g.Candidates.begin(), g.Candidates.end(), [&](const ArbitrationCandidate& c) {
      return std::any_of(check.Candidates.begin(), check.Candidates.end(), [&](const CheckedProposal& p) {
        return p.ID == c.ID && p.Attempt == c.Attempt && p.Hash == c.Hash;
      });
    });
  }
  if (!passes) return Fail(NewError("group {}: current proposals have no completed structural check", g.ID));
  return Ok();
}

}  // namespace zek::orchestrator::detail
