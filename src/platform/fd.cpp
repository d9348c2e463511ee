/*
 * Closes descriptors for OwnedFd, either quietly through reset or with the error reported through
 * Close.
 */
#include "platform/fd.h"

#include <errno.h>
#include <unistd.h>

#include "platform/oserror.h"

namespace zek::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

OwnedFd::~OwnedFd() { reset(); }

void OwnedFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status OwnedFd::Close(std::string_view name) {
  if (fd_ < 0) return Fail(PathError("close", name, EBADF));
  int fd = std::exchange(fd_, -1);
  // EINTR counts as closed, since on Linux the descriptor is already released and a retry could
  // hit a reused number.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", name, errno));
  return Ok();
}

}  // namespace zek::platform
