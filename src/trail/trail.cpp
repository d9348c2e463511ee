/*
 * Turns an engine's raw answer into a conclusion with evidence, and renders trail entries as
 * Markdown in two views. Extract gathers candidate objects from the answer, tries them from the
 * last to the first, and falls back to a preview. ForLead and ExportMD share the formatters of
 * evidence, cost and origin, but differ in choice and order: ForLead filters by round and keeps
 * the given order, ExportMD sorts by Seq and shows entries of every kind. Nothing is kept between
 * calls except the compiled pattern. The JSON codecs of the trail's types are defined at the end.
 */
#include "trail/trail.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/text.h"

namespace zek::trail {
namespace {

// A fenced block: ```, an optional json tag, the shortest braced text, ```.
const RE2& AnswerPattern() {
  // (?s) lets the dot cross line breaks. The lazy match stops at the first closing brace that is
  // followed by a closing fence, so nested objects stay whole. The tag is case-sensitive: a block
  // opened with ```JSON does not match.
  static const RE2 re(R"((?s)```(?:json)?\s*(\{.*?\})\s*```)");
  return re;
}

// Counted in characters, not bytes: 300 Chinese characters take 900 bytes and still fit.
constexpr size_t kPreviewRunes = 300;

// The object an answer ends with.
struct Answer {
  std::string Conclusion;
  json::List<trail::Evidence> Evidence;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("conclusion", &Answer::Conclusion), json::F("evidence", &Answer::Evidence)};
  }
};

// Copies no bytes: the view is good only as long as the text that was matched.
std::string_view View(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Go's %.4f.
std::string Fixed4(double v) {
  // fmt writes these as "nan" and "inf", unlike Go, so they are spelled out here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.4f}", v);
}

// Joins only the parts that have a reading: 1200 in, 300 out, 0.0125 USD and local_est give
// "1200→300 tok · 0.0125 USD · local_est". Seconds is not shown.
std::string FormatCost(const trail::Cost& c) {
  std::vector<std::string> parts;
  // One count above zero is enough to show both: 0 in and 50 out give "0→50 tok".
  if (c.TokensIn > 0 || c.TokensOut > 0) parts.push_back(fmt::format("{}→{} tok", c.TokensIn, c.TokensOut));
  if (c.Amount > 0) parts.push_back(Fixed4(c.Amount) + " " + c.Currency);
  if (!c.Tier.empty()) parts.push_back(c.Tier);
  if (parts.empty()) return "—";
  return text::Join(parts, " · ");
}

// Full form: "anthropic/opus5@acct-1 (sub)". Speed and Role are left out.
std::string FormatOrigin(const trail::Origin& o) {
  if (o.Vendor.empty() && o.Model.empty()) return "—";
  std::string out = o.Vendor + "/" + o.Model;
  if (!o.AccountID.empty()) out += "@" + o.AccountID;
  if (!o.Channel.empty()) out += " (" + o.Channel + ")";
  return out;
}

// The export's time form: "2026-12-14 19:06:42Z", empty for the zero time.
std::string ExportTime(const Time& t) {
  if (t.IsZero()) return "";
  return t.Format("%Y-%m-%d %H:%M:%S") + "Z";
}

// Appends to what `out` already holds, so the views grow one string piece by piece.
template <typename... Args>
void Put(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

}  // namespace

Extraction Extract(std::string_view answer) {
  std::string_view trimmed = text::TrimSpace(answer);

  // Kept in the order of trying reversed: the last one pushed is tried first. The views point into
  // `answer`.
  std::vector<std::string_view> candidates;
  const RE2& re = AnswerPattern();
  re2::StringPiece input(trimmed.data(), trimmed.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < trimmed.size() && re.Match(input, pos, trimmed.size(), RE2::UNANCHORED, groups, 2)) {
    candidates.push_back(View(groups[1]));
    // Resumes right after the closing fence, so that fence cannot open the next match. The
    // subtraction works because the groups point into `trimmed`.
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - trimmed.data());
  }
  constexpr std::string_view kTailMark = R"({"conclusion")";
  // The mark must match to the byte: a space after the brace or a capital letter hides an unfenced
  // object. The candidate runs to the end of the answer, prose included, which is why the read
  // below takes the first value only. Pushed last, it goes before all fenced blocks.
  if (auto at = trimmed.rfind(kTailMark); at != std::string_view::npos) candidates.push_back(trimmed.substr(at));

  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    Answer a;
    // Broken JSON or a member of the wrong type only rules out this candidate; an earlier one may
    // still serve.
    if (!json::Read(*it, a, json::Mode::kFirstValue)) continue;
    std::string_view conclusion = text::TrimSpace(a.Conclusion);
    if (conclusion.empty()) continue;
    Extraction out;
    out.Conclusion = std::string(conclusion);
    // An empty or null list is not moved, so `out` keeps its non-null empty list.
    if (!a.Evidence.empty()) out.Evidence = std::move(a.Evidence);
    out.Found = true;
    return out;
  }

  Extraction out;
  if (text::RuneCount(trimmed) <= kPreviewRunes) {
    out.Conclusion = std::string(trimmed);
  } else {
    // Only a cut preview has its invalid bytes replaced; a short answer is returned trimmed but
    // otherwise as it came.
    out.Conclusion = text::ToValidUTF8(text::FirstRunes(trimmed, kPreviewRunes)) + "…";
  }
  return out;
}

