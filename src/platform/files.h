// Plain file helpers: folders, whole-file reads, atomic replacement, reads
// and writes on a descriptor, hashing a stream.
// Failures are "op path: reason" errors (oserror.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace zek::platform {

// The size ReadFile accepts unless told otherwise.
inline constexpr size_t kReadFileCap = size_t{64} << 20;

// A file that is read is a regular file: "open PATH: not a regular file".
inline const Sentinel kNotRegular{"not a regular file"};

// The folder part of a path ("." when it has none).
std::string DirOf(std::string_view path);
// Creates the folder and its missing parents with the given mode; an
// existing folder is fine, anything else at the path is "not a directory".
Status MakeDirs(const std::string& dir, unsigned mode);
// Flushes the folder at a path to stable storage.
Status SyncDirPath(const std::string& path);

struct AtomicWriteOptions {
  // The temporary file, in the target's folder. Empty: a new name there,
  // "." and the target's name, ".tmp-" and random hex digits. A fixed name
  // is removed first when something is there.
  std::string TempPath;
  // Runs once the temporary file is complete, before it replaces the
  // target; its failure ends the write.
  std::function<Status()> BeforeRename;
};

// Replaces the file at path with the bytes so that a crash leaves either the
// old or the new file whole: the bytes go to a temporary file created 0600
// beside the target, which is flushed, given exactly `mode` (whatever the
// umask) and renamed over the target; then the folder is flushed (a file
// system that cannot flush folders is let be). On every failure the
// temporary file is removed and the target is as it was.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode,
                       const AtomicWriteOptions& opts = {});
// The same in the folder held by dirfd (opened for reading, so that it can
// be flushed): `name` and opts.TempPath are names in that folder, and every
// step works on the held folder, whatever its path leads to meanwhile.
// `dir` names the folder in errors.
Status WriteFileAtomicAt(int dirfd, std::string_view dir, const std::string& name, std::string_view bytes,
                         unsigned mode, const AtomicWriteOptions& opts = {});

// Opens a file for reading without waiting on a FIFO or device put in its
// place, and refuses anything but a regular file (kNotRegular). `flags` are
// added to the open (O_NOFOLLOW, ...). The descriptor is blocking again.
Result<OwnedFd> OpenRegular(const std::string& path, int flags = 0);
// The same relative to a folder's descriptor; `shown` names it in errors.
Result<OwnedFd> OpenRegularAt(int dirfd, const std::string& name, std::string_view shown, int flags = 0);
// The last step of OpenRegular for a file opened elsewhere with O_NONBLOCK:
// anything but a regular file is refused (kNotRegular), and the
// descriptor is made blocking again.
Result<OwnedFd> KeepRegular(OwnedFd fd, std::string_view shown);

// The whole content of a regular file (OpenRegular) of at most `max` bytes;
// a longer file is refused: "read PATH: file exceeds N bytes".
Result<std::string> ReadFile(const std::string& path, size_t max = kReadFileCap);
// Writes all of data to fd; `name` names the file in errors.
Status WriteAll(int fd, std::string_view data, std::string_view name);
// Reads from fd's current offset to its end, or `max` bytes when that comes
// first; `name` names the file in errors.
Result<std::string> ReadUpTo(int fd, size_t max, std::string_view name);

// The SHA-256 (lower-case hex) and length of a stream.
struct Digest {
  std::string SHA256;
  int64_t Size = 0;
};
// Hashes what fd reads from its current offset to its end, or `max` bytes
// when that comes first, writing every byte also to `copy_to` unless it is
// -1. Read errors name `name`, write errors `copy_name`.
Result<Digest> HashUpTo(int fd, int64_t max, std::string_view name, int copy_to = -1, std::string_view copy_name = {});

}  // namespace zek::platform
