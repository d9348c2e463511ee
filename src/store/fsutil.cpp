/*
 * Thin wrappers over POSIX file calls that turn errno into the platform's path errors.
 */
#include "store/fsutil.h"

#include "platform/fd.h"
#include "platform/oserror.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zek::store {

Status CreateIfMissing(const std::string& path, unsigned mode) {
  // O_EXCL joins the existence check and the creation in one step, so an existing file is neither
  // opened nor truncated. The descriptor closes on return.
  platform::OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.valid()) {
    if (errno == EEXIST) return Ok();
    return Fail(platform::PathError("open", path, errno));
  }
  return Ok();
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(platform::PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(platform::PathError("rename", from + " " + to, errno));
  }
  return Ok();
}

// The result of unlink is dropped, so callers learn nothing about a failure.
void RemoveQuiet(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace zek::store
