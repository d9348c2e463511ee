#include "localfs/localfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/time.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/openurl.h"
#include "platform/oserror.h"
#include "platform/rootfs.h"

namespace zek::localfs {
namespace {

using platform::CleanPath;
using platform::PathError;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Links followed while resolving one path before giving up.
constexpr int kMaxLinks = 255;

// A path handed to the system must not hold a NUL: the call would see
// another, shorter path.
Status CheckPath(std::string_view op, std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Fail(PathError(op, path, EINVAL));
  return Ok();
}

// True when the cleaned absolute path target lies in base: the path from
// base to target exists and is "." or neither climbs (begins with "..") nor
// is absolute. A name beginning with ".." right under base also counts as
// climbing.
bool Within(std::string_view base, std::string_view target) {
  if (target == base) return true;
  std::string prefix(base);
  if (prefix != "/") prefix += '/';
  if (!target.starts_with(prefix)) return false;
  return !target.substr(prefix.size()).starts_with("..");
}

// Text or binary by the classification of the first bytes of a file: a zero
// byte makes binary; bytes that are not UTF-8 make binary unless the only
// fault is a character cut at the end of what was read.
bool LooksText(std::string_view b) {
  if (std::memchr(b.data(), 0, b.size()) != nullptr) return false;
  if (text::ValidUTF8(b)) return true;
  // valid[m]: the first m bytes are UTF-8. Decoding runs left to right, so
  // a prefix is valid exactly when it ends on a character boundary at or
  // before the first invalid byte.
  size_t first_bad = b.size();
  std::vector<bool> boundary(b.size() + 1, false);
  boundary[0] = true;
  for (size_t i = 0; i < b.size();) {
    auto d = text::DecodeRune(b, i);
    if (d.rune == text::kRuneError && d.size == 1) {
      first_bad = i;
      break;
    }
    i += d.size;
    boundary[i] = true;
  }
  auto valid = [&](size_t m) { return m <= first_bad && boundary[m]; };
  size_t len = b.size();
  while (len > 0 && !valid(len)) {
    auto last = text::DecodeLastRune(b.substr(0, len));
    if (!(last.rune == text::kRuneError && last.size == 1)) {
      len -= last.size;
      continue;
    }
    for (size_t k = 1; k <= 3 && k < len; ++k) {
      if (valid(len - k)) return true;
    }
    return false;
  }
  return true;
}

// Flags of every open for reading: no wait on a FIFO put in place, no
// terminal taken.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Reads up to n bytes (fewer only at the end of the file).
Result<size_t> ReadUpTo(int fd, char* buf, size_t n, std::string_view shown) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathError("read", shown, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The kind of an open file: one read of up to 8 KiB. Anything but a
// regular file is binary and not read (a device could be endless).
std::string KindOf(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return "binary";
  char buf[kSniffBytes];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return "text";
  return LooksText(std::string_view(buf, static_cast<size_t>(n))) ? "text" : "binary";
}

// The extension of a name, lower case, without its point.
std::string ExtOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return text::ToLower(name.substr(dot + 1));
}

int ErrnoOf(const Error& e) {
  const platform::OsError* os = e.As<platform::OsError>();
  return os ? os->Errno : EIO;
}

// Splits a path into its elements, leaving out empty ones and ".".
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  for (auto& e : text::Split(path, "/")) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

std::string JoinRel(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  return out.append(name);
}

}  // namespace

Result<Root> Root::Open(std::string_view root) {
  if (root.empty()) return Fail(kErrNoRoot);
  ZEK_TRY(CheckPath("open", root));
  Root r;
  r.path_ = ZEK_TRY(platform::AbsPath(root));
  r.real_ = ZEK_TRY(platform::ResolvePath(r.path_));
  r.dir_ = ZEK_TRY(platform::RootDir::Open(r.real_));
  return r;
}

std::string Root::Join(std::string_view rel) const { return CleanPath(path_ + "/" + std::string(rel)); }

Result<std::string> Root::Locate(std::string_view rel) const {
  ZEK_TRY(CheckPath("open", rel));
  if (rel.starts_with("//") || rel.starts_with("\\\\")) return Fail(kErrOutsideRoot);
  const std::string cand = CleanPath(real_ + "/" + std::string(rel));
  if (!Within(real_, cand)) return Fail(kErrOutsideRoot);
  const std::string lexical = cand == real_ ? std::string() : cand.substr(real_ == "/" ? 1 : real_.size() + 1);

  // The elements still to walk, the next one last, and the link-free ones
  // walked.
  std::vector<std::string> todo = Elements(lexical);
  std::reverse(todo.begin(), todo.end());
  std::vector<std::string> done;
  auto joined = [&] { return text::Join(done, "/"); };
  auto push = [&](const std::vector<std::string>& elems) {
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) todo.push_back(*it);
  };
  // An absolute link target inside the folder, as the folder was named or
  // as it resolved: its elements below the folder.
  auto below = [&](std::string_view target) -> std::optional<std::vector<std::string>> {
    const std::vector<std::string> elems = Elements(target);
    for (const std::string* base : {&real_, &path_}) {
      const std::vector<std::string> top = Elements(*base);
      if (elems.size() >= top.size() && std::equal(top.begin(), top.end(), elems.begin())) {
        return std::vector<std::string>(elems.begin() + static_cast<ptrdiff_t>(top.size()), elems.end());
      }
    }
    return std::nullopt;
  };
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (done.empty()) return Fail(kErrOutsideRoot);
      done.pop_back();
      continue;
    }
    if (missing) {
      done.push_back(std::move(elem));
      continue;
    }
    const std::string parent = joined();
    done.push_back(std::move(elem));
    auto st = dir_.Lstat(joined());
    if (!st) {
      const int e = ErrnoOf(st.error());
      if (e == ENOENT || e == ENOTDIR) {
        missing = true;
        continue;
      }
      // Not to be looked up (a folder that may not be searched): the open
      // of the path as given fails alike.
      return lexical;
    }
    if (!S_ISLNK(st->st_mode)) continue;
    if (++links > kMaxLinks) return Fail(PathError("open", Join(rel), ELOOP));
    auto pfd = ZEK_TRY(dir_.OpenDir(parent));
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(pfd.get(), done.back().c_str(), buf, sizeof buf);
    if (n < 0) return Fail(PathError("readlink", Join(joined()), errno));
    const std::string_view target(buf, static_cast<size_t>(n));
    done.pop_back();
    if (target.starts_with('/')) {
      auto inside = below(target);
      if (!inside) return Fail(kErrOutsideRoot);
      done.clear();
      push(*inside);
    } else {
      push(Elements(target));
    }
  }
  return joined();
}

