/*
 * Resolves relative paths in two stages: SplitRel checks the text before any system call, then
 * OpenBeneath turns the path into a descriptor, through openat2 or through a walk over the
 * elements. Lstat, Rename and Remove open only the parent folder that way and then act on the bare
 * last name with an *at call, while MakeDir does its own walk because it creates as it goes. Two
 * process-wide flags choose between openat2 and the walk for every RootDir alike. The low-level
 * helpers report failure through errno, so nothing that may change it can come between them and
 * the PathError built from it.
 */
#include "platform/rootfs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/oserror.h"

namespace zek::platform {

namespace {

// Read at each OpenBeneath call and kept apart from g_have_openat2, so clearing it brings openat2
// back unless the kernel has refused that call.
std::atomic<bool> g_force_walk{false};
// Cleared once the kernel refused openat2 (old kernel or a seccomp filter).
std::atomic<bool> g_have_openat2{true};

// Checks a relative path and splits it into elements.
bool SplitRel(std::string_view rel, std::vector<std::string_view>& out) {
  out.clear();
  // Empty means the root itself and passes with no elements; operations that need a name must
  // refuse it on their own.
  if (rel.empty()) return true;
  if (rel.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view elem = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash fails too: "sub/" splits into "sub" and an empty element. A NUL would end
    // the C string early, so the name checked here would differ from the one the kernel sees.
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\0') != std::string_view::npos) return false;
    out.push_back(elem);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

int RetryOpenat2(int dirfd, const std::string& path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 is stricter than open: a nonzero mode without a creating flag fails with EINVAL
  // instead of being ignored.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // With nothing but EAGAIN, tries 0 to 15 repeat and the 17th call's failure is returned. EINTR
  // repeats without limit, but it advances the same counter.
  for (int tries = 0;; ++tries) {
    long fd = syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with the resolution; try again a few times.
    if (errno == EINTR || (errno == EAGAIN && tries < 16)) continue;
    return -1;
  }
}

// Opens rel beneath dirfd. `flags` are complete (O_CLOEXEC included). For a
// folder handle (O_PATH|O_DIRECTORY) the caller leaves O_NOFOLLOW out, so a
// link as last element fails instead of yielding a handle on the link.
int OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string_view> elems;
  if (!SplitRel(rel, elems)) {
    errno = EINVAL;
    return -1;
  }
  // The kernel answers an empty path with ENOENT, so "." stands for the root.
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_force_walk.load(std::memory_order_relaxed) && g_have_openat2.load(std::memory_order_relaxed)) {
    int fd = RetryOpenat2(dirfd, path, flags, mode);
    if (fd >= 0) return fd;
    // Other errors, such as ENOENT or ELOOP, are the kernel's answer about this path and go to the
    // caller; they don't lead to the walk.
    if (errno != ENOSYS && errno != EPERM) return -1;
    if (errno == EPERM) {
      // A seccomp filter may answer EPERM for an unknown call; tell that
      // apart from a real permission failure by probing the root itself.
      struct open_how how = {};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH;
      long probe = syscall(SYS_openat2, dirfd, ".", &how, sizeof how);
      if (probe >= 0) {
        close(static_cast<int>(probe));
        // close may have changed errno, and the callers build their error from it.
        errno = EPERM;
        return -1;
      }
    }
    // Reached on ENOSYS, or when the probe failed as well. Nothing sets the flag back, so the rest
    // of the process walks. Relaxed order is enough because the flag guards no other data: a
    // thread that still reads true just makes one more refused call.
    g_have_openat2.store(false, std::memory_order_relaxed);
  }
  // The walk: every folder element opened with O_NOFOLLOW relative to the
  // one before it.
  if (elems.empty()) return openat(dirfd, ".", flags, mode);
  // The first base is borrowed from the caller; only folders opened by the loop go into held, so
  // the root descriptor is never closed here.
  int cur = dirfd;
  OwnedFd held;
  // Stops before the last element: for "a/b/c" it opens a and b, and c is left for the open with
  // the caller's flags.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    std::string name(elems[i]);
    int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // With O_DIRECTORY and O_NOFOLLOW a link gives ENOTDIR, just as a plain file does. The extra
      // look turns the link case into ELOOP, the errno openat2 gives.
      if (errno == ENOTDIR) {
        struct stat st;
        if (fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      }
      return -1;
    }
    held = OwnedFd(next);
    cur = next;
  }
  std::string last(elems.back());
  int fd = openat(cur, last.c_str(), flags | O_NOFOLLOW, mode);
  if (fd >= 0 && (flags & O_PATH)) {
    // O_PATH|O_NOFOLLOW yields a handle on a link itself: refuse it.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      close(fd);
      errno = ELOOP;
      return -1;
    }
  }
  return fd;
}

