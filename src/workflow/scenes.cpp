/*
 * Decides whether a scope and the scene-dependent parts of a result are acceptable, and renders a
 * proposal as CSV. ValidateScope judges a scope by itself; ValidateScene judges citations, mail,
 * proposal and video against a snapshot, whose sources and scope say what may be cited, addressed
 * or shown. Both stop at the first failure, so the order of the checks decides which error a
 * caller sees when several apply.
 */
#include "workflow/scenes.h"

#include <cmath>
#include <map>
#include <set>

#include "base/mailbox.h"
#include "base/text.h"
#include "workflow/sources.h"
#include "writegate/writegate.h"

namespace zek::workflow {

namespace {

constexpr size_t kMaxModels = 256;
constexpr size_t kMaxChecks = 6;
constexpr size_t kMaxMedia = 24;
constexpr size_t kMaxRecipients = 10;
constexpr int64_t kMaxCalls = 32;
constexpr size_t kMaxCheckArgs = 32;
constexpr int64_t kMaxCheckTimeoutSec = 600;
constexpr size_t kMaxArgBytes = 4000;
// The shifts make these MiB: 134217728 bytes for one file and 536870912 for the sum, so four files
// of the largest size use up the total.
constexpr int64_t kMaxMediaBytes = int64_t{128} << 20;
constexpr int64_t kMaxMediaTotalBytes = int64_t{512} << 20;

constexpr size_t kMaxCitations = 64;
constexpr int64_t kMaxCitationSpan = 100;
constexpr size_t kMaxSubjectBytes = 500;
// Equals kMaxMailBodyBytes in mail.h; raised here alone, it would let through bodies that
// MailBytes then refuses.
constexpr size_t kMaxBodyBytes = 131072;
constexpr size_t kMaxNameBytes = 1000;  // customer, company, milestone title, caption
constexpr size_t kMaxMilestones = 20;
constexpr size_t kMaxDueBytes = 200;
constexpr size_t kMaxEvidenceBytes = 2000;
constexpr size_t kMaxSegments = 24;
constexpr double kMaxSegmentSeconds = 120;
constexpr double kMaxVideoSeconds = 300;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

Status ValidateCheck(const workflow::Check& c) {
  // Check programs are named by absolute path (POSIX: a leading "/").
  if (!text::HasPrefix(c.Program, "/") || c.Args.size() > kMaxCheckArgs || c.TimeoutSec < 1 ||
      c.TimeoutSec > kMaxCheckTimeoutSec || c.SHA256.size() != 64) {
    return Fail(ErrScope);
  }
  // Arguments reach a POSIX program as C strings, which a NUL would cut short.
  for (const auto& arg : c.Args) {
    if (arg.size() > kMaxArgBytes || arg.find('\0') != std::string::npos) return Fail(ErrInvalid);
  }
  return Ok();
}

Status ValidateMedia(const json::List<workflow::Media>& media) {
  int64_t total = 0;
  for (const auto& m : media) {
    if (!writegate::ValidatePath(m.Path) || m.SHA256.size() != 64 || m.Size < 1 || m.Size > kMaxMediaBytes ||
        (m.Kind != "image" && m.Kind != "video")) {
      return Fail(ErrInvalid);
    }
    // Each size is at most 128 MiB by now and ValidateScope has capped the list at 24, so the sum
    // stays within 3 GiB and cannot overflow.
    total += m.Size;
  }
  if (total > kMaxMediaTotalBytes) return Fail(ErrInvalid);
  return Ok();
}

Status ValidateRecipients(const workflow::Scope& scope) {
  std::set<std::string> seen;
  for (const auto& r : scope.Recipients) {
    auto addr = ParseMailbox(r);
    // The entry must equal the address parsed from it, so extra text such as a display name is
    // refused.
    if (!addr || *addr != r || HasLineBreak(r)) return Fail(ErrInvalid);
    if (!seen.insert(text::ToLower(r)).second) return Fail(ErrInvalid);
  }
  if (!scope.Recipients.empty() && scope.MailAccount.empty()) return Fail(ErrInvalid);
  return Ok();
}

Status ValidateCitations(const json::List<Citation>& citations, const Snapshot& s) {
  // Must outlive by_path, which holds views of these paths and pointers to these elements.
  json::List<writegate::Snapshot> current = s.CurrentSources();
  std::map<std::string_view, const writegate::Snapshot*> by_path;
  for (const auto& src : current) by_path.emplace(src.Path, &src);
  const Error bad(std::string{kCodeCitation});
  for (const auto& c : citations) {
    auto it = by_path.find(c.Path);
    // A differing hash means the citation was made from other content than the current source, so
    // its line numbers prove nothing.
    if (it == by_path.end() || c.SHA256 != it->second->SHA256) return Fail(bad);
    // The order matters: once From >= 1 and To >= From hold, the subtraction cannot overflow. An
    // empty quote has to fail here because find would match it in any text.
    if (c.From < 1 || c.To < c.From || c.To - c.From > kMaxCitationSpan || text::IsBlank(c.Quote)) {
      return Fail(bad);
    }
    std::string storage;
    std::vector<std::string_view> lines = SourceLines(it->second->Content, storage);
    if (static_cast<int64_t>(lines.size()) < c.To) return Fail(bad);
    std::string cited;
    // Line numbers start at 1. From 3 and To 4 join elements 2 and 3 with a newline, so a quote
    // may run across a line break.
    for (int64_t i = c.From - 1; i < c.To; ++i) {
      if (i > c.From - 1) cited += '\n';
      cited += lines[static_cast<size_t>(i)];
    }
    if (cited.find(c.Quote) == std::string::npos) return Fail(bad);
  }
  return Ok();
}

Status ValidateMail(const MailDraft& mail, const Snapshot& s) {
  if (s.Scene != kSceneSupport && s.Scene != kSceneSales) return Fail(ErrScope);
  if (text::IsBlank(mail.Subject) || mail.Subject.size() > kMaxSubjectBytes || HasLineBreak(mail.Subject) ||
      text::IsBlank(mail.Body) || mail.Body.size() > kMaxBodyBytes) {
    return Fail(ErrInvalid);
  }
  std::set<std::string> allowed;
  for (const auto& r : s.Scope.Recipients) allowed.insert(text::ToLower(r));
  std::set<std::string> seen;
  for (const auto& to : mail.To) {
    std::string lower = text::ToLower(to);
    // An address outside the scope and one given twice both end in ErrScope.
    if (!allowed.contains(lower) || !seen.insert(lower).second) return Fail(ErrScope);
  }
  // When the scope names nobody, the loop above has refused any address, so only a draft without
  // recipients gets this far.
  if (!s.Scope.Recipients.empty() && mail.To.empty()) return Fail(ErrInvalid);
  return Ok();
}

Status ValidateProposal(const std::optional<workflow::Proposal>& p) {
  if (!p || text::IsBlank(p->Customer) || p->Customer.size() > kMaxNameBytes || p->Company.size() > kMaxNameBytes ||
      p->Milestones.empty() || p->Milestones.size() > kMaxMilestones) {
    return Fail(ErrInvalid);
  }
  // Only the title is required; due and evidence may be empty.
  for (const auto& m : p->Milestones) {
    if (m.Title.empty() || m.Title.size() > kMaxNameBytes || m.Due.size() > kMaxDueBytes ||
        m.Evidence.size() > kMaxEvidenceBytes) {
      return Fail(ErrInvalid);
    }
  }
  return Ok();
}

Status ValidateVideo(const workflow::Video& v, const Snapshot& s) {
  if (s.Scene != kSceneVideo || !v.Silent || v.Segments.empty() || v.Segments.size() > kMaxSegments) {
    return Fail(ErrScope);
  }
  std::set<std::string_view> assets;
  for (const auto& m : s.Scope.Media) assets.insert(m.Path);
  double total = 0;
  // The caption's forbidden set is built with its length, 2, because its leading NUL would
  // otherwise end it at once. A line feed is allowed.
  for (const auto& seg : v.Segments) {
    // Written so that a NaN fails every bound.
    if (!assets.contains(seg.Asset) || !(seg.Start >= 0) || !(seg.Duration > 0) ||
        !(seg.Duration <= kMaxSegmentSeconds) || seg.Caption.size() > kMaxNameBytes ||
        seg.Caption.find_first_of(std::string_view("\0\r", 2)) != std::string::npos) {
      return Fail(ErrInvalid);
    }
    total += seg.Duration;
  }
  if (!(total <= kMaxVideoSeconds)) return Fail(ErrInvalid);
  return Ok();
}

// ------------------------------------------------------------ CSV

// A field a spreadsheet would take for a formula gets an apostrophe in front.
std::string Defused(std::string_view field) {
  // Leading blanks and line breaks are skipped to find the deciding character but stay in the
  // field: " =1" becomes "' =1". A field of blanks alone is left as it is.
  size_t i = field.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && std::string_view("=+@-").find(field[i]) != std::string_view::npos) {
    return "'" + std::string(field);
  }
  return std::string(field);
}

bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // Some CSV readers take a bare backslash and dot for the end of the data.
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // A leading space is quoted so that readers which trim fields keep it. The field is not empty
  // here, so there is a character to decode.
  return text::IsSpace(text::DecodeRune(field).rune);
}

