// Root-confined file access: a held descriptor of a root folder, and every
// open, status, create, rename and removal resolved beneath it without
// following any symbolic link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or a per-element O_NOFOLLOW walk where the kernel
// refuses openat2). Relative paths are slash separated; "", "." and ".."
// elements and absolute paths are refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/fd.h"

namespace zek::platform {

class RootDir {
 public:
  RootDir() = default;
  // Opens the folder at the absolute path with O_PATH|O_DIRECTORY|O_NOFOLLOW
  // and makes sure the descriptor is the folder that path names.
  static Result<RootDir> Open(const std::string& path);
  RootDir(RootDir&&) noexcept = default;
  RootDir& operator=(RootDir&&) noexcept = default;

  // Closes the handle; later operations fail with EBADF, as does a second Close.
  Status Close();
  bool IsOpen() const { return fd_.valid(); }
  const std::string& Path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Opens the folder rel ("" for the root itself). Without `readable` the
  // descriptor is O_PATH (enough as the base of *at calls); with it, the
  // folder is opened for reading (needed to flush it).
  Result<OwnedFd> OpenDir(std::string_view rel, bool readable = false) const;
  // Status of rel without following a link at any element.
  Result<struct stat> Lstat(std::string_view rel) const;
  // open(2) of rel beneath the root; O_NOFOLLOW and O_CLOEXEC are always
  // added.
  Result<OwnedFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  Status Rename(std::string_view from, std::string_view to) const;
  // Creates the folder rel and every missing folder before it, each new one
  // with exactly `mode` whatever the umask. Folders already there are kept
  // as they are; a link or a non-folder at any element fails.
  Status MakeDir(std::string_view rel, mode_t mode) const;
  // Removes a file (not a folder).
  Status Remove(std::string_view rel) const;
  // Flushes the folder rel to stable storage.
  Status SyncDir(std::string_view rel) const;

 private:
  OwnedFd fd_;
  std::string path_;
};

// Splits a relative path into its folder part ("" at the top) and its last
// element.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view rel);

// Go's filepath.Clean for slash paths.
std::string CleanPath(std::string_view path);

// The absolute, cleaned form of a path: a relative one is taken against the
// working folder (its failure as PathError "getwd").
Result<std::string> AbsPath(std::string_view path);

// Fully resolves an absolute path (every link followed); errors as PathError.
Result<std::string> ResolvePath(const std::string& path);

// Test hook: when true, openat2 is not used and every resolution walks the
// elements with O_NOFOLLOW.
void ForceWalkResolutionForTesting(bool on);

}  // namespace zek::platform
