/*
 * Moves a workflow snapshot from a checked start request to an accepted result. New builds the
 * snapshot, Understand stores the brief and asks for authorization or more answers, Apply carries
 * out the user's commands, and Finish turns a model reply into the next artifact for review.
 * ScopeHash ties these together: Understand publishes it, "authorize" must quote it, and Finish
 * recomputes it before taking a result. CurrentSources supplies the file contents that new changes
 * are tested against. The state functions run their tests before their first write to the
 * snapshot, and later edits must keep that order.
 */
#include "workflow/workflow.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "base/codec.h"
#include "base/text.h"
#include "workflow/scenes.h"

namespace zek::workflow {

namespace {

constexpr std::string_view kAllScenes[] = {kSceneCoding, kSceneKnowledge, kSceneSupport, kSceneSales, kSceneVideo};

// A kind added here also needs its own branch in Apply, because the last branch there treats
// whatever is left as "cancel".
constexpr std::string_view kAllKinds[] = {kAuthorize, kAnswer, kPause, kResume,  kRevise, kApply,
                                          kSend,      kLookup, kCheck, kDeliver, kAccept, kCancel};

template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Takes braced lists written at the call, where the array overload above serves the named tables.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Writes `"name":` and the value's canonical JSON.
template <typename T>
void Member(json::Writer& w, bool& first, std::string_view name, const T& v) {
  if (!first) w.Raw(',');
  first = false;
  w.String(name);
  w.Raw(':');
  json::WriteValue(w, v);
}

template <typename T>
Status DecodeStrict(std::string_view reply, T& target) {
  if (reply.size() > kMaxReplyBytes) return Fail(ErrInvalid);
  // Parsing goes into a local value, so a reply that fails halfway cannot leave the target partly
  // filled.
  T out{};
  if (!json::Read(reply, out, json::Mode::kStrict)) return Fail(ErrInvalid);
  target = std::move(out);
  return Ok();
}

// The verify kind of a changed file, by the extension of its last element.
std::string_view KindOf(std::string_view path) {
  std::string_view base = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  // Only the last element is searched, so "v1.go/readme" gives "text", while "src/Main.GO" gives
  // "go" after lower-casing.
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "text";
  std::string ext = text::ToLower(base.substr(dot));
  if (ext == ".go") return "go";
  if (ext == ".json") return "json";
  return "text";
}

// Counts matches that do not overlap. The search advances by the length of sub, so sub must not be
// empty.
size_t Count(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
  return n;
}

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The tests of Finish's step over the outcome's changes.
Status CheckChanges(const Snapshot& s, const json::List<writegate::Change>& changes) {
  json::List<writegate::Snapshot> current = s.CurrentSources();
  std::map<std::string_view, const writegate::Snapshot*> by_path;
  // The map holds views and pointers into current, which must therefore stay alive and unchanged
  // until the loop below ends.
  for (const auto& src : current) by_path.emplace(src.Path, &src);
  std::set<std::string_view> seen;
  for (const auto& c : changes) {
    auto it = by_path.find(c.Path);
    // A change may only touch a listed source, once per outcome, and must start from its current
    // content. After an earlier artifact was applied, that means the hash of the applied content,
    // not of the original source.
    if (it == by_path.end() || !seen.insert(c.Path).second || c.BeforeSHA256 != it->second->SHA256) {
      return Fail(ErrScope);
    }
    if (c.Content.size() > writegate::kMaxFileBytes || c.Content.find('\0') != std::string::npos) {
      return Fail(ErrScope);
    }
    const std::string& before = it->second->Content;
    // The byte order mark must be kept if the file had one and must not be added if it had none.
    if (text::HasPrefix(c.Content, kBOM) != text::HasPrefix(before, kBOM)) return Fail(ErrInvalid);
    // Once the old content has a CRLF, each newline in the new content must be part of one. For
    // example "a\r\nb\n" has two newlines but one CRLF and is refused.
    if (before.find("\r\n") != std::string::npos && Count(c.Content, "\n") != Count(c.Content, "\r\n")) {
      return Fail(ErrInvalid);
    }
    if (!writegate::CheckContent(KindOf(c.Path), c)) return Fail(ErrInvalid);
  }
  return Ok();
}

// The tests of "accept" beyond the state.
bool Acceptable(const Snapshot& s, const Artifact& latest) {
  if (!latest.Outcome.Changes.empty() && !latest.Applied) return false;
  // Before protocol 2 there is no delivery to wait for, so the fulfillment is not looked at.
  if (s.Protocol < 2) return true;
  const Fulfillment& f = latest.Fulfillment;
  if (f.Files.empty() || !f.Error.empty()) return false;
  if (s.Scene == kSceneVideo && !f.Rendered) return false;
  // Comparing the counts catches a partial run: three checks in the scope with two results are not
  // enough, even if both succeeded.
  if (!s.Scope.Checks.empty() && f.Checks.size() != s.Scope.Checks.size()) return false;
  for (const auto& r : f.Checks) {
    if (!r.Success) return false;
  }
  if (!s.Scope.Recipients.empty() && !f.Sent) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- snapshot

std::string Snapshot::ScopeHash() const {
  // The member names and their order are part of the hash, so changing either makes existing
  // grants stop matching. Supplement, Instruction and applied changes are left out, which lets a
  // revision run under the grant already given.
  std::string out;
  json::Writer w(out);
  bool first = true;
  w.Raw('{');
  Member(w, first, "TaskID", TaskID);
  Member(w, first, "Scene", Scene);
  Member(w, first, "Goal", Goal);
  Member(w, first, "Root", Root);
  Member(w, first, "Owner", Owner);
  Member(w, first, "Binding", Binding);
  Member(w, first, "Brief", Brief);
  Member(w, first, "Sources", Sources);
  w.Raw('}');
  // The scope and work mode are hashed separately and their digest is appended to the JSON text
  // before the final hash. Lower protocols skip this, so their hashes do not depend on those two
  // fields.
  if (Protocol >= 2) {
    std::string part;
    json::Writer pw(part);
    bool pfirst = true;
    pw.Raw('{');
    Member(pw, pfirst, "Scope", Scope);
    Member(pw, pfirst, "Mode", WorkMode);
    pw.Raw('}');
    out += Sha256Hex(part);
  }
  return Sha256Hex(out);
}

json::List<writegate::Snapshot> Snapshot::CurrentSources() const {
  json::List<writegate::Snapshot> out = json::List<writegate::Snapshot>::Empty();
  out.insert(out.end(), Sources.begin(), Sources.end());
  // Artifacts are laid over in list order, so when two applied ones change the same path the later
  // content wins.
  for (const auto& a : Artifacts) {
    if (!a.Applied) continue;
    for (const auto& c : a.Outcome.Changes) {
      for (auto& src : out) {
        if (src.Path != c.Path) continue;
        src.Content = c.Content;
        // The hash must follow the content, since CheckChanges compares it with the BeforeSHA256
        // of the next change. This also replaces the "absent" mark of a file that an applied
        // change has created.
        src.SHA256 = writegate::ContentHash(c.Content);
      }
    }
  }
  return out;
}

Result<Snapshot> New(std::string_view task_id, std::string_view scene, std::string_view goal, std::string_view root,
                     const provider::Binding& binding, const json::List<writegate::Snapshot>& sources) {
  if (task_id.empty() || !OneOf(scene, kAllScenes) || text::IsBlank(goal) || goal.size() > kMaxGoalBytes ||
      sources.size() > kMaxSources) {
    return Fail(ErrInvalid);
  }
  std::set<std::string> seen;
  // The goal counts towards the input limit: a goal of 16,000 bytes leaves 49,536 for the sources.
  size_t total = goal.size();
  for (const auto& src : sources) {
    if (!writegate::ValidatePath(src.Path)) return Fail(ErrInvalid);
    // Paths are compared in lower case, so "A.go" and "a.go" together are refused as one file
    // listed twice.
    if (!seen.insert(text::ToLower(src.Path)).second) return Fail(ErrInvalid);
    if (src.SHA256 == writegate::kAbsent) {
      if (!src.Content.empty()) return Fail(ErrInvalid);
    } else if (src.SHA256 != writegate::ContentHash(src.Content)) {
      return Fail(ErrInvalid);
    }
    total += src.Content.size();
  }
  if (total > kMaxInputBytes) return Fail(ErrInvalid);

  Snapshot s;
  s.State = std::string(kUnderstanding);
  s.TaskID = std::string(task_id);
  s.Scene = std::string(scene);
  s.Goal = std::string(goal);
  s.Root = std::string(root);
  s.Binding = binding;
  s.Sources = sources;
  s.Questions = json::List<Question>::Empty();
  s.Artifacts = json::List<Artifact>::Empty();
  return s;
}

Status Decode(std::string_view reply, UnderstandingResult& target) { return DecodeStrict(reply, target); }
Status Decode(std::string_view reply, Outcome& target) { return DecodeStrict(reply, target); }

bool Bounded(const json::List<std::string>& list, size_t least, size_t most) {
  if (list.size() < least || list.size() > most) return false;
  // An empty list passes this test, so least alone decides whether a list may be empty.
  return std::all_of(list.begin(), list.end(),
                     [](const std::string& item) { return !text::IsBlank(item) && item.size() <= kMaxItemBytes; });
}

// ---------------------------------------------------------------- state machine

Status Apply(Snapshot& s, const Command& c) {
  // This comes first so that a command from an outdated page is reported as a conflict, whatever
  // else is wrong with it. The revision is compared here but not advanced.
  if (c.TaskID != s.TaskID || c.Revision != s.Revision) return Fail(ErrConflict);
  if (c.Text.size() > kMaxGoalBytes) return Fail(ErrInvalid);
  if (!OneOf(c.Kind, kAllKinds)) return Fail(ErrInvalid);

  const std::string_view kind = c.Kind;
  const Artifact* latest = s.Artifacts.empty() ? nullptr : &s.Artifacts.back();
  const bool delivery = OneOf(kind, {kSend, kLookup, kCheck, kDeliver});
  // The delivery branch further down uses latest without a null test and relies on this line.
  if (delivery && (s.State != kReview || s.Protocol < 2 || latest == nullptr || !s.Grant)) return Fail(ErrState);

  // All tests come first; `change` makes the kind's changes afterwards.
  std::function<void()> change;
  if (kind == kAuthorize) {
    if (s.State != kAwaitingAuthorization || s.Grant) return Fail(ErrState);
    // The hash is recomputed from the snapshot rather than read from PermissionHash, so the user
    // authorizes exactly what is stored now.
    if (c.ScopeHash != s.ScopeHash()) return Fail(ErrScope);
    if (c.Write && (s.Scene != kSceneCoding || s.Sources.empty())) return Fail(ErrScope);
    change = [&] {
      s.Grant = workflow::Grant{c.ScopeHash, c.Write};
      s.State = std::string(kWorking);
    };
  } else if (kind == kAnswer) {
    if (!OneOf(s.State, {kClarifying, kBlocked})) return Fail(ErrState);
    // The limit covers the answers gathered over all rounds, not just this one.
    if (text::IsBlank(c.Text) || s.Supplement.size() + c.Text.size() > kMaxInputBytes) return Fail(ErrInvalid);
    change = [&] {
      s.Supplement += '\n';
      s.Supplement += c.Text;
      // ClarifyRounds is not reset, so after a block one more reply with questions blocks the
      // workflow again.
      s.Questions = json::List<Question>::Empty();
      s.State = std::string(kUnderstanding);
    };
  } else if (kind == kPause) {
    if (!OneOf(s.State, {kUnderstanding, kWorking, kDelivering})) return Fail(ErrState);
    change = [&] {
      // The state must be saved before the next line overwrites it, as "resume" goes back to this
      // value.
      s.ResumeState = s.State;
      s.State = std::string(kPaused);
    };
  } else if (kind == kResume) {
    if (!OneOf(s.State, {kPaused, kFailed})) return Fail(ErrState);
    if (!OneOf(s.ResumeState, {kUnderstanding, kWorking, kReview})) return Fail(ErrState);
    change = [&] { s.State = s.ResumeState; };
  } else if (kind == kRevise) {
    if (!OneOf(s.State, {kReview, kCompleted})) return Fail(ErrState);
    // The grant stays in force for the new round. The artifact limit is tested here already,
    // because Finish would refuse a result beyond it.
    if (text::IsBlank(c.Text) || !s.Grant || s.Artifacts.size() >= kMaxArtifacts) return Fail(ErrInvalid);
    change = [&] {
      s.Instruction = c.Text;
      s.State = std::string(kWorking);
    };
  } else if (kind == kApply) {
    if (s.State != kReview) return Fail(ErrState);
    if (!s.Grant || !s.Grant->Write || latest == nullptr || latest->Applied || latest->Outcome.Changes.empty()) {
      return Fail(ErrState);
    }
    change = [&] {
      // Only the request is recorded here; the Applied flag of the artifact is left untouched.
      s.ApplyID = c.RequestID;
      s.State = std::string(kApplying);
    };
  } else if (delivery) {
    if (kind == kSend || kind == kLookup) {
      if (!latest->Outcome.Scene.Mail || s.Scope.Recipients.empty() || latest->Fulfillment.Sent) {
        return Fail(ErrState);
      }
    } else if (kind == kCheck) {
      // Checks run against the changed files, so pending changes have to be applied first.
      if (!latest->Outcome.Changes.empty() && !latest->Applied) return Fail(ErrState);
    }
    change = [&] {
      // Four kinds share the state "delivering", and Dispatch keeps which of them was asked for.
      s.Dispatch = std::string(kind);
      s.ApplyID = c.RequestID;
      s.State = std::string(kDelivering);
    };
  } else if (kind == kAccept) {
    if (s.State != kReview || latest == nullptr) return Fail(ErrState);
    if (!Acceptable(s, *latest)) return Fail(ErrState);
    change = [&] {
      s.Artifacts.back().Accepted = true;
      s.State = std::string(kCompleted);
    };
  } else {  // cancel
    if (OneOf(s.State, {kApplying, kCompleted, kCancelled})) return Fail(ErrState);
    change = [&] {
      // Keeps a trace that the workflow was cancelled in the middle of a delivery.
      if (s.State == kDelivering) s.ResumeState = std::string(kDelivering);
      s.State = std::string(kCancelled);
    };
  }
  change();
  s.Error.clear();
  return Ok();
}

Status Understand(Snapshot& s, const UnderstandingResult& reply) {
  if (s.State != kUnderstanding) return Fail(ErrState);
  const Brief& b = reply.Brief;
  if (text::IsBlank(b.Goal) || b.Goal.size() > kMaxGoalBytes || !Bounded(b.Deliverables, 1, 12) ||
      !Bounded(b.Acceptance, 1, 12) || reply.Questions.size() > 6) {
    return Fail(ErrInvalid);
  }
  std::set<std::string_view> ids;
  for (const auto& q : reply.Questions) {
    // Ids must be unique within the reply; a repeated one makes the insert fail and refuses the
    // whole reply.
    if (q.ID.empty() || q.ID.size() > 80 || !ids.insert(q.ID).second) return Fail(ErrInvalid);
    if (q.Text.empty() || q.Reason.empty() || q.Text.size() > 2000 || q.Reason.size() > 2000) {
      return Fail(ErrInvalid);
    }
  }
  s.Brief = b;
  if (!reply.Questions.empty()) {
    // Replies with questions are taken while the count is 0, 1 or 2, which raises it to 3. The
    // next one blocks the workflow, and its questions are not stored.
    if (s.ClarifyRounds < kMaxClarifyRounds) {
      ++s.ClarifyRounds;
      s.Questions = reply.Questions;
      s.State = std::string(kClarifying);
    } else {
      s.State = std::string(kBlocked);
      s.Error = std::string(kCodeClarifyLimit);
    }
    return Ok();
  }
  s.Questions = json::List<Question>::Empty();
  s.State = std::string(kAwaitingAuthorization);
  // Must come after the brief is stored, because the brief is part of the hash.
  s.PermissionHash = s.ScopeHash();
  return Ok();
}

Status Finish(Snapshot& s, const Outcome& outcome) {
  if (s.State != kWorking || !s.Grant) return Fail(ErrScope);
  // Fails if the goal, brief, sources or another hashed field changed after the user authorized
  // the work.
  if (s.ScopeHash() != s.Grant->ScopeHash) return Fail(ErrScope);
  if (text::IsBlank(outcome.Summary) || outcome.Summary.size() > 8000 || text::IsBlank(outcome.Content) ||
      outcome.Content.size() > 131072 || !Bounded(outcome.ReviewPoints, 0, 8)) {
    return Fail(ErrInvalid);
  }
  if (outcome.Changes.size() > kMaxChanges || s.Artifacts.size() >= kMaxArtifacts) return Fail(ErrInvalid);
  if (!outcome.Changes.empty() && (s.Scene != kSceneCoding || !s.Grant->Write)) return Fail(ErrScope);
  if (s.Protocol >= 2) {
    const SceneResult& sc = outcome.Scene;
    ZEK_TRY(ValidateScene(sc.Citations, sc.Mail, sc.Proposal, sc.Video, s));
  }
  ZEK_TRY(CheckChanges(s, outcome.Changes));

  Artifact a;
  // Versions follow the list length: with two artifacts stored, the next gets version 3.
  a.Version = static_cast<int64_t>(s.Artifacts.size()) + 1;
  a.Instruction = s.Instruction;
  a.Outcome = outcome;
  a.Hash = ResultHash(outcome);
  s.Artifacts.push_back(std::move(a));
  s.State = std::string(kReview);
  s.Error.clear();
  return Ok();
}

// Each record that declares ZEK_JSON_CODEC in the header has its matching definition in this list.
ZEK_JSON_CODEC_DEFINE(Artifact)
ZEK_JSON_CODEC_DEFINE(Brief)
ZEK_JSON_CODEC_DEFINE(Check)
ZEK_JSON_CODEC_DEFINE(CheckResult)
ZEK_JSON_CODEC_DEFINE(Citation)
ZEK_JSON_CODEC_DEFINE(Command)
ZEK_JSON_CODEC_DEFINE(File)
ZEK_JSON_CODEC_DEFINE(Fulfillment)
ZEK_JSON_CODEC_DEFINE(Grant)
ZEK_JSON_CODEC_DEFINE(MailDraft)
ZEK_JSON_CODEC_DEFINE(Media)
ZEK_JSON_CODEC_DEFINE(Milestone)
ZEK_JSON_CODEC_DEFINE(Outcome)
ZEK_JSON_CODEC_DEFINE(Proposal)
ZEK_JSON_CODEC_DEFINE(Question)
ZEK_JSON_CODEC_DEFINE(SceneResult)
ZEK_JSON_CODEC_DEFINE(Scope)
ZEK_JSON_CODEC_DEFINE(Segment)
ZEK_JSON_CODEC_DEFINE(Snapshot)
ZEK_JSON_CODEC_DEFINE(Video)

ZEK_JSON_CODEC_DEFINE(UnderstandingResult)

}  // namespace zek::workflow