Result<platform::OwnedFd> Root::OpenAt(std::string_view at, int flags, std::string_view shown) const {
  if (at.empty()) return Fail(PathError("open", shown, EISDIR));
  auto fd = dir_.OpenFile(at, flags);
  if (!fd) return Fail(PathError("open", shown, ErrnoOf(fd.error())));
  return fd;
}

Result<platform::OwnedFd> Root::OpenRegular(std::string_view rel) const {
  const std::string shown = Join(rel);
  const std::string at = ZEK_TRY(Locate(rel));
  return platform::KeepRegular(ZEK_TRY(OpenAt(at, kReadFlags, shown)), shown);
}

Result<bool> Root::Exists(std::string_view rel) const {
  const std::string at = ZEK_TRY(Locate(rel));
  if (at.empty()) return true;
  auto st = dir_.Lstat(at);
  if (st) return true;
  const int e = ErrnoOf(st.error());
  if (e == ENOENT || e == ENOTDIR) return false;
  return Fail(PathError("lstat", Join(rel), e));
}

namespace {

struct Item {
  std::string name;
  std::string lower;
  bool is_dir = false;   // a folder itself, entered
  bool to_dir = false;   // a link to a folder inside, listed but not entered
  bool is_link = false;  // a link
  bool outside = false;  // a link out of the root (or unresolvable): not followed
  std::string target;    // an inside link's link-free path
};

// One listing: the entries so far and what is left of its bound.
struct Lister {
  const Root& root;
  const platform::RootDir& dir;
  int max_depth;
  size_t left;
  std::vector<Entry> out;

