/*
 * Keeps published files on disk, one folder per key and version, and returns their bytes only when
 * they match the record the caller holds. Repository operations check their arguments, let
 * OpenVersion supply an open root handle with the relative folder path, and then work beneath that
 * handle. Put does the writing; Import loads a source file into memory and passes the bytes on to
 * it. ReadRange shares a mutex-guarded map between calls, so that later pieces of an unchanged
 * file skip the hashing. HTML touches no files and just builds a string.
 */
#include "artifact/artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/codec.h"
#include "base/text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/oserror.h"
#include "platform/rootfs.h"
#include "workflow/scenes.h"

namespace zek::artifact {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kPending = ".pending";

// The held root and the version folder's path beneath it.
struct VersionDir {
  platform::RootDir root;
  std::string rel;
  // Joins without checking: name must have passed ValidName first, as a "/" or ".." here would
  // lead to another folder.
  std::string File(std::string_view name) const { return rel + "/" + std::string(name); }
};

// Opens the repository root and names the version folder, creating both
// (with their parents) when `create` is set.
Result<VersionDir> OpenVersion(const std::string& root, std::string_view key, int64_t version, bool create) {
  // Checked before MakeDirs, so a bad version leaves no folder behind.
  if (version < 1 || version > kMaxVersion) return Fail(workflow::ErrInvalid);
  if (create) ZEK_TRY(platform::MakeDirs(root, kDirMode));
  // With create unset, a missing root or folder becomes an error here or at the later OpenFile,
  // and looking for a file creates nothing.
  VersionDir v{ZEK_TRY(platform::RootDir::Open(root)), workflow::ArtifactKey(key, version)};
  if (create) ZEK_TRY(v.root.MakeDir(v.rel, kDirMode));
  return v;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again.
// Multi-byte UTF-8 passes through unchanged, since none of its bytes equals one of the five ASCII
// characters.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; a view built from the bare literal would end
  // before it and let such names pass.
  if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  // "<name>.pending" is the name a file has while it is written: a stored
  // file of that name would be overwritten by the next write of <name>.
  return !text::HasSuffix(name, kPending);
}

Result<std::string> Repository::Directory(std::string_view key, int64_t version) const {
  auto v = ZEK_TRY(OpenVersion(Root, key, version, true));
  return Root + "/" + v.rel;
}

Result<workflow::File> Repository::Put(std::string_view key, int64_t version, std::string_view name,
                                       std::string_view mime, std::string_view content) const {
  if (!ValidName(name) || content.size() > static_cast<size_t>(kMaxFileBytes)) return Fail(workflow::ErrInvalid);
  auto v = ZEK_TRY(OpenVersion(Root, key, version, true));
  // The record is built from the bytes in memory. The MIME type is copied into it but not written
  // to disk, so a repeated call with another type succeeds and returns that type.
  workflow::File file{std::string(name), Sha256Hex(content), static_cast<int64_t>(content.size()), std::string(mime)};
  std::string rel = v.File(name);

  auto stored = v.root.OpenFile(rel, O_RDONLY | O_NONBLOCK);
  if (stored) {
    // One byte past the limit is enough to tell a larger stored file from one of exactly the
    // limit, and content is never larger than the limit.
    auto d = ZEK_TRY(platform::HashUpTo(stored->get(), kMaxFileBytes + 1, rel));
    if (d.SHA256 != file.SHA256 || d.Size != file.Size) return Fail(ErrConflict);
    return file;
  }
  // Only a missing file may be written. After any other error the name may well be taken, and the
  // rename below would replace what is there.
  if (!platform::IsNotExist(stored.error())) return Fail(stored.error());

  std::string pending = rel + std::string(kPending);
  // O_TRUNC drops the bytes of an interrupted write, which could otherwise remain behind shorter
  // new content.
  auto out = ZEK_TRY(v.root.OpenFile(pending, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
  // The umask may have taken bits away, and a left-over file has its own mode.
  if (::fchmod(out.get(), kFileMode) != 0) return Fail(platform::PathError("chmod", pending, errno));
  ZEK_TRY(platform::WriteAll(out.get(), content, pending));
  // Flush and close come before the rename, and their errors end the call, so the final name is
  // given only to bytes that were written in full.
  if (::fsync(out.get()) != 0) return Fail(platform::PathError("sync", pending, errno));
  ZEK_TRY(out.Close(pending));
  ZEK_TRY(v.root.Rename(pending, rel));
  return file;
}

Result<workflow::File> Repository::Import(const Ctx& ctx, std::string_view key, int64_t version, std::string_view name,
                                          std::string_view mime, const std::string& src) const {
  // Not blocking on a FIFO: only a regular file is read.
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(platform::PathError("open", src, errno));
  // From here the descriptor is closed on every return; fd stays usable as a plain number until
  // the reset below.
  platform::OwnedFd held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(platform::PathError("stat", src, errno));
  // The open descriptor is examined, not the path, so the file checked is the one read even if src
  // is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) return Fail(workflow::ErrInvalid);
  // The source may grow after fstat. Reading up to one byte past the limit lets the size check in
  // Put refuse it.
  auto content = ZEK_TRY(platform::ReadUpTo(fd, kMaxFileBytes + 1, src));
  held.reset();
  // The last point at which a cancelled call leaves the repository unchanged.
  if (ctx.Done()) return Fail(ctx.Err());
  return Put(key, version, name, mime, content);
}

Result<std::string> Repository::Read(std::string_view key, int64_t version, const workflow::File& file) const {
  // The record comes from the caller, so its name is checked as strictly as on writing before it
  // becomes part of a path.
  if (!ValidName(file.Name) || file.Size < 0 || file.Size > kMaxFileBytes) return Fail(workflow::ErrInvalid);
  auto v = ZEK_TRY(OpenVersion(Root, key, version, false));
  std::string rel = v.File(file.Name);
  auto fd = ZEK_TRY(v.root.OpenFile(rel, O_RDONLY | O_NONBLOCK));
  auto content = ZEK_TRY(platform::ReadUpTo(fd.get(), kMaxFileBytes + 1, rel));
  // Length is compared first, so a file of the wrong size is refused without being hashed.
  if (static_cast<int64_t>(content.size()) != file.Size || Sha256Hex(content) != file.SHA256) return Fail(ErrHash);
  return content;
}

namespace {

// Asks the descriptor, so the answer describes the open file even when its name now leads to
// another one. The change time is included because a program can set the modification time back.
Result<VerifiedReads::Identity> IdentityOf(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(platform::PathError("stat", name, errno));
  return VerifiedReads::Identity{static_cast<uint64_t>(st.st_dev),
                                 static_cast<uint64_t>(st.st_ino),
                                 static_cast<int64_t>(st.st_size),
                                 st.st_mtim.tv_sec,
                                 st.st_mtim.tv_nsec,
                                 st.st_ctim.tv_sec,
                                 st.st_ctim.tv_nsec};
}

}  // namespace

// An unknown file is read whole, hashed and cut in memory; a known one has just the wanted range
// read. The offset is checked after the hash, so an altered file gives ErrHash even for a bad
// offset.
Result<std::string> VerifiedReads::ReadRange(const Repository& repo, std::string_view key, int64_t version,
                                             const workflow::File& file, int64_t offset, int64_t n) {
  if (!ValidName(file.Name) || file.Size < 0 || file.Size > kMaxFileBytes) return Fail(workflow::ErrInvalid);
  auto v = ZEK_TRY(OpenVersion(repo.Root, key, version, false));
  const std::string rel = v.File(file.Name);
  auto fd = ZEK_TRY(v.root.OpenFile(rel, O_RDONLY | O_NONBLOCK));
  const std::string slot = repo.Root + "/" + rel;
  auto before = ZEK_TRY(IdentityOf(fd.get(), rel));
  bool known = false;
  {
    // Held for the lookup alone, so hashing a large file does not block other readers. Two threads
    // may then hash the same new file at once, which costs time but gives the same entry.
    std::lock_guard l(mu_);
    auto it = verified_.find(slot);
    known = it != verified_.end() && it->second.ID == before && it->second.SHA256 == file.SHA256 &&
            before.Size == file.Size;
  }
  if (!known) {
    auto content = ZEK_TRY(platform::ReadUpTo(fd.get(), kMaxFileBytes + 1, rel));
    if (static_cast<int64_t>(content.size()) != file.Size || Sha256Hex(content) != file.SHA256) {
      std::lock_guard l(mu_);
      verified_.erase(slot);
      return Fail(ErrHash);
    }
    // Kept only when nothing changed the file while it was read.
    auto after = ZEK_TRY(IdentityOf(fd.get(), rel));
    // If the identity moved, the bytes are still returned, for they matched the record; the next
    // call simply hashes again.
    if (after == before) {
      std::lock_guard l(mu_);
      verified_[slot] = Verified{before, file.SHA256};
    }
    if (offset < 0 || offset > file.Size) return Fail(workflow::ErrInvalid);
    const auto from = static_cast<size_t>(offset);
    // A negative n counts as 0 and a large one stops at the end of the file: size 3, offset 1 and
    // n 1048576 give min(1048576, 2) = 2 bytes. The offset check above keeps the difference from
    // going negative.
    return content.substr(from, static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(n, 0), file.Size - offset)));
  }
  if (offset < 0 || offset > file.Size) return Fail(workflow::ErrInvalid);
  std::string out(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(n, 0), file.Size - offset)), '\0');
  size_t got = 0;
  // pread may deliver less than asked, so each round continues at offset + got; an interrupted
  // call is repeated.
  while (got < out.size()) {
    ssize_t r = ::pread(fd.get(), out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(platform::PathError("read", rel, errno));
    if (r == 0) return Fail(ErrHash);  // shorter than when it was verified
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string HTML(std::string_view title, std::string_view body) {
  // The policy blocks every load but allows inline styles, which the style element below needs.
  std::string out =
      "<!doctype html><html><head><meta charset=utf-8><meta name=viewport "
      "content='width=device-width,initial-scale=1'><meta http-equiv=Content-Security-Policy "
      "content=\"default-src 'none'; style-src 'unsafe-inline'\"><title>";
  AppendEscaped(out, title);
  out +=
      "</title><style>body{max-width:1000px;margin:3em auto;padding:1em;font:16px/1.7 system-ui}"
      "pre{white-space:pre-wrap;overflow-wrap:anywhere}</style></head><body><h1>";
  AppendEscaped(out, title);
  out += "</h1><pre>";
  AppendEscaped(out, body);
  out += "</pre></body></html>";
  return out;
}

}  // namespace zek::artifact
