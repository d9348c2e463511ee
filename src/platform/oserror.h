// Errors of system calls as values: "op path: reason", with the errno kept
// as a typed payload and "does not exist" recognisable through wraps.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::platform {

// The identity every not-found failure of a file operation carries.
inline const Sentinel kNotExist{"file does not exist"};

// Payload of a failed system call on a path.
struct OsError {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// "op path: reason" (or "op: reason" without a path), the reason as Go
// writes it ("open a/b: no such file or directory"), with an
// OsError payload; ENOENT also carries kNotExist.
Error PathError(std::string_view op, std::string_view path, int err);
// The errno's text as Go writes it: strerror with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);
// True when err is (or wraps) a failure with the given errno.
bool IsErrno(const Error& err, int code);
inline bool IsNotExist(const Error& err) { return Is(err, kNotExist); }

}  // namespace zek::platform