  // The items of the folder held by dirfd, sorted folders first, then by
  // lower-cased name.
  Result<std::vector<Item>> Items(int dirfd, const std::string& folder) const {
    int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return Fail(PathError("open", root.Join(folder), errno));
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int e = errno;
      ::close(dup);
      return Fail(PathError("open", root.Join(folder), e));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> held(d, ::closedir);
    std::vector<Item> items;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        if (errno != 0) return Fail(PathError("readdirent", root.Join(folder), errno));
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == ".." || IsHiddenName(name)) continue;
      Item it;
      it.name = name;
      it.lower = text::ToLower(name);
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat lst;
        if (::fstatat(dirfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(lst.st_mode) ? DT_DIR : S_ISLNK(lst.st_mode) ? DT_LNK : DT_REG;
        }
      }
      it.is_dir = type == DT_DIR;
      if (type == DT_LNK) {
        // Where it leads is worked out beneath the root only; one that
        // leads out is never looked at.
        it.is_link = true;
        auto at = root.Locate(JoinRel(folder, it.name));
        if (!at) {
          it.outside = true;
        } else {
          it.target = std::move(*at);
          if (auto st = dir.Lstat(it.target)) it.to_dir = S_ISDIR(st->st_mode);
        }
      }
      items.push_back(std::move(it));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      bool ad = a.is_dir || a.to_dir, bd = b.is_dir || b.to_dir;
      if (ad != bd) return ad;
      if (a.lower != b.lower) return a.lower < b.lower;
      return a.name < b.name;
    });
    return items;
  }

  // Lists items[from...] of the folder held by dirfd, at depth `depth`.
  void Walk(int dirfd, const std::string& folder, int depth, size_t from, const std::vector<Item>& items) {
    for (size_t i = from; i < items.size(); ++i) {
      const Item& it = items[i];
      if (left == 0) {
        out.push_back(
            Entry{.Name = "", .Path = folder, .Kind = "more", .Size = static_cast<int64_t>(i), .Depth = depth});
        return;
      }
      --left;
      Entry e;
      e.Name = it.name;
      e.Path = JoinRel(folder, it.name);
      e.Ext = ExtOf(it.name);
      e.Depth = depth;
      // The item's own information; an inside link's is that of what it
      // names, when that exists.
      struct stat st;
      bool info = ::fstatat(dirfd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool link_now = info && S_ISLNK(st.st_mode);
      if (it.is_link && !it.outside) {
        if (auto target = dir.Lstat(it.target)) {
          st = *target;
          info = true;
        }
      }
      if (info) {
        e.Size = st.st_size;
        e.ModTime = FormatModTime(st.st_mtim);
      }
      if (it.outside || (link_now && !it.is_link)) {
        e.Kind = "link";
        out.push_back(std::move(e));
        continue;
      }
      if (it.is_dir || it.to_dir) {
        e.Kind = "dir";
        out.push_back(std::move(e));
        if (it.is_dir && depth + 1 < max_depth) {
          // O_NOFOLLOW: never entered through a link, even one put there
          // since the folder was read.
          int sub = ::openat(dirfd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub < 0) continue;
          platform::OwnedFd held(sub);
          const std::string sub_folder = JoinRel(folder, it.name);
          if (auto children = Items(sub, sub_folder)) Walk(sub, sub_folder, depth + 1, 0, *children);
        }
        continue;
      }
      // A file, never opened through a link: an inside link's file by its
      // own path beneath the root.
      auto fd =
          it.is_link
              ? dir.OpenFile(it.target, kReadFlags)
              : Result<platform::OwnedFd>(platform::OwnedFd(::openat(dirfd, it.name.c_str(), kReadFlags | O_NOFOLLOW)));
      e.Kind = fd && fd->valid() ? KindOf(fd->get()) : "binary";
      out.push_back(std::move(e));
    }
  }
};

}  // namespace

