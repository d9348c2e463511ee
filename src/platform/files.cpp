#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/oserror.h"

namespace zek::platform {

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
  if (parent != dir && parent != "." && parent != "/") ZEK_TRY(MakeDirs(parent, mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", dir, e));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace zek::platform
