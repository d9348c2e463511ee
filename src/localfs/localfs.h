// The file layer under the project files: a relative path resolved inside a
// root folder (refused when it leaves it, also through links), folder trees,
// text or binary, text documents read with their byte-order mark and line
// ends recorded and saved atomically with a check that nobody changed the
// file since it was read, and opening a file or folder with the desktop's
// program for it. It knows nothing of projects.
//
// Modification times are exchanged as UTC RFC 3339 texts with up to nine
// fraction digits (trailing zeros dropped) and compared as texts.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zek::localfs {

inline const Sentinel kErrNoRoot{"localfs: project has no root directory"};
inline const Sentinel kErrOutsideRoot{"localfs: path is outside the project root"};
inline const Sentinel kErrNotText{"localfs: not a text file"};
// Carries ": <size> bytes" after this text.
inline const Sentinel kErrTooLarge{"localfs: file too large for the in-app editor"};
inline const Sentinel kErrConflict{"localfs: file changed on disk since it was read"};

// The first bytes read to tell text from binary.
inline constexpr size_t kSniffBytes = 8192;
// The largest file that opens for editing.
inline constexpr int64_t kMaxEditBytes = 8 << 20;
// Suffix of the temporary file beside a saved file.
inline constexpr std::string_view kTempSuffix = ".zek-tmp";

// One item of a folder tree.
struct Entry {
  std::string Name;
  std::string Path;     // relative to the listed folder, "/" separated
  std::string Kind;     // "dir", "text" or "binary"
  std::string Ext;      // lower case, without the point; "" when none
  int64_t Size = 0;     // 0 when unknown
  std::string ModTime;  // "" when unknown
  int Depth = 0;        // 0 for the listed folder's own items

  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Entry::Name),  json::F("path", &Entry::Path),
                      json::F("kind", &Entry::Kind),  json::F("ext", &Entry::Ext),
                      json::F("size", &Entry::Size),  json::F("modTime", &Entry::ModTime),
                      json::F("depth", &Entry::Depth)};
  }
};

// One text document.
struct Doc {
  std::string Path;
  // The text without byte-order mark, each CR LF pair as a line feed.
  std::string Content;
  std::string Eol = "\n";  // "\r\n" when the file held a CR LF pair
  bool Bom = false;
  std::string Encoding = "utf-8";
  int64_t Size = 0;
  std::string ModTime;  // the conflict token of a later save

  static constexpr auto JsonFields() {
    return std::tuple{json::F("path", &Doc::Path),         json::F("content", &Doc::Content),
                      json::F("eol", &Doc::Eol),           json::F("bom", &Doc::Bom),
                      json::F("encoding", &Doc::Encoding), json::F("size", &Doc::Size),
                      json::F("modTime", &Doc::ModTime)};
  }
};

// The names left out of every tree.
bool IsHiddenName(std::string_view name);

// A file's modification time in the exchanged form.
std::string FormatModTime(const struct timespec& t);

// The absolute path of rel inside root: the cleaned join, not its resolved
// form. A path that leaves the root lexically, begins with two slashes or
// two backslashes, or whose links (those of its deepest existing part, for
// a path that does not exist yet) lead out of the resolved root fails with
// kErrOutsideRoot; an empty root with kErrNoRoot.
Result<std::string> Resolve(std::string_view root, std::string_view rel);

// The tree of a folder to the given depth (items of depth 0 to max_depth-1):
// folders first, then by lower-cased name, each folder followed by its
// subtree. Linked folders are listed as folders but never entered.
Result<std::vector<Entry>> ListTree(std::string_view dir, int max_depth);

// "text" or "binary", from the first 8 KiB: a zero byte or bytes that are
// not UTF-8 (but for a character cut at the end) make binary; an empty
// file is text; anything but a regular file is binary.
Result<std::string> DetectKind(const std::string& path);

// Reads a text file of at most 8 MiB whose whole content is UTF-8.
Result<Doc> ReadText(const std::string& path);

// Saves content with the line end ("\r\n" turns every line end into CR LF;
// anything else writes the content as given) and the byte-order mark,
// through a temporary file beside the target that replaces it in one step.
// A non-empty expected time must match the existing file's, else
// kErrConflict and nothing changes. A link is written through to the file
// it names; an existing file keeps its permission bits, a new one gets
// 0644. The folder must exist. Returns the new modification time.
Result<std::string> SaveText(const std::string& path, std::string_view content, std::string_view eol, bool bom,
                             std::string_view expected);

// Opens the file or folder with the desktop's program for it.
Status OpenExternal(const std::string& path);

}  // namespace zek::localfs