void AppendField(std::string& out, std::string_view field) {
  if (!NeedsQuotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    // A quote inside a quoted field is doubled: a"b is written as "a""b".
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

void AppendRecord(std::string& out, std::string_view a, std::string_view b, std::string_view c) {
  AppendField(out, a);
  out += ',';
  AppendField(out, b);
  out += ',';
  AppendField(out, c);
  out += '\n';
}

}  // namespace

Status ValidateScope(const workflow::Scope& scope) {
  // Counts come first, so an overlong list gives ErrInvalid before any of its entries is looked
  // at.
  if (scope.Models.size() > kMaxModels || scope.Checks.size() > kMaxChecks || scope.Media.size() > kMaxMedia ||
      scope.Recipients.size() > kMaxRecipients || scope.MaxCalls < 1 || scope.MaxCalls > kMaxCalls) {
    return Fail(ErrInvalid);
  }
  for (const auto& c : scope.Checks) ZEK_TRY(ValidateCheck(c));
  ZEK_TRY(ValidateMedia(scope.Media));
  return ValidateRecipients(scope);
}

Status ValidateScene(const json::List<Citation>& citations, const std::optional<MailDraft>& mail,
                     const std::optional<workflow::Proposal>& proposal, const std::optional<workflow::Video>& video,
                     const Snapshot& s) {
  if (citations.size() > kMaxCitations) return Fail(ErrInvalid);
  // Citations are checked in every scene, but only the knowledge scene demands at least one.
  ZEK_TRY(ValidateCitations(citations, s));
  if (s.Scene == kSceneKnowledge && (s.Sources.empty() || citations.empty())) {
    return Fail(Error(std::string{kCodeCitation}));
  }
  // A mail that is present is validated whatever the scene, so one in a scene without mail fails
  // with ErrScope instead of being ignored. The same holds for a video below.
  if (mail) ZEK_TRY(ValidateMail(*mail, s));
  if ((s.Scene == kSceneSupport || s.Scene == kSceneSales) && !mail) return Fail(Error(std::string{kCodeMailDraft}));
  if (s.Scene == kSceneSales) ZEK_TRY(ValidateProposal(proposal));
  if (video) ZEK_TRY(ValidateVideo(*video, s));
  if (s.Scene == kSceneVideo && !video) return Fail(Error(std::string{kCodeVideoPlan}));
  return Ok();
}

std::string ProposalCSV(const workflow::Proposal& p) {
  std::string out;
  AppendRecord(out, "milestone", "due", "evidence");
  // Defusing comes before quoting, so the apostrophe lands inside the quotes: =a,b is written as
  // "'=a,b".
  for (const auto& m : p.Milestones) AppendRecord(out, Defused(m.Title), Defused(m.Due), Defused(m.Evidence));
  return out;
}

// Versions of one key share the hash and differ in the ending, such as "/v3".
std::string ArtifactKey(std::string_view key, int64_t version) {
  return writegate::ContentHash(key) + "/v" + std::to_string(version);
}

}  // namespace zek::workflow