Result<std::vector<Entry>> Root::List(std::string_view folder, int64_t from, int max_depth, size_t max_entries) const {
  const std::string f(folder);
  auto held = dir_.OpenDir(f, true);
  if (!held) return Fail(PathError("open", Join(f), ErrnoOf(held.error())));
  const int depth = f.empty() ? 0 : static_cast<int>(std::count(f.begin(), f.end(), '/')) + 1;
  Lister l{*this, dir_, max_depth, max_entries, {}};
  if (depth >= max_depth) return l.out;
  auto items = ZEK_TRY(l.Items(held->get(), f));
  l.Walk(held->get(), f, depth, static_cast<size_t>(std::max<int64_t>(from, 0)), items);
  return std::move(l.out);
}

namespace {

// prefix followed by content with every line end written as CR LF
// (existing CR LF pairs kept).
std::string WithCRLF(std::string_view prefix, std::string_view content) {
  size_t lines = 0;
  for (const char* p = content.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(content.data() + content.size() - p)))) !=
       nullptr;
       ++p) {
    ++lines;
  }
  std::string out;
  out.reserve(prefix.size() + content.size() + lines);
  out.append(prefix);
  size_t pos = 0;
  while (pos < content.size()) {
    const void* hit = std::memchr(content.data() + pos, '\n', content.size() - pos);
    size_t nl = hit ? static_cast<size_t>(static_cast<const char*>(hit) - content.data()) : content.size();
    out.append(content.data() + pos, nl - pos);
    if (nl == content.size()) break;
    if (nl == 0 || content[nl - 1] != '\r') out += '\r';
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// Every CR LF pair replaced by a line feed; false when there was none.
bool FromCRLF(std::string& data) {
  size_t r = data.find("\r\n");
  if (r == std::string::npos) return false;
  size_t w = r;
  while (r < data.size()) {
    // data[r] is the CR of a pair: drop it, then move the run up to the
    // next pair in one step.
    ++r;
    size_t next = data.find("\r\n", r);
    if (next == std::string::npos) next = data.size();
    std::memmove(data.data() + w, data.data() + r, next - r);
    w += next - r;
    r = next;
  }
  data.resize(w);
  return true;
}

}  // namespace

bool IsHiddenName(std::string_view name) {
  return name == ".git" || name == "node_modules" || name == ".DS_Store" || name == "Thumbs.db";
}

std::string FormatModTime(const struct timespec& t) {
  return Time::FromUnix(static_cast<int64_t>(t.tv_sec), t.tv_nsec).FormatRFC3339Nano();
}

Result<std::string> Resolve(std::string_view root, std::string_view rel) {
  const Root r = ZEK_TRY(Root::Open(root));
  ZEK_TRY(r.Locate(rel));
  return r.Join(rel);
}

Result<std::vector<Entry>> ListTree(std::string_view dir, int max_depth, size_t max_entries) {
  ZEK_TRY(CheckPath("stat", dir));
  std::string abs = ZEK_TRY(platform::AbsPath(dir));
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return Fail(PathError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("localfs: {} is not a directory", dir));
  const Root r = ZEK_TRY(Root::Open(abs));
  return r.List("", 0, max_depth, max_entries);
}

Result<std::string> DetectKind(const std::string& path) {
  ZEK_TRY(CheckPath("open", path));
  platform::OwnedFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return Fail(PathError("open", path, errno));
  return KindOf(fd.get());
}

