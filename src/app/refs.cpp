/*
 * Turns the file references of a message into context blocks and answers the composer's questions
 * about them. Check resolves folder, inner path and label; refBlocks then either runs the line
 * filter on a descriptor opened beneath the held root, or reads the document and clips it. Both
 * ways add to one running byte count, which ends the loop when the message is full. A reference
 * that Check refuses fails the whole call, while a file that cannot be read becomes a text block.
 * FilterPreview shares FilterIn with refBlocks; RefCandidates and RefPreview work from the
 * listings that Trees returns.
 */
#include "app/refs.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "app/core.h"
#include "app/errors.h"
#include "app/files.h"
#include "app/tasks.h"
#include "base/format.h"
#include "base/text.h"
#include "localfs/localfs.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/rootfs.h"
#include "store/projects.h"
#include "store/store.h"

namespace zek::app {

namespace {

// Which lines of a filtered file match.
class Matcher {
 public:
  // Keeps a view of the filter, not a copy, so the filter's text must outlive the matcher.
  explicit Matcher(std::string_view filter) : filter_(filter), all_(text::IsBlank(filter)) {
    if (all_) return;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(filter.data(), filter.size()), opts);
    // An expression such as "[" does not compile; re_ then stays empty and the call operator
    // searches for the text itself.
    if (re->ok()) re_ = std::move(re);
  }

  bool operator()(std::string_view line) const {
    // Tested first: a blank filter also leaves re_ empty, and would otherwise be searched for as
    // literal spaces.
    if (all_) return true;
    if (re_) return re_->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, nullptr, 0);
    return line.find(filter_) != std::string_view::npos;
  }

 private:
  std::string_view filter_;
  bool all_;
  std::unique_ptr<RE2> re_;  // absent: the filter is matched as plain text
};

// A reference checked against its project: its folder, the path inside it
// and the label.
struct RefTarget {
  task::ProjectDir Dir;
  std::string Rel;
  std::string Label;
};

// The folder's display label: its own label unless blank, else the last
// element of its path.
std::string DisplayLabel(const task::ProjectDir& d) { return text::IsBlank(d.Label) ? DirLabel(d.Path) : d.Label; }

// The path of a reference inside its folder: trimmed, not empty, without
// "..", "\" read as "/". Joined as text: a path that begins with a slash
// still names a file in the folder.
Result<std::string> InnerPath(std::string_view rel) {
  std::string_view trimmed = text::TrimSpace(rel);
  // Refuses two dots anywhere, so "a..b.txt" fails as well as "../x"; no splitting into path
  // elements is needed.
  if (trimmed.empty() || text::Contains(trimmed, "..")) return Fail(CodeError(kInvalidArgument, "bad file reference"));
  std::string slashed = text::ReplaceAll(trimmed, "\\", "/");
  // Runs after the backslashes are replaced, so a leading "\" is dropped too. "/src/main.go"
  // becomes "src/main.go", and a path of slashes alone becomes empty.
  size_t first = slashed.find_first_not_of('/');
  return first == std::string::npos ? std::string() : slashed.substr(first);
}

Result<RefTarget> Check(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id,
                        std::string_view rel) {
  // Whatever made the lookup fail, the caller gets the same error.
  auto dir = store::GetProjectDir(c.Store(), ctx, project_id, dir_id);
  if (!dir) return Fail(CodeError(kProjectNoRoot, "directory is not part of this project"));
  RefTarget t;
  t.Rel = ZEK_TRY(InnerPath(rel));
  // Only the label is cleaned: " src\.\main.go " gives the path "src/./main.go" and the label
  // "proj/src/main.go". The label must be built before the folder is moved into the result.
  t.Label = DisplayLabel(*dir) + "/" + platform::CleanPath(t.Rel.empty() ? "." : t.Rel);
  t.Dir = std::move(*dir);
  return t;
}

