/*
 * Retrieve cuts the sources into overlapping windows of lines, scores them by how often the
 * query's words occur and returns the best ones within fixed limits. SourceLines supplies the
 * lines and Terms the words; both words and windows are lower-cased before Occurrences compares
 * them. All candidates are ranked together before the limits on count and size apply.
 */
#include "workflow/sources.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/text.h"

namespace zek::workflow {

namespace {

bool IsTermRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The lower-cased query split into maximal runs of letters and numbers; a
// repeated word stays repeated.
std::vector<std::string> Terms(std::string_view query) {
  std::string lower = text::ToLower(query);
  std::vector<std::string> terms;
  size_t start = 0;
  size_t pos = 0;
  while (pos < lower.size()) {
    text::DecodedRune d = text::DecodeRune(lower, pos);
    if (!IsTermRune(d.rune)) {
      // Adjacent separators leave pos equal to start, so no empty term arises; Occurrences would
      // never end on one.
      if (pos > start) terms.emplace_back(lower.substr(start, pos - start));
      start = pos + d.size;
    }
    pos += d.size;
  }
  if (pos > start) terms.emplace_back(lower.substr(start, pos - start));
  return terms;
}

// Non-overlapping occurrences of a non-empty term.
int64_t Occurrences(std::string_view hay, std::string_view term) {
  int64_t n = 0;
  for (size_t pos = hay.find(term); pos != std::string_view::npos; pos = hay.find(term, pos + term.size())) ++n;
  return n;
}

struct Ranked {
  Excerpt excerpt;
  int64_t score = 0;
};

}  // namespace

std::vector<std::string_view> SourceLines(std::string_view content, std::string& storage) {
  storage = text::ReplaceAll(content, "\r\n", "\n");
  std::vector<std::string_view> lines;
  std::string_view rest = storage;
  for (;;) {
    size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

json::List<Excerpt> Retrieve(const std::vector<writegate::Snapshot>& sources, std::string_view query) {
  const std::vector<std::string> terms = Terms(query);
  std::vector<Ranked> candidates;
  for (const auto& src : sources) {
    if (src.SHA256 == writegate::kAbsent) continue;
    std::string storage;
    std::vector<std::string_view> lines = SourceLines(src.Content, storage);
    // Neighbouring windows share four lines, so a short passage at a boundary stays whole in one
    // of them.
    for (size_t start = 0; start < lines.size(); start += kWindowStep) {
      size_t end = std::min(start + kWindowLines, lines.size());
      std::string window;
      for (size_t i = start; i < end; ++i) {
        if (i > start) window += '\n';
        window += lines[i];
      }
      // Only this window is dropped; later windows of the source still compete.
      if (window.size() > kMaxWindowBytes) continue;
      std::string hay = text::ToLower(src.Path + "\n" + window);
      int64_t score = 0;
      for (const auto& t : terms) score += Occurrences(hay, t);
      candidates.push_back(Ranked{
          Excerpt{src.Path, src.SHA256, static_cast<int64_t>(start) + 1, static_cast<int64_t>(end), std::move(window)},
          score});
    }
  }
  // Stability keeps equal scores in source and line order. Windows that score 0 stay in the list
  // and fill any room left.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });

  json::List<Excerpt> out = json::List<Excerpt>::Empty();
  size_t bytes = 0;
  for (auto& c : candidates) {
    // The first excerpt that does not fit ends the selection, even if a smaller one follows: after
    // three of 7,800 bytes, a fourth would make 31,200.
    if (out.size() >= kMaxExcerpts || bytes + c.excerpt.Text.size() > kMaxExcerptBytes) break;
    bytes += c.excerpt.Text.size();
    out.push_back(std::move(c.excerpt));
  }
  return out;
}

ZEK_JSON_CODEC_DEFINE(Excerpt)

}  // namespace zek::workflow
