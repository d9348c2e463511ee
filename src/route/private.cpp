#include "route/private.h"

#include "base/codec.h"
#include "platform/files.h"

namespace zek::route {

Status WritePrivate(const std::string& path, std::string_view bytes) {
  std::string dir = platform::DirOf(path);
  ZEK_TRY(platform::MakeDirs(dir, 0700));
  platform::AtomicWriteOptions o;
  o.TempPath = dir + "/.mail-config-" + HexEncode(RandomBytes(8));
  return platform::WriteFileAtomic(path, bytes, 0600, o);
}

}  // namespace zek::route
