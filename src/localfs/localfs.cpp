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

// The links of an absolute, cleaned path resolved: the path of the file it
// names, also when that file (or a folder on the way) does not exist yet —
// then the deepest existing part is resolved and the rest appended, so a
// dangling link still leads where a create through it would go.
Result<std::string> ResolveExisting(const std::string& path) {
  std::vector<std::string> todo;  // elements still to walk, the next one last
  auto push_elems = [&](std::string_view p) {
    std::vector<std::string> elems = text::Split(p, "/");
    for (auto it = elems.rbegin(); it != elems.rend(); ++it) {
      if (!it->empty() && *it != ".") todo.push_back(*it);
    }
  };
  push_elems(path);
  std::string resolved;  // "" stands for "/"
  bool missing = false;
  int links = 0;
  while (!todo.empty()) {
    std::string elem = std::move(todo.back());
    todo.pop_back();
    if (elem == "..") {
      size_t slash = resolved.rfind('/');
      resolved.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = resolved + "/" + elem;
    if (missing) {
      resolved = std::move(next);
      continue;
    }
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return Fail(PathError("lstat", next, errno));
      missing = true;
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return Fail(PathError("lstat", path, ELOOP));
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return Fail(PathError("readlink", next, errno));
    std::string_view target(buf, static_cast<size_t>(n));
    if (target.starts_with('/')) resolved.clear();
    push_elems(target);
  }
  return resolved.empty() ? std::string("/") : resolved;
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

// Opens a file for reading without blocking on a FIFO or taking a terminal.
Result<platform::OwnedFd> OpenRead(int dirfd, const char* name, std::string_view shown) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(PathError("open", shown, errno));
  return platform::OwnedFd(fd);
}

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

// The kind of a file: one read of up to 8 KiB. st, when known, is the
// file's status, else it is taken from the opened file. Anything but a
// regular file is binary and not read (a device could be endless).
Result<std::string> KindAt(int dirfd, const char* name, std::string_view shown, const struct stat* st) {
  if (st != nullptr && !S_ISREG(st->st_mode)) return std::string("binary");
  platform::OwnedFd fd = ZEK_TRY(OpenRead(dirfd, name, shown));
  struct stat own;
  if (st == nullptr) {
    if (::fstat(fd.get(), &own) != 0) return Fail(PathError("stat", shown, errno));
    if (!S_ISREG(own.st_mode)) return std::string("binary");
  }
  char buf[kSniffBytes];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::string("text");
  return std::string(LooksText(std::string_view(buf, static_cast<size_t>(n))) ? "text" : "binary");
}

// The extension of a name, lower case, without its point.
std::string ExtOf(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return text::ToLower(name.substr(dot + 1));
}

struct Item {
  std::string name;
  std::string lower;
  bool is_dir = false;  // a folder itself, entered
  bool to_dir = false;  // a link to a folder, listed but not entered
  bool have_info = false;
  struct stat st {};
};

// Reads a folder's items, sorted folders first, then by lower-cased name.
Result<std::vector<Item>> ReadItems(int dirfd, std::string_view shown) {
  int dup = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Fail(PathError("open", shown, errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return Fail(PathError("open", shown, e));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> held(d, ::closedir);
  std::vector<Item> items;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", shown, errno));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == ".." || IsHiddenName(name)) continue;
    Item it;
    it.name = name;
    it.lower = text::ToLower(name);
    struct stat lst;
    if (::fstatat(dirfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      it.is_dir = S_ISDIR(lst.st_mode);
      it.st = lst;
      it.have_info = true;
      if (S_ISLNK(lst.st_mode)) {
        // A link shows what it names; a dangling one its own information.
        struct stat st;
        if (::fstatat(dirfd, e->d_name, &st, 0) == 0) {
          it.st = st;
          it.to_dir = S_ISDIR(st.st_mode);
        }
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

void Walk(int dirfd, const std::string& prefix, int depth, int max_depth, std::vector<Entry>& out,
          std::vector<Item> items) {
  for (auto& it : items) {
    Entry e;
    e.Name = it.name;
    e.Path = prefix + it.name;
    e.Ext = ExtOf(it.name);
    e.Depth = depth;
    if (it.have_info) {
      e.Size = it.st.st_size;
      e.ModTime = FormatModTime(it.st.st_mtim);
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
        std::string sub_prefix = out.back().Path + "/";
        auto children = ReadItems(sub, sub_prefix);
        if (children) Walk(sub, sub_prefix, depth + 1, max_depth, out, std::move(*children));
      }
      continue;
    }
    auto kind = KindAt(dirfd, it.name.c_str(), e.Path, it.have_info ? &it.st : nullptr);
    e.Kind = kind ? *kind : "binary";
    out.push_back(std::move(e));
  }
}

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
  if (root.empty()) return Fail(kErrNoRoot);
  ZEK_TRY(CheckPath("open", root));
  ZEK_TRY(CheckPath("open", rel));
  std::string abs_root = ZEK_TRY(platform::AbsPath(root));
  if (rel.starts_with("//") || rel.starts_with("\\\\")) return Fail(kErrOutsideRoot);
  std::string cand = CleanPath(abs_root + "/" + std::string(rel));
  if (!Within(abs_root, cand)) return Fail(kErrOutsideRoot);
  auto real = ResolveExisting(cand);
  // Links that cannot be followed (a loop, a folder that may not be
  // searched) fail every later use of the path as well.
  if (!real) return cand;
  auto real_root = platform::ResolvePath(abs_root);
  if (!Within(real_root ? *real_root : abs_root, *real)) return Fail(kErrOutsideRoot);
  return cand;
}

Result<std::vector<Entry>> ListTree(std::string_view dir, int max_depth) {
  ZEK_TRY(CheckPath("stat", dir));
  std::string abs = ZEK_TRY(platform::AbsPath(dir));
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return Fail(PathError("stat", abs, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("localfs: {} is not a directory", dir));
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", abs, errno));
  platform::OwnedFd held(fd);
  std::vector<Entry> out;
  auto items = ZEK_TRY(ReadItems(fd, abs));
  Walk(fd, "", 0, max_depth, out, std::move(items));
  return out;
}

Result<std::string> DetectKind(const std::string& path) {
  ZEK_TRY(CheckPath("open", path));
  return KindAt(AT_FDCWD, path.c_str(), path, nullptr);
}

Result<Doc> ReadText(const std::string& path) {
  ZEK_TRY(CheckPath("stat", path));
  platform::OwnedFd fd = ZEK_TRY(OpenRead(AT_FDCWD, path.c_str(), path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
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
      auto got = ReadUpTo(fd.get(), buf + have, n - have, path);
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
  doc.Path = path;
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

Result<std::string> SaveText(const std::string& path, std::string_view content, std::string_view eol, bool bom,
                             std::string_view expected) {
  ZEK_TRY(CheckPath("open", path));
  // A link is saved through: the file it names is replaced, the link stays.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    target = ZEK_TRY(ResolveExisting(ZEK_TRY(platform::AbsPath(path))));
  }
  struct stat st;
  bool exists = ::stat(target.c_str(), &st) == 0;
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
  ZEK_TRY(platform::WriteFileAtomic(target, data, exists ? st.st_mode & 0777 : 0644,
                                    {.TempPath = target + std::string(kTempSuffix)}));
  struct stat now;
  if (::stat(target.c_str(), &now) != 0) return Fail(PathError("stat", target, errno));
  return FormatModTime(now.st_mtim);
}

Status OpenExternal(const std::string& path) {
  if (auto st = platform::OpenURL(path); !st) {
    return Fail(Errorf("localfs: xdg-open failed for {}: {}", path, st.error()));
  }
  return Ok();
}

}  // namespace zek::localfs