// The line filter over rel of the folder dir (as root gives it), confined
// to that folder as a document read is (a link out of it is refused), but
// without a document's text and size checks: a log of any size may be
// filtered.
Result<Filtered> FilterIn(const localfs::Root& dir, const std::string& rel, std::string_view filter, int64_t max) {
  // The file is read through the descriptor the root opened; the joined path merely names it in
  // errors and is not opened again.
  return filterFile(ZEK_TRY(dir.OpenRegular(rel)), dir.Join(rel), filter, max);
}

// The block of a reference that could not be read or filtered.
context::Block FailureBlock(const RefTarget& t, std::string text) {
  return context::Block{
      .Kind = std::string(context::kBlockText), .Text = std::move(text), .Name = t.Label, .Portable = true};
}

context::Block CodeBlock(const RefTarget& t, std::string text) {
  return context::Block{.Kind = std::string(context::kBlockCode),
                        .Text = std::move(text),
                        .Lang = langOf(t.Rel),
                        .Name = t.Label,
                        .Portable = true};
}

// The code of the error the page would read for a failure.
std::string CodeOf(const Error& err) {
  const Error page = wrap(err);
  const auto* ce = page.As<CoreError>();
  return ce == nullptr ? std::string() : ce->Code;
}

// The first line of a filtered block: label, quoted filter and counts, then a mark for each limit
// that was met. Both marks can appear together.
std::string FilterHeader(const RefTarget& t, std::string_view filter, const Filtered& f) {
  std::string h = fmt::format("// {} ｜ 本地过滤 {} ｜ 扫 {} 行，命中 {}，带走 {}", t.Label, Quote(filter), f.Lines,
                              f.Matched, f.Taken);
  if (f.Capped) h += "（超上限已截断，原文留在本机）";
  if (f.Partial) h += "（文件过大，只扫了前 1 GiB）";
  return h;
}

}  // namespace

Result<Filtered> filterFile(const std::string& path, std::string_view filter, int64_t max) {
  // The system call would stop at the zero byte and open a differently named file.
  if (path.find('\0') != std::string::npos) return Fail(platform::PathError("open", path, EINVAL));
  return filterFile(ZEK_TRY(platform::OpenRegular(path)), path, filter, max);
}

// Takes over the descriptor and scans with one fixed buffer: complete lines are handed to the line
// step, the unfinished tail moves to the front, and the next read fills the space behind it.
Result<Filtered> filterFile(platform::OwnedFd fd, std::string_view path, std::string_view filter, int64_t max) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(platform::PathError("stat", path, errno));

  const int64_t limit = max < 1 ? kFilterLines : max;
  const Matcher matches(filter);
  Filtered out;
  // Judged by the size before reading, so it stays set even when an overlong line ends the scan
  // early. A file of exactly 1 GiB is not partial.
  out.Partial = st.st_size > kFilterScanBytes;
  auto line = [&](std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    ++out.Lines;
    if (!matches(s)) return;
    ++out.Matched;
    // A line that does not fit is skipped, but a shorter one after it may still be taken. After
    // two lines of 30,000 bytes the text holds 60,002; a third would make 90,002 and is left out,
    // while a following "y" fits. The line feed is added after the test, so the text can reach
    // 65,537 bytes.
    if (out.Taken < limit && out.Text.size() + s.size() <= kRefBytes) {
      out.Text.append(s).push_back('\n');
      ++out.Taken;
    } else {
      out.Capped = true;
    }
  };

  std::unique_ptr<char[]> buf(new char[kFilterLineBuffer]);
  char* const b = buf.get();
  size_t start = 0, end = 0;  // unscanned bytes
  int64_t left = kFilterScanBytes;
  for (;;) {
    while (start < end) {
      const void* nl = std::memchr(b + start, '\n', end - start);
      if (nl == nullptr) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - b);
      line(std::string_view(b + start, at - start));
      start = at + 1;
    }
    // Moving the tail forward makes room for the next read, and makes a full buffer mean a single
    // line without its line feed. The two ranges may overlap, hence memmove.
    if (start > 0) {
      std::memmove(b, b + start, end - start);
      end -= start;
      start = 0;
    }
    // A line that fills the whole buffer is longer than a line may be.
    if (end == kFilterLineBuffer) break;
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kFilterLineBuffer - end), left));
    // The buffer has room here, so want is zero only when the 1 GiB allowance is used up; that is
    // handled like the end of the file, and a line cut there still counts.
    ssize_t n = want == 0 ? 0 : ::read(fd.get(), b + end, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(platform::PathError("read", path, errno));
    if (n == 0) {
      if (end > 0) line(std::string_view(b, end));
      break;
    }
    end += static_cast<size_t>(n);
    left -= n;
  }
  out.Bytes = static_cast<int64_t>(out.Text.size());
  out.Tokens = out.Bytes / 4;
  return out;
}

