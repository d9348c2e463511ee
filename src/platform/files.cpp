/*
 * Reads, hashes, creates and replaces files through POSIX calls, returning failures as values.
 * WriteFileAtomic opens the target's folder and hands its descriptor to WriteFileAtomicAt, which
 * does the work on names inside it. ReadFile goes through OpenRegular, OpenRegularAt and
 * KeepRegular before ReadUpTo; ReadUpTo and HashUpTo share the ReadChunks loop. Nothing is kept
 * between calls, and a descriptor passed as a plain int stays the caller's to close.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/cleanup.h"
#include "base/codec.h"
#include "platform/fd.h"
#include "platform/oserror.h"

namespace zek::platform {

// Works on the text alone: "a//b" gives "a", "/x" gives "/", and "a/b/" gives "a/b".
std::string DirOf(std::string_view path) {
  size_t i = path.find_last_of('/');
  if (i == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, i);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

Status MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  // The recursion climbs until a folder exists or the parent is "." or "/": for "a/b/c" with only
  // "a" present, "a/b" is made first.
  if (parent != dir && parent != "." && parent != "/") ZEK_TRY(MakeDirs(parent, mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the stat below may overwrite errno. EEXIST with a folder in place is success:
    // another process may have made it since the first stat, or the recursion did for a path
    // ending in a slash.
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, e));
  }
  return Ok();
}

namespace {

// Calls fn with each chunk read from fd until its end or `max` bytes.
template <typename Fn>
Status ReadChunks(int fd, uint64_t max, std::string_view name, Fn fn) {
  std::string buf(size_t{1} << 16, '\0');
  uint64_t total = 0;
  while (total < max) {
    // Asking for no more than what is left keeps the offset from passing max: with max 100000, a
    // full first read of 65536 leaves 34464 to ask for.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), max - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    ZEK_TRY(fn(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return Ok();
}

}  // namespace

Status SyncDirPath(const std::string& path) {
  OwnedFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(PathError("open", path, errno));
  if (::fsync(dir.get()) != 0) return Fail(PathError("sync", path, errno));
  return dir.Close(path);
}

namespace {

// A name in a folder as errors show it.
std::string InFolder(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out.append(name);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode, const AtomicWriteOptions& opts) {
  const std::string dir = DirOf(path);
  OwnedFd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid()) return Fail(PathError("open", dir, errno));
  AtomicWriteOptions in_dir = opts;
  // Only the last component counts: "/d/j.tmp" becomes "j.tmp". With no slash, npos + 1 wraps to 0
  // and the whole name is kept, as for the target's name below.
  if (!in_dir.TempPath.empty()) in_dir.TempPath = in_dir.TempPath.substr(in_dir.TempPath.find_last_of('/') + 1);
  return WriteFileAtomicAt(held.get(), dir, path.substr(path.find_last_of('/') + 1), bytes, mode, in_dir);
}

Status WriteFileAtomicAt(int dirfd, std::string_view dir, const std::string& name, std::string_view bytes,
                         unsigned mode, const AtomicWriteOptions& opts) {
  std::string tmp = opts.TempPath;
  OwnedFd file;
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!tmp.empty()) {
    // Whatever a stale file there is (also a link placed to redirect the
    // write) goes, and the create fails rather than open what appears
    // there meanwhile.
    if (::unlinkat(dirfd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(PathError("remove", InFolder(dir, tmp), errno));
    }
    file.reset(::openat(dirfd, tmp.c_str(), kCreate, 0600));
    if (!file.valid()) return Fail(PathError("open", InFolder(dir, tmp), errno));
  }
  // Entered only without a fixed name. O_EXCL makes a taken name fail with EEXIST, which draws
  // another; any other error ends the write.
  while (!file.valid()) {
    tmp = "." + name + ".tmp-" + HexEncode(RandomBytes(8));
    file.reset(::openat(dirfd, tmp.c_str(), kCreate, 0600));
    if (!file.valid() && errno != EEXIST) return Fail(PathError("open", InFolder(dir, tmp), errno));
  }
  const std::string shown_tmp = InFolder(dir, tmp);
  // Set up only once the create succeeded; from here each early return before Cancel removes the
  // temporary file.
  Cleanup remove_tmp([&] { ::unlinkat(dirfd, tmp.c_str(), 0); });
  ZEK_TRY(WriteAll(file.get(), bytes, shown_tmp));
  if (::fsync(file.get()) != 0) return Fail(PathError("sync", shown_tmp, errno));
  if (::fchmod(file.get(), static_cast<mode_t>(mode)) != 0) return Fail(PathError("chmod", shown_tmp, errno));
  // Closed before the rename, so an error reported by close still leaves the target untouched.
  ZEK_TRY(file.Close(shown_tmp));
  if (opts.BeforeRename) ZEK_TRY(opts.BeforeRename());
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    return Fail(PathError("rename", shown_tmp + " " + InFolder(dir, name), errno));
  }
  remove_tmp.Cancel();
  // A file system that cannot flush folders is let be.
  if (::fsync(dirfd) != 0 && errno != EINVAL && errno != ENOTSUP) return Fail(PathError("sync", dir, errno));
  return Ok();
}

Result<OwnedFd> OpenRegularAt(int dirfd, const std::string& name, std::string_view shown, int flags) {
  OwnedFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd.valid()) return Fail(PathError("open", shown, errno));
  return KeepRegular(std::move(fd), shown);
}

Result<OwnedFd> KeepRegular(OwnedFd fd, std::string_view shown) {
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that will be
  // read. On refusal fd closes as it goes out of scope.
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: {}", shown, kNotRegular));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<OwnedFd> OpenRegular(const std::string& path, int flags) { return OpenRegularAt(AT_FDCWD, path, path, flags); }

Result<std::string> ReadFile(const std::string& path, size_t max) {
  OwnedFd fd = ZEK_TRY(OpenRegular(path));
  // One byte past the limit tells a full file from a longer one: with max 10, 11 bytes read means
  // refusal. npos is passed unchanged, since npos + 1 would be 0 and read nothing.
  std::string data = ZEK_TRY(ReadUpTo(fd.get(), max == std::string::npos ? max : max + 1, path));
  if (data.size() > max) return Fail(Errorf("read {}: file exceeds {} bytes", path, max));
  return data;
}

Result<std::string> ReadUpTo(int fd, size_t max, std::string_view name) {
  std::string out;
  // A regular file's size sizes the buffer once (it may still grow).
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, max));
  }
  ZEK_TRY(ReadChunks(fd, max, name, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return Ok();
  }));
  return out;
}

Result<Digest> HashUpTo(int fd, int64_t max, std::string_view name, int copy_to, std::string_view copy_name) {
  Sha256 h;
  Digest d;
  // A negative max is raised to 0 and reads nothing; cast directly it would become a huge limit.
  ZEK_TRY(ReadChunks(fd, static_cast<uint64_t>(std::max<int64_t>(max, 0)), name, [&](std::string_view chunk) -> Status {
    h.Update(chunk);
    d.Size += static_cast<int64_t>(chunk.size());
    if (copy_to >= 0) return WriteAll(copy_to, chunk, copy_name);
    return Ok();
  }));
  d.SHA256 = h.HexSum();
  return d;
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    // write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace zek::platform