// The first filled member wins, in the order command, path, reference, note; the others are
// dropped. With none filled the text is empty.
std::string FormatEvidence(const trail::Evidence& e) {
  if (!e.Cmd.empty() && e.Exit) return fmt::format("`{}` → exit {}", e.Cmd, *e.Exit);
  if (!e.Cmd.empty()) return "`" + e.Cmd + "`";
  // A line of zero or below means no line: the path stands alone.
  if (!e.Path.empty()) return e.Line <= 0 ? e.Path : fmt::format("{}:{}", e.Path, e.Line);
  if (!e.Ref.empty()) return e.Ref;
  return e.Note;
}

std::string ForLead(const std::vector<Entry>& entries, std::string_view run_id) {
  std::string out = "## 线索流（子任务回收结果，仅三元组；原文在档案中，不在此处）\n\n";
  int64_t triplets = 0, verifies = 0, failures = 0;
  // Failures are held back for the list after the loop. The pointers stay good because `entries`
  // does not change meanwhile.
  std::vector<const Entry*> failed;
  for (const auto& e : entries) {
    // Comes before the counting, so the totals at the end cover the chosen round only.
    if (!run_id.empty() && e.RunID != run_id) continue;
    if (e.Kind == kKindVerify) {
      ++verifies;
      Put(out, "### [{}] 机验 {}\n- 结果：{}\n", e.Seq, e.SubtaskID, e.Conclusion);
      for (const auto& ev : e.Evidence) Put(out, "- {}\n", FormatEvidence(ev));
      out += "\n";
    } else if (e.Kind == kKindTriplet) {
      ++triplets;
      Put(out, "### [{}] {}\n- 结论：{}\n", e.Seq, e.SubtaskID, e.Conclusion);
      if (e.Evidence.empty()) {
        out += "- 证据：（无）\n";
      } else {
        out += "- 证据：";
        for (size_t i = 0; i < e.Evidence.size(); ++i) {
          if (i > 0) out += "；";
          out += FormatEvidence(e.Evidence[i]);
        }
        out += "\n";
      }
      // Entries of kinds other than verify, triplet and failure are neither shown nor counted in
      // this view.
      Put(out, "- 代价：{} · 来源 {}\n\n", FormatCost(e.Cost), FormatOrigin(e.Origin));
    } else if (e.Kind == kKindFailure) {
      ++failures;
      failed.push_back(&e);
    }
  }
  // Written even when nothing failed, so the reader gets an explicit zero.
  out += "## 失败清单";
  if (failures > 0) {
    Put(out, "（{} 条 —— 以下子任务没有回来，结论不得建立在它们之上）\n", failures);
    for (const Entry* e : failed) Put(out, "- {}：{}\n", e->SubtaskID, e->Conclusion);
  } else {
    out += "（0 条 —— 全部子任务已回收）\n";
  }
  Put(out, "\n（统计：三元组 {} · 机验 {} · 失败 {}）\n", triplets, verifies, failures);
  return out;
}

std::string ExportMD(std::string_view title, const std::vector<Entry>& entries) {
  // Sorts pointers: the caller's vector keeps its order and no entry is copied.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  // Stable, so entries with an equal Seq stay in the order given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->Seq < b->Seq; });

  std::string out;
  Put(out, "# 线索流 · {}\n\n", title);
  out +=
      "> 由 ZEK 作业模式 M1 导出。每条为「结论 / 证据指针 / 代价」三元组；费用列的 `local_est` 为本地估算、"
      "`unknown` 为无读数，均非实测账单。\n\n";
  std::string_view run;
  for (const Entry* p : sorted) {
    const Entry& e = *p;
    // A heading marks each change of round, not each round: r2, then an entry of no round, then r2
    // again prints the r2 heading twice. Leading entries with an empty RunID get none, as `run`
    // starts empty.
    if (e.RunID != run) {
      Put(out, "## 轮次 {}\n\n", e.RunID);
      run = e.RunID;
    }
    // Carries its own leading space, so a heading without the mark has no trailing blank.
    std::string_view mark = e.Milestone ? " 🏁" : "";
    std::string when = ExportTime(e.CreatedAt);
    if (e.Kind == kKindVerify) {
      Put(out, "### #{} 机验 · {}{}\n- 时间：{}\n- 结果：{}\n", e.Seq, e.SubtaskID, mark, when, e.Conclusion);
      for (const auto& ev : e.Evidence) Put(out, "- {}\n", FormatEvidence(ev));
      out += "\n";
    } else if (e.Kind == kKindFailure) {
      Put(out, "### #{} 失败 · {}{}\n- 时间：{}\n- 原因：{}\n\n", e.Seq, e.SubtaskID, mark, when, e.Conclusion);
    } else if (e.Kind == kKindTriplet) {
      Put(out, "### #{} 三元组 · {}{}\n", e.Seq, e.SubtaskID, mark);
      Put(out, "- 时间：{}\n- 结论：{}\n", when, e.Conclusion);
      if (e.Evidence.empty()) {
        out += "- 证据：（无）\n";
      } else {
        for (const auto& ev : e.Evidence) Put(out, "- 证据：{}\n", FormatEvidence(ev));
      }
      Put(out, "- 代价：{}\n- 来源：{}\n\n", FormatCost(e.Cost), FormatOrigin(e.Origin));
    } else {
      // Any other kind, even one unknown here, is printed under its own name rather than dropped.
      Put(out, "### #{} {}{}\n- 时间：{}\n- {}\n\n", e.Seq, e.Kind, mark, when, e.Conclusion);
    }
  }
  return out;
}

// One line for each type that carries ZEK_JSON_CODEC in the header; keep the two in step.
ZEK_JSON_CODEC_DEFINE(Cost)
ZEK_JSON_CODEC_DEFINE(Entry)
ZEK_JSON_CODEC_DEFINE(Evidence)
ZEK_JSON_CODEC_DEFINE(Origin)

}  // namespace zek::trail