Result<Doc> Root::ReadText(std::string_view rel) const {
  const std::string shown = Join(rel);
  const std::string at = ZEK_TRY(Locate(rel));
  platform::OwnedFd fd = ZEK_TRY(OpenAt(at, kReadFlags, shown));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
  auto too_large = [&](int64_t size) { return Fail(Errorf("{}: {} bytes", kErrTooLarge, size)); };
  if (st.st_size > kMaxEditBytes) return too_large(st.st_size);
  if (!S_ISREG(st.st_mode)) return Fail(kErrNotText);
  // Read to one byte past what the look-up found (and on, should the file
  // have grown since, up to one byte past the limit).
  const size_t limit = static_cast<size_t>(kMaxEditBytes) + 1;
  std::string data;
  Error read_err;
  for (size_t want = static_cast<size_t>(std::max<int64_t>(st.st_size, 0)) + 1;; want = std::min(want * 2, limit)) {
    const size_t have = data.size();
    data.resize_and_overwrite(want, [&](char* buf, size_t n) -> size_t {
      auto got = ReadUpTo(fd.get(), buf + have, n - have, shown);
      if (!got) read_err = got.error();
      return have + (got ? *got : 0);
    });
    if (read_err) return Fail(read_err);
    if (data.size() < want || want >= limit) break;
  }
  if (data.size() > static_cast<size_t>(kMaxEditBytes)) return too_large(static_cast<int64_t>(data.size()));
  if (!LooksText(std::string_view(data).substr(0, kSniffBytes))) return Fail(kErrNotText);
  // The editor writes back what it shows: a byte that is not UTF-8 anywhere
  // in the file would come back as U+FFFD and replace the original.
  if (!text::ValidUTF8(data)) return Fail(kErrNotText);
  Doc doc;
  doc.Path = shown;
  doc.Size = st.st_size;
  doc.ModTime = FormatModTime(st.st_mtim);
  if (std::string_view(data).starts_with(kBom)) {
    doc.Bom = true;
    data.erase(0, kBom.size());
  }
  if (FromCRLF(data)) doc.Eol = "\r\n";
  doc.Content = std::move(data);
  return doc;
}

Result<std::string> Root::SaveText(std::string_view rel, std::string_view content, std::string_view eol, bool bom,
                                   std::string_view expected) const {
  // A link inside the folder is saved through: the file it names is
  // replaced, the link stays.
  const std::string at = ZEK_TRY(Locate(rel));
  if (at.empty()) return Fail(PathError("open", Join(rel), EISDIR));
  auto [parent, name_view] = platform::SplitParent(at);
  const std::string folder = Join(parent), name(name_view);
  auto dirfd = dir_.OpenDir(parent, true);
  if (!dirfd) return Fail(PathError("open", folder, ErrnoOf(dirfd.error())));
  struct stat st;
  const bool exists = ::fstatat(dirfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Fail(PathError("stat", Join(at), errno));
  // A link put there since the path was resolved is not written through.
  if (exists && S_ISLNK(st.st_mode)) return Fail(PathError("open", Join(at), ELOOP));
  if (exists && !expected.empty() && FormatModTime(st.st_mtim) != expected) return Fail(kErrConflict);

  const std::string_view mark = bom ? kBom : std::string_view();
  std::string data;
  if (eol == "\r\n") {
    data = WithCRLF(mark, content);
  } else {
    data.reserve(mark.size() + content.size());
    data.append(mark).append(content);
  }

  // An existing file keeps its permission bits.
  ZEK_TRY(platform::WriteFileAtomicAt(dirfd->get(), folder, name, data, exists ? st.st_mode & 0777 : 0644,
                                      {.TempPath = name + std::string(kTempSuffix)}));
  struct stat now;
  if (::fstatat(dirfd->get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathError("stat", Join(at), errno));
  }
  return FormatModTime(now.st_mtim);
}

namespace {

// The folder that holds a file, and the file's name in it.
Result<std::pair<Root, std::string>> Holder(const std::string& path) {
  ZEK_TRY(CheckPath("open", path));
  Root r = ZEK_TRY(Root::Open(platform::DirOf(path)));
  return std::pair{std::move(r), path.substr(path.find_last_of('/') + 1)};
}

}  // namespace

Result<Doc> ReadText(const std::string& path) {
  auto [r, name] = ZEK_TRY(Holder(path));
  auto doc = ZEK_TRY(r.ReadText(name));
  doc.Path = path;
  return doc;
}

Result<std::string> SaveText(const std::string& path, std::string_view content, std::string_view eol, bool bom,
                             std::string_view expected) {
  auto [r, name] = ZEK_TRY(Holder(path));
  return r.SaveText(name, content, eol, bom, expected);
}

Status OpenExternal(const std::string& path) {
  if (auto st = platform::OpenURL(path); !st) {
    return Fail(Errorf("localfs: xdg-open failed for {}: {}", path, st.error()));
  }
  return Ok();
}

ZEK_JSON_CODEC_DEFINE(Doc)
ZEK_JSON_CODEC_DEFINE(Entry)

}  // namespace zek::localfs