// Recovers the errno from a failed OpenDir so that Rename and Remove can report it under their own
// operation name; EIO stands in when the error is not an OsError.
int ErrnoOf(const Error& e) {
  const OsError* os = e.As<OsError>();
  return os ? os->Errno : EIO;
}

}  // namespace

// "a/b/c" gives "a/b" and "c"; "c" gives "" and "c". Nothing is checked: "/c" also gives "" and
// "c", so the whole path must pass SplitRel before the parts are used. Both parts are views into
// rel and last only as long as its buffer.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Works on the text alone, so ".." drops the element before it even where that element is a link
// on disk.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." must not be cancelled by the next one: "../.." stays as it is, and "a/../../b"
      // becomes "../b". In a rooted path a ".." with nothing before it is dropped, so "/../a"
      // becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (r.empty()) return ".";
  return r;
}

// An empty path gives the working folder, since cleaning removes the slash added after it.
Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(PathError("getwd", "", errno));
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

// realpath needs every element to exist, so a path that is yet to be created fails here.
Result<std::string> ResolvePath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return Fail(PathError("lstat", path, errno));
  return std::string(buf);
}

// Takes effect on the next operation of RootDirs that are already open, too.
void ForceWalkResolutionForTesting(bool on) { g_force_walk.store(on); }

Result<RootDir> RootDir::Open(const std::string& path) {
  int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  RootDir d;
  // d owns the descriptor before the checks, so the failing returns below need no close of their
  // own.
  d.fd_ = OwnedFd(fd);
  d.path_ = path;
  // The descriptor must be the folder the path names: the same file as
  // the path's resolution now, and known to the kernel under that path.
  struct stat held, named;
  if (fstat(fd, &held) != 0) return Fail(PathError("stat", path, errno));
  if (stat(path.c_str(), &named) != 0) return Fail(PathError("stat", path, errno));
  // Inode numbers are unique only within one device, hence both are compared.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return Fail(Errorf("open {}: root folder changed while it was opened", path));
  }
  char link[PATH_MAX + 1];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, PATH_MAX);
  // The kernel reports the resolved location, so a link in an earlier element is refused as well:
  // for "/link/root" it may say "/real/root". Callers therefore pass a resolved absolute path. If
  // the link cannot be read, the device and inode comparison decides alone.
  if (n > 0 && std::string_view(link, static_cast<size_t>(n)) != CleanPath(path)) {
    return Fail(Errorf("open {}: root folder changed while it was opened", path));
  }
  return d;
}

Status RootDir::Close() { return fd_.Close(path_); }

