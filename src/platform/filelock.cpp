/*
 * Takes an exclusive flock on a lock file without waiting; the descriptor that carries the lock
 * lives in the returned value.
 */
#include "platform/filelock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "platform/oserror.h"

namespace zek::platform {

Result<FileLock> FileLock::Acquire(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  FileLock l;
  // Owned before flock is tried, so a failed lock closes the descriptor on return.
  l.fd_.reset(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Fail(Wrap(kLocked, path));
    return Fail(PathError("flock", path, errno));
  }
  return l;
}

}  // namespace zek::platform
