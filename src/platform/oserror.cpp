/*
 * Turns errno numbers into errors: ErrnoText words the reason, PathError wraps it with a typed
 * payload, and IsErrno reads that payload back.
 */
#include "platform/oserror.h"

#include <cerrno>
#include <cstring>

namespace zek::platform {

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  Error cause;
  if (err == ENOENT) cause = Error(kNotExist);
  return Error::Typed(OsError{std::string(op), std::string(path), err}, std::move(text), std::move(cause));
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string out = strerror_r(err, buf, sizeof buf);
  // A second capital marks a leading acronym, which stays as it is; "No such file" becomes "no
  // such file".
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

bool IsErrno(const Error& err, int code) {
  const OsError* e = err.As<OsError>();
  return e != nullptr && e->Errno == code;
}

}  // namespace zek::platform