Result<OwnedFd> RootDir::OpenDir(std::string_view rel, bool readable) const {
  // fsync fails with EBADF on an O_PATH descriptor, so SyncDir asks for the readable form. That
  // form needs read permission on the folder itself, which O_PATH does not.
  int flags = (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
  int fd = OpenBeneath(fd_.get(), rel, flags, 0);
  if (fd < 0) return Fail(PathError("open", rel.empty() ? "." : rel, errno));
  return OwnedFd(fd);
}

Result<struct stat> RootDir::Lstat(std::string_view rel) const {
  struct stat st;
  if (rel.empty()) {
    if (fstat(fd_.get(), &st) != 0) return Fail(PathError("lstat", ".", errno));
    return st;
  }
  auto [dir, base] = SplitParent(rel);
  std::vector<std::string_view> elems;
  // The whole path is checked, not just the parent: for ".." the parent is "", which passes, and
  // the last name would then reach the folder above the root.
  if (!SplitRel(rel, elems)) return Fail(PathError("lstat", rel, EINVAL));
  int dfd = OpenBeneath(fd_.get(), dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return Fail(PathError("lstat", rel, errno));
  OwnedFd held(dfd);
  std::string name(base);
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathError("lstat", rel, errno));
  return st;
}

Result<OwnedFd> RootDir::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  std::vector<std::string_view> elems;
  // An empty path would pass SplitRel and open the root folder itself.
  if (rel.empty() || !SplitRel(rel, elems)) return Fail(PathError("open", rel, EINVAL));
  int fd = OpenBeneath(fd_.get(), rel, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", rel, errno));
  return OwnedFd(fd);
}

// Both parents are held as descriptors before renameat runs on bare names, so a folder swapped for
// a link meanwhile cannot redirect the move. A link as last element is moved or replaced itself,
// and an existing target file is replaced.
Status RootDir::Rename(std::string_view from, std::string_view to) const {
  std::vector<std::string_view> elems;
  if (from.empty() || !SplitRel(from, elems) || to.empty() || !SplitRel(to, elems)) {
    return Fail(PathError("rename", from, EINVAL));
  }
  auto [fdir, fbase] = SplitParent(from);
  auto [tdir, tbase] = SplitParent(to);
  auto fd1 = OpenDir(fdir);
  if (!fd1) return Fail(PathError("rename", from, ErrnoOf(fd1.error())));
  auto fd2 = OpenDir(tdir);
  if (!fd2) return Fail(PathError("rename", to, ErrnoOf(fd2.error())));
  std::string a(fbase), b(tbase);
  if (renameat(fd1->get(), a.c_str(), fd2->get(), b.c_str()) != 0) {
    return Fail(PathError("rename", std::string(from) + " " + std::string(to), errno));
  }
  return Ok();
}

// A failure partway leaves the folders created before it in place.
Status RootDir::MakeDir(std::string_view rel, mode_t mode) const {
  std::vector<std::string_view> elems;
  if (rel.empty() || !SplitRel(rel, elems)) return Fail(PathError("mkdir", rel, EINVAL));
  // One element at a time, each opened without following a link, so no
  // folder is ever created outside the root.
  int cur = fd_.get();
  OwnedFd held;
  size_t done = 0;
  for (std::string_view elem : elems) {
    // Length of the path up to this element, used for error texts: for "a/bc/d" it is 1, 4 and 6,
    // giving "a", "a/bc" and "a/bc/d".
    done += elem.size() + (done ? 1 : 0);
    std::string_view upto = rel.substr(0, done);
    std::string name(elem);
    if (mkdirat(cur, name.c_str(), mode) == 0) {
      // The umask narrows the mode given to mkdirat. It must be restored before the next element:
      // with umask 0277 a 0700 folder starts as 0500, and its owner could not create anything in
      // it.
      if (fchmodat(cur, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathError("chmod", upto, errno));
    } else if (errno != EEXIST) {
      return Fail(PathError("mkdir", upto, errno));
    }
    // EEXIST may also mean a file or a link, so this open decides whether the element is a real
    // folder.
    int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      struct stat st;
      if (e == ENOTDIR && fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) e = ELOOP;
      return Fail(PathError("mkdir", upto, e));
    }
    held = OwnedFd(next);
    cur = next;
  }
  return Ok();
}

Status RootDir::Remove(std::string_view rel) const {
  std::vector<std::string_view> elems;
  if (rel.empty() || !SplitRel(rel, elems)) return Fail(PathError("remove", rel, EINVAL));
  auto [dir, base] = SplitParent(rel);
  auto dfd = OpenDir(dir);
  if (!dfd) return Fail(PathError("remove", rel, ErrnoOf(dfd.error())));
  std::string name(base);
  // Without AT_REMOVEDIR a folder is refused, and a link is removed without touching its target.
  if (unlinkat(dfd->get(), name.c_str(), 0) != 0) return Fail(PathError("remove", rel, errno));
  return Ok();
}

// Makes created, renamed or removed entries of this one folder durable; a rename between two
// folders changes both, so each needs its own call.
Status RootDir::SyncDir(std::string_view rel) const {
  auto dfd = ZEK_TRY(OpenDir(rel, true));
  if (fsync(dfd.get()) != 0) return Fail(PathError("sync", rel.empty() ? "." : rel, errno));
  return dfd.Close(rel);
}

}  // namespace zek::platform