std::string langOf(std::string_view rel) {
  size_t sep = rel.find_last_of("/\\");
  // The last element is split off first, so the dot in "a.b/c" is not taken for an extension.
  std::string_view name = sep == std::string_view::npos ? rel : rel.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = text::ToLower(name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kLangs[] = {
      {"sh", "bash"},   {"bash", "bash"}, {"ts", "ts"},     {"tsx", "ts"},         {"js", "js"},     {"mjs", "js"},
      {"cjs", "js"},    {"py", "python"}, {"rs", "rust"},   {"md", "markdown"},    {"cs", "csharp"}, {"go", "go"},
      {"xml", "xml"},   {"yml", "yaml"},  {"yaml", "yaml"}, {"ps1", "powershell"}, {"sql", "sql"},   {"htm", "html"},
      {"html", "html"}, {"css", "css"},   {"json", "json"}, {"toml", "toml"},      {"java", "java"},
  };
  for (const auto& [e, lang] : kLangs) {
    if (e == ext) return std::string(lang);
  }
  return {};
}

Clipped clipRef(std::string_view content, size_t taken) {
  // The comparison comes before the subtraction, which is unsigned and would wrap. taken can
  // exceed the limit because refBlocks adds a filter's text unclipped. With 262,044 bytes taken,
  // 100 are left.
  size_t room = taken >= kRefsBytes ? 0 : std::min(kRefsBytes - taken, kRefBytes);
  // Kept points into content, so the caller must keep the content alive while using it.
  if (content.size() <= room) return {content, {}};
  size_t cut = room;
  // Without the test for zero, content that starts with a line feed and goes on as one long line
  // would be cut to nothing.
  if (size_t nl = content.substr(0, room).rfind('\n'); nl != std::string_view::npos && nl > 0) cut = nl;
  return {content.substr(0, cut), fmt::format("（已截断：原文 {} 字节，仅带前 {} 字节）", content.size(), cut)};
}

Result<std::string> refLabel(Core& c, const Ctx& ctx, std::string_view project_id, std::string_view dir_id,
                             std::string_view rel) {
  auto t = ZEK_TRY(Check(c, ctx, project_id, dir_id, rel));
  return std::move(t.Label);
}

Result<std::vector<context::Block>> refBlocks(Core& c, const Ctx& ctx, std::string_view project_id,
                                              const std::vector<FileRef>& refs) {
  std::vector<context::Block> out;
  if (refs.empty()) return out;
  // Counted before repeats are dropped, so 21 copies of one reference are refused.
  if (refs.size() > kMaxRefs) return Fail(CodeError(kInvalidArgument, "too many file references (max 20)"));
  std::set<std::pair<std::string_view, std::string_view>> seen;
  size_t taken = 0;
  for (const auto& r : refs) {
    // The key is the path as sent, so "/src/main.go" and "src/main.go" give two blocks. Filter and
    // maximum are not part of it: the same path with another filter is dropped.
    if (!seen.emplace(r.DirID, r.Rel).second) continue;
    auto t = ZEK_TRY(Check(c, ctx, project_id, r.DirID, r.Rel));
    // A maximum alone also selects the filter, which then takes the file's first lines.
    if (!text::IsBlank(r.Filter) || r.Max > 0) {
      auto dir = ZEK_TRY(heldRoot(c, ctx, project_id, t.Dir.ID));
      auto got = FilterIn(dir, t.Rel, r.Filter, r.Max);
      if (!got) {
        out.push_back(FailureBlock(t, fmt::format("（本地过滤 {} 失败：{}）", t.Label, got.error().Text())));
        continue;
      }
      // Headers are not counted, here or below; the limit applies to file content.
      taken += got->Text.size();
      out.push_back(CodeBlock(t, FilterHeader(t, r.Filter, *got) + "\n" + got->Text));
    } else {
      auto doc = Read(c, ctx, std::string(project_id), t.Dir.ID, t.Rel);
      if (!doc) {
        out.push_back(FailureBlock(t, fmt::format("（引用 {} 失败：{}）", t.Label, CodeOf(doc.error()))));
        continue;
      }
      Clipped clip = clipRef(doc->Content, taken);
      taken += clip.Kept.size();
      out.push_back(CodeBlock(t, "// " + t.Label + clip.Note + "\n" + std::string(clip.Kept)));
    }
    if (taken >= kRefsBytes) break;
  }
  return out;
}

Result<json::List<RefEntry>> RefCandidates(Core& c, const Ctx& ctx, std::string project_id, std::string query) {
  auto trees = ZEK_TRY(Trees(c, ctx, project_id));
  const std::string q = text::ToLower(text::TrimSpace(query));
  auto out = json::List<RefEntry>::Empty();
  for (const auto& tree : trees) {
    const std::string dir = DisplayLabel(tree.Dir);
    for (const auto& e : tree.Entries) {
      if (e.Kind != "text") continue;
      std::string label = dir + "/" + e.Path;
      if (!q.empty() && !text::Contains(text::ToLower(label), q)) continue;
      out.push_back(RefEntry{tree.Dir.ID, dir, e.Path, e.Name, e.Size, e.Kind, std::move(label)});
    }
  }
  // Sorting precedes the cut, so the 200 kept are the first by label over all folders. Equal
  // labels, possible when two folders share one, keep their tree order.
  std::stable_sort(out.begin(), out.end(), [](const RefEntry& a, const RefEntry& b) { return a.Label < b.Label; });
  if (out.size() > kMaxRefCandidates) out.resize(kMaxRefCandidates);
  return out;
}

Result<FilterPreviewResult> FilterPreview(Core& c, const Ctx& ctx, std::string project_id, FileRef ref) {
  auto dir = ZEK_TRY(heldRoot(c, ctx, project_id, ref.DirID));
  std::string rel = ZEK_TRY(InnerPath(ref.Rel));
  auto got = FilterIn(dir, rel, ref.Filter, ref.Max);
  if (!got) return Fail(CodeError(kInvalidArgument, got.error().Text()));
  FilterPreviewResult out{got->Lines, got->Matched, got->Taken, got->Bytes, got->Tokens, got->Capped, got->Partial, {}};
  constexpr size_t kSamplePieces = 20;
  // Each taken line ends in a line feed, so the split leaves a last empty piece: three lines give
  // four pieces, and an empty text gives one.
  for (size_t from = 0; out.Sample.size() < kSamplePieces;) {
    size_t nl = got->Text.find('\n', from);
    out.Sample.push_back(got->Text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

Result<RefSize> RefPreview(Core& c, const Ctx& ctx, std::string project_id, std::vector<FileRef> refs) {
  auto trees = ZEK_TRY(Trees(c, ctx, project_id));
  RefSize out;
  for (const auto& r : refs) {
    for (const auto& tree : trees) {
      if (tree.Dir.ID != r.DirID) continue;
      for (const auto& e : tree.Entries) {
        // Files only: a folder, a link out of the folder (never looked at)
        // or the mark of a listing's end counts for nothing.
        if ((e.Kind != "text" && e.Kind != "binary") || e.Path != r.Rel) continue;
        ++out.Files;
        // A file of 1 MiB counts as 65,536 bytes and one of 10 KiB as 10,240, together 75,776.
        out.Bytes += std::min<int64_t>(e.Size, kRefBytes);
        break;
      }
    }
  }
  out.Bytes = std::min<int64_t>(out.Bytes, kRefsBytes);
  out.Tokens = out.Bytes / 4;
  return out;
}

}  // namespace zek::app
