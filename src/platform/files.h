// Plain file helpers shared by the store and the write gate's journals.
// Failures are "op path: reason" errors (oserror.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::platform {

// The folder part of a path ("." when it has none).
std::string DirOf(std::string_view path);
// Creates the folder and its missing parents with the given mode; an
// existing folder is fine, anything else at the path is "not a directory".
Status MakeDirs(const std::string& dir, unsigned mode);
// The whole content of a file (opened without blocking on a FIFO).
Result<std::string> ReadFile(const std::string& path);
// Writes all of data to fd; `name` names the file in errors.
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace zek::platform
