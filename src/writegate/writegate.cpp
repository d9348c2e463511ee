/*
 * Reads and replaces allowed text files beneath one root folder that is held open. Open fixes the
 * root and the allowlist, Parse turns a proposal's text into changes, and Gate::Read yields a
 * snapshot whose hash a change must name. Apply then tests path and hash, writes the new text to a
 * temporary file, reads the target again and renames over it. A caller that passes Apply a set of
 * pending folders must call SyncFolders before it counts the moves as durable. RemoveCreated takes
 * back a file that a batch made.
 */
#include "writegate/writegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/cleanup.h"
#include "base/codec.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "writegate/internal.h"

namespace zek::writegate {

using platform::OwnedFd;
using platform::PathError;
using platform::ReadUpTo;

namespace {

constexpr std::string_view kHardLinked = "hard-linked write path denied";

// True for at most kMaxFileBytes bytes of UTF-8 without NUL.
bool ValidText(std::string_view s) {
  return s.size() <= kMaxFileBytes && s.find('\0') == std::string_view::npos && text::ValidUTF8(s);
}

// Looks at the part before the first dot in upper case, so "nul.txt" and "Com1" are refused while
// "com10.go" and "console" pass.
bool Reserved(std::string_view elem) {
  std::string stem = text::ToUpper(elem.substr(0, elem.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

// Flushes a folder; file systems that cannot flush folders are let be.
Status SyncDirFd(int fd, std::string_view name) {
  if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return Fail(PathError("sync", name, errno));
  return Ok();
}

// An empty dir is the root itself, so no slash goes in front of the name.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  out += '/';
  out += name;
  return out;
}

}  // namespace

// A hook that fails stops the write at that point, since callers pass its error on.
Status RunHook(const WriteHook& hook, std::string_view point, std::string_view path) {
  if (hook) return hook(point, path);
  return Ok();
}

std::string ContentHash(std::string_view text) { return Sha256Hex(text); }

// Judges the spelling alone and touches no file; Check looks at what is on disk.
Status ValidatePath(std::string_view p) {
  static constexpr std::string_view kInvalid = "invalid relative write path";
  if (p.empty() || p.size() > 240 || !text::ValidUTF8(p) || p.front() == '/' ||
      p.find_first_of(std::string_view("\\:\0\r\n*?<>|\"", 11)) != std::string_view::npos) {
    return Fail(Error(std::string(kInvalid)));
  }
  // Refusing any path that CleanPath would change leaves a file one spelling. The loop below also
  // needs it: front and back must not be called on an empty element, as "a//b" would give.
  if (platform::CleanPath(p) != p) return Fail(Error(std::string(kInvalid)));
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Refuses ".git/config", "../x", "a./b" and a name that ends in a space.
    if (elem.front() == '.' || elem.back() == '.' || elem.back() == ' ') {
      return Fail(Error("hidden, traversal or ambiguous path denied"));
    }
    if (Reserved(elem)) return Fail(Error("reserved device path denied"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Ok();
}

// Tests the content by its declared kind. Gate::Validate repeats just the first test, so the
// syntax of JSON or Go is judged here and not during Apply.
Status CheckContent(std::string_view kind, const Change& c) {
  if (!ValidText(c.Content)) return Fail(Error("invalid proposed text"));
  if (kind == "go") return CheckGo(c.Path, c.Content);
  if (kind == "json") {
    if (!json::Valid(c.Content)) return Fail(Error("invalid JSON"));
    return Ok();
  }
  if (kind == "text") {
    if (text::IsBlank(c.Content)) return Fail(Error("empty text proposal"));
    return Ok();
  }
  return Fail(Error("accurate writes require verify=json, go or text; shell commands are not allowed"));
}

Result<Proposal> Parse(std::string_view text) {
  // Tested before parsing, so the size of the input bounds the parser's work.
  if (text.size() > kMaxProposalBytes) return Fail(Error("proposal too large"));
  Proposal p;
  json::Reader r(text, json::Mode::kStrict);
  ZEK_TRY(json::ReadInto(r, p));
  if (!r.Finish()) return Fail(Error("trailing proposal content"));
  if (text::IsBlank(p.Conclusion) || p.Changes.empty() || p.Changes.size() > kMaxFiles) {
    return Fail(Error("1 to 32 file changes and a conclusion are required"));
  }
  std::set<std::string> seen;
  for (const Change& c : p.Changes) {
    ZEK_TRY(ValidatePath(c.Path));
    // Paths are compared in lower case because "A.go" and "a.go" are one file where the file
    // system ignores case. The hash is required for a new file too: Read reports a missing file
    // with kAbsent, and Validate expects the same value in the change.
    if (c.BeforeSHA256.empty() || !seen.insert(text::ToLower(c.Path)).second) {
      return Fail(Error("missing snapshot hash or duplicate file"));
    }
  }
  return p;
}

// ---------------------------------------------------------------- Gate

Gate::Gate() = default;
// Defined here because destroying the unique_ptr needs the full Impl. A Gate that was moved from
// has no Impl: Close reports EBADF for it, but Root and Allowed must not be called.
Gate::Gate(Gate&&) noexcept = default;
Gate& Gate::operator=(Gate&&) noexcept = default;
Gate::~Gate() = default;

const std::string& Gate::Root() const { return impl_->root; }
const std::set<std::string>& Gate::Allowed() const { return impl_->allowed; }

Status Gate::Close() {
  if (!impl_) return Fail(PathError("close", "", EBADF));
  return impl_->dir.Close();
}

Result<Gate> Open(std::string_view root, const std::vector<std::string>& allowed, GateOptions opts) {
  std::string r(root);
  if (r.empty() || r.front() != '/') return Fail(Error("write root must be absolute"));
  // The folders above the root are taken as they resolve now (a home folder
  // may well be a link, /home to /var/home); the root itself and everything
  // beneath it must be no link.
  std::string real = platform::CleanPath(r);
  if (real != "/") {
    size_t slash = real.rfind('/');
    // For "/p" the part before the slash is empty, so "/" is passed instead; the next line drops
    // it again to avoid "//p". With /home linked to /var/home, "/home/u/p" becomes
    // "/var/home/u/p".
    std::string above = ZEK_TRY(platform::ResolvePath(slash == 0 ? "/" : real.substr(0, slash)));
    real = (above == "/" ? "" : above) + real.substr(slash);
  }
  std::string resolved = ZEK_TRY(platform::ResolvePath(real));
  // The folders above are already resolved, so a difference now means that the root itself is a
  // link.
  if (resolved != real) return Fail(Error("redirected write root denied"));
  std::set<std::string> lower, allow;
  for (const std::string& p : allowed) {
    ZEK_TRY(ValidatePath(p));
    // Two entries that differ in case alone are refused, but `allow` keeps the given spelling,
    // which Check compares exactly.
    if (!lower.insert(text::ToLower(p)).second) return Fail(Error("duplicate write path"));
    allow.insert(p);
  }
  platform::RootDir dir = ZEK_TRY(platform::RootDir::Open(real));
  Gate g;
  g.impl_ = std::make_unique<Gate::Impl>();
  g.impl_->root = std::move(r);
  g.impl_->dir = std::move(dir);
  g.impl_->allowed = std::move(allow);
  g.impl_->hook = std::move(opts.Hook);
  return g;
}

// Walks the path from the root, for "a/b/c" testing "a", "a/b" and "a/b/c" with Lstat, so that a
// link is seen and not followed. A missing last element is fine, as the file may be new; a missing
// parent is an error. The answer holds for this moment only, so later steps test again on open
// descriptors.
Status Check(const Gate& g, std::string_view p) {
  ZEK_TRY(ValidatePath(p));
  const Gate::Impl& im = g.Inner();
  if (!im.allowed.contains(std::string(p))) return Fail(Error("file is outside the write allowlist"));
  size_t end = 0;
  for (;;) {
    size_t slash = p.find('/', end);
    bool last = slash == std::string_view::npos;
    std::string_view prefix = last ? p : p.substr(0, slash);
    auto st = im.dir.Lstat(prefix);
    if (!st) {
      if (last && platform::IsNotExist(st.error())) return Ok();
      return Fail(st.error());
    }
    if (S_ISLNK(st->st_mode)) return Fail(Error("symlink write path denied"));
    if (!last && !S_ISDIR(st->st_mode)) return Fail(Error("write parent is not a directory"));
    if (last) {
      if (!S_ISREG(st->st_mode)) return Fail(Error("target is not a regular file"));
      if (st->st_nlink > 1) return Fail(Error(std::string(kHardLinked)));
      return Ok();
    }
    end = slash + 1;
  }
}

Result<Snapshot> Gate::Read(std::string_view p) const {
  ZEK_TRY(Check(*this, p));
  // O_NONBLOCK: a FIFO put in place after the test must not block the open.
  auto f = impl_->dir.OpenFile(p, O_RDONLY | O_NONBLOCK);
  if (!f) {
    // A missing file is a result, not an error: kAbsent stands in for the hash, and Apply later
    // compares it like any other.
    if (platform::IsNotExist(f.error())) return Snapshot{std::string(p), std::string(kAbsent), ""};
    return Fail(f.error());
  }
  struct stat st;
  // Asks about the file that was opened, which may differ from the one Check saw under this name.
  if (fstat(f->get(), &st) != 0) return Fail(PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("target is not a regular file"));
  // Another name of the file may lie outside the project: its text is not
  // read, nor the file replaced.
  if (st.st_nlink > 1) return Fail(Error(std::string(kHardLinked)));
  // One byte over the limit is enough for ValidText to refuse a longer file, which would otherwise
  // be cut short and accepted.
  std::string data = ZEK_TRY(ReadUpTo(f->get(), kMaxFileBytes + 1, p));
  if (!ValidText(data)) return Fail(Error("file must be UTF-8 text within 256 KiB"));
  std::string hash = ContentHash(data);
  return Snapshot{std::string(p), std::move(hash), std::move(data)};
}

// Compares the change with the snapshot the caller holds, not with the file's present text; Apply
// does that.
Status Gate::Validate(const Snapshot& s, const Change& c) const {
  ZEK_TRY(Check(*this, c.Path));
  if (s.Path != c.Path || s.SHA256 != c.BeforeSHA256) {
    return Fail(Error("proposal does not match the authorized snapshot"));
  }
  if (!ValidText(c.Content)) return Fail(Error("invalid proposed text"));
  return Ok();
}

std::string WriteTempName(std::string_view batch_id, size_t item) {
  std::string key(batch_id);
  // The newline keeps batch and item apart: "b1" with 2 and "b" with 12 would otherwise both give
  // "b12". Names are 43 bytes whatever the id, and their leading dot makes ValidatePath refuse
  // them as targets.
  key += '\n';
  key += std::to_string(item);
  return ".zek-write-" + Sha256Hex(key).substr(0, 32);
}

// Until the rename a failure leaves the target as it was, and the temporary file is removed. After
// it, a failed flush or hook returns an error although the new text is already in place, so an
// error does not prove that nothing changed.
Result<Receipt> Apply(const Gate& g, const Ctx& ctx, const Snapshot& s, const Change& c, std::string_view tmp,
                      PendingFolders* pending) {
  ZEK_TRY(g.Validate(s, c));
  Snapshot cur = ZEK_TRY(g.Read(c.Path));
  if (cur.SHA256 != s.SHA256) return Fail(Error("file changed since snapshot; refusing overwrite"));
  const platform::RootDir& root = g.Inner().dir;
  // A file replaced keeps its mode exactly; a new one is created as an
  // editor would create it: 0666 less the umask (or the folder's default
  // ACL).
  std::optional<mode_t> kept;
  // Stays empty for a new file, which selects 0666 below and skips the fchmod.
  if (auto st = root.Lstat(c.Path)) kept = st->st_mode & 0777;

  auto [dir, name] = platform::SplitParent(c.Path);
  // Every later step works on this one held folder, so the folder cannot
  // be swapped for another between a test and a use.
  OwnedFd dirfd = ZEK_TRY(root.OpenDir(dir, true));
  struct stat held;
  if (fstat(dirfd.get(), &held) != 0) return Fail(PathError("stat", dir, errno));

  // A file of that name is what an interrupted write of this item left.
  std::string tmp_name(tmp);
  std::string tmp_path = JoinPath(dir, tmp_name);
  // A leftover must go first, because O_EXCL makes the open fail on any existing name.
  if (unlinkat(dirfd.get(), tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(PathError("remove", tmp_path, errno));
  }
  OwnedFd file(
      openat(dirfd.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kept.value_or(0666)));
  if (!file.valid()) return Fail(PathError("open", tmp_path, errno));
  const int fd = file.get();
  // Declared after dirfd, so it runs while that folder is still open.
  Cleanup remove_tmp([&] { unlinkat(dirfd.get(), tmp_name.c_str(), 0); });

  // The replaced file's exact bits, whatever the umask.
  if (kept && fchmod(fd, *kept) != 0) return Fail(PathError("chmod", tmp_path, errno));
  ZEK_TRY(platform::WriteAll(fd, c.Content, tmp_path));
  // Flushed before the rename, or a crash could leave the target's name on an incomplete file.
  if (fsync(fd) != 0) return Fail(PathError("sync", tmp_path, errno));
  ZEK_TRY(file.Close(tmp_path));
  ZEK_TRY(RunHook(g.Inner().hook, "apply:written", c.Path));
  if (Error e = ctx.Err()) return Fail(e);

  Snapshot again = ZEK_TRY(g.Read(c.Path));
  // Writing and flushing took time, so the target is compared with the snapshot once more, just
  // before the move.
  if (again.SHA256 != s.SHA256) return Fail(Error("concurrent file change; refusing overwrite"));
  auto now = root.OpenDir(dir);
  struct stat cur_dir;
  // Opens the folder again by its path and compares device and inode: had it been moved away, the
  // rename would land in a folder no longer at that path.
  if (!now || fstat(now->get(), &cur_dir) != 0 || cur_dir.st_dev != held.st_dev || cur_dir.st_ino != held.st_ino) {
    return Fail(Error("concurrent file change; refusing overwrite"));
  }

  std::string target(name);
  Status st = RunHook(g.Inner().hook, "apply:before-move", c.Path);
  // A failed hook skips the rename and leaves through the same error as a failed one.
  if (st && renameat(dirfd.get(), tmp_name.c_str(), dirfd.get(), target.c_str()) != 0) {
    st = Fail(PathError("rename", tmp_path + " " + c.Path, errno));
  }
  if (!st) return Fail(Errorf("atomic file replacement: {}", st.error()));
  // Must come before dirfd is moved into `pending`, since the cleanup uses it.
  remove_tmp.Cancel();
  // The move must be durable before a journal may say the batch is done.
  if (pending != nullptr) {
    // A second file in the same folder keeps the descriptor already stored, so the folder is
    // flushed once for both.
    pending->try_emplace(std::string(dir), std::move(dirfd));
  } else {
    ZEK_TRY(SyncDirFd(dirfd.get(), dir));
  }
  ZEK_TRY(RunHook(g.Inner().hook, "apply:moved", c.Path));
  return Receipt{c.Path, s.SHA256, ContentHash(c.Content), static_cast<int64_t>(c.Content.size())};
}

Status SyncFolders(const PendingFolders& pending) {
  // Stops at the first failure; the map is unchanged, so the call can be repeated.
  for (const auto& [dir, fd] : pending) ZEK_TRY(SyncDirFd(fd.get(), dir));
  return Ok();
}

// Check accepts a missing file, but the open below does not, so a file already gone is an error
// here.
Status RemoveCreated(const Gate& g, std::string_view path, std::string_view want) {
  ZEK_TRY(Check(g, path));
  auto [dir, name] = platform::SplitParent(path);
  OwnedFd dirfd = ZEK_TRY(g.Inner().dir.OpenDir(dir, true));
  std::string target(name);
  int fd = openat(dirfd.get(), target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  OwnedFd file(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("target is not a regular file"));
  std::string data = ZEK_TRY(ReadUpTo(fd, kMaxFileBytes + 1, path));
  // A batch's text is at most kMaxFileBytes, so a file that has grown past it is read one byte
  // further and cannot match.
  if (ContentHash(data) != want) return Fail(Errorf("external edit during rollback: {}", path));
  if (unlinkat(dirfd.get(), target.c_str(), 0) != 0) return Fail(PathError("remove", path, errno));
  // Flushed so that the removal, too, outlasts a crash.
  return SyncDirFd(dirfd.get(), dir);
}

ZEK_JSON_CODEC_DEFINE(Change)
ZEK_JSON_CODEC_DEFINE(Proposal)
ZEK_JSON_CODEC_DEFINE(Receipt)
ZEK_JSON_CODEC_DEFINE(Snapshot)

}  // namespace zek::writegate
