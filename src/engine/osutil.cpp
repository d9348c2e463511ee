#include "engine/osutil.h"

#include <cstring>

#include <fmt/format.h>

namespace zek::engine {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // glibc capitalises the first word; Go's table does not ("EOF"-like
  // acronyms stay).
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

zek::Error PathError(std::string_view op, std::string_view path, int err) {
  return zek::Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

}  // namespace zek::engine
