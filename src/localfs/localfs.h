// The file layer under the project files: a relative path resolved inside a
// root folder (refused when it leaves it, also through links), folder trees,
// text or binary, text documents read with their byte-order mark and line
// ends recorded and saved atomically with a check that nobody changed the
// file since it was read, and opening a file or folder with the desktop's
// program for it. It knows nothing of projects.
//
// Files beneath a root are opened through the held root folder without
// following any link (Root): the links on a path are resolved here, each
// checked to stay beneath the root, and the file is opened by its
// link-free path, so that a link put in place meanwhile fails the open
// instead of leading out.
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
#include "platform/fd.h"
#include "platform/rootfs.h"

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

// One item of a folder tree. Kind "link" is a link that leads out of the
// listed folder (or cannot be resolved): never followed, it shows its own
// information. Kind "more" marks where a bounded listing stopped: the
// items of the folder Path ("" for the listed folder) from number Size on
// (in tree order) are not listed; Depth is theirs, Name is empty.
struct Entry {
  std::string Name;
  std::string Path;     // relative to the listed folder, "/" separated
  std::string Kind;     // "dir", "text", "binary", "link" or "more"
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
  ZEK_JSON_CODEC(Entry);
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
  ZEK_JSON_CODEC(Doc);
};

// The names left out of every tree.
bool IsHiddenName(std::string_view name);

// A file's modification time in the exchanged form.
std::string FormatModTime(const struct timespec& t);

// No limit on the entries of a listing.
inline constexpr size_t kUnbounded = SIZE_MAX;

// A root folder held open; the paths given to it are relative to it ("/"
// separated; a leading "/" is joined like any name).
class Root {
 public:
  // Holds the folder (absolute, or relative to the working folder) as its
  // own links lead now. An empty path fails with kErrNoRoot.
  static Result<Root> Open(std::string_view root);

  // The folder as it was named, made absolute.
  const std::string& Path() const { return path_; }
  // The cleaned join of Path() and rel (how errors name a file).
  std::string Join(std::string_view rel) const;

  // The link-free path beneath the folder that rel leads to ("" for the
  // folder itself). A path that climbs out lexically, begins with two
  // slashes or two backslashes, or meets a link that leads out of the
  // folder fails with kErrOutsideRoot; nothing outside the folder is looked
  // at. A path that does not exist (yet) is resolved as far as it exists.
  Result<std::string> Locate(std::string_view rel) const;

  // Reads a text file of at most 8 MiB whose whole content is UTF-8; the
  // Doc's path is Join(rel).
  Result<Doc> ReadText(std::string_view rel) const;
  // Saves content with the line end ("\r\n" turns every line end into CR
  // LF; anything else writes the content as given) and the byte-order
  // mark, through a temporary file beside the target that replaces it in
  // one step. A non-empty expected time must match the existing file's,
  // else kErrConflict and nothing changes. A link inside the folder is
  // written through to the file it names; an existing file keeps its
  // permission bits, a new one gets 0644. The folder must exist. Returns
  // the new modification time.
  Result<std::string> SaveText(std::string_view rel, std::string_view content, std::string_view eol, bool bom,
                               std::string_view expected) const;
  // Opens the regular file rel for reading (platform::kNotRegular for
  // anything else).
  Result<platform::OwnedFd> OpenRegular(std::string_view rel) const;
  // Whether anything is where rel leads.
  Result<bool> Exists(std::string_view rel) const;

  // The items of the folder `folder` (a link-free path beneath the root,
  // "" for the root) from its item number `from` on, each folder followed
  // by its subtree, to the depth max_depth counted from the root (items of
  // depth 0 to max_depth-1): folders (and links to folders inside the
  // root, never entered) first, then by lower-cased name. At most
  // max_entries entries are listed; where that stops a folder's items, a
  // "more" entry follows. Paths and depths are the root's.
  Result<std::vector<Entry>> List(std::string_view folder, int64_t from, int max_depth, size_t max_entries) const;

 private:
  Result<platform::OwnedFd> OpenAt(std::string_view at, int flags, std::string_view shown) const;

  platform::RootDir dir_;
  std::string path_;  // as named, absolute
  std::string real_;  // as it resolved
};

// The absolute path of rel inside root: the cleaned join, not its resolved
// form. Fails as Root::Locate does; an empty root with kErrNoRoot.
Result<std::string> Resolve(std::string_view root, std::string_view rel);

// The tree of a folder (Root::List of the whole folder); a folder that does
// not exist or is no folder fails.
Result<std::vector<Entry>> ListTree(std::string_view dir, int max_depth, size_t max_entries = kUnbounded);

// "text" or "binary", from the first 8 KiB: a zero byte or bytes that are
// not UTF-8 (but for a character cut at the end) make binary; an empty
// file is text; anything but a regular file is binary.
Result<std::string> DetectKind(const std::string& path);

// Root::ReadText and Root::SaveText of a file in the folder that holds it.
Result<Doc> ReadText(const std::string& path);
Result<std::string> SaveText(const std::string& path, std::string_view content, std::string_view eol, bool bom,
                             std::string_view expected);

// Opens the file or folder with the desktop's program for it.
Status OpenExternal(const std::string& path);

}  // namespace zek::localfs
