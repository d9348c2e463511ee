// Source retrieval for the workbench: the windows of the workflow's sources
// that best match a query, bounded for the model's prompt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "writegate/writegate.h"

namespace zek::workflow {

// A window of one source file.
struct Excerpt {
  std::string Path;
  std::string SHA256;
  int64_t From = 0;  // first line, from 1
  int64_t To = 0;    // last line, inclusive
  std::string Text;  // the lines From to To joined by line feeds
  bool operator==(const Excerpt&) const = default;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Excerpt::Path), json::F("sha256", &Excerpt::SHA256),
                      json::F("from", &Excerpt::From), json::F("to", &Excerpt::To), json::F("text", &Excerpt::Text)};
  }
  ZEK_JSON_CODEC(Excerpt);
};

// Retrieval bounds.
inline constexpr size_t kWindowLines = 20;
inline constexpr size_t kWindowStep = 16;
inline constexpr size_t kMaxWindowBytes = 8000;
inline constexpr size_t kMaxExcerpts = 12;
inline constexpr size_t kMaxExcerptBytes = 24000;

// The lines of a source: every CR LF pair read as LF, then split at each LF.
// A content ending in a line feed has an empty last line; an empty content
// has one empty line. The views point into `storage`, which the caller keeps.
std::vector<std::string_view> SourceLines(std::string_view content, std::string& storage);

// The excerpts of the sources that best match the query: windows of 20 lines
// every 16 lines, scored by how often the query's words occur in the path
// and the window, highest first; at most 12 excerpts and 24,000 bytes of
// text in all. Sources whose hash is "absent" give nothing.
json::List<Excerpt> Retrieve(const std::vector<writegate::Snapshot>& sources, std::string_view query);

}  // namespace zek::workflow
