// An exclusive lock on a file, held for as long as the lock value lives:
// flock on a descriptor of the file's own. A second lock of the same file
// fails at once, also from the same process, and the lock ends with the
// process however it ends.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/fd.h"

namespace zek::platform {

// The lock is held elsewhere (recognised with Is).
inline const Sentinel kLocked{"file is locked"};

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Opens or creates the file (read-write, mode 0600 when created, never
  // through a final symbolic link) and locks it without waiting. Failures:
  // the open's "open <path>: reason", or kLocked wrapped with the path when
  // another holder has it.
  static Result<FileLock> Acquire(const std::string& path);

  bool Held() const { return fd_.valid(); }
  // Closes the file, which ends the lock; the file stays.
  void Release() { fd_.reset(); }

 private:
  OwnedFd fd_;
};

}  // namespace zek::platform
