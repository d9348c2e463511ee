// The private files of the route's folder (the secure network's, the
// mailbox's and the SMTP account's).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zek::route {

// Writes a private file: the folder is created 0700, the bytes go to a
// temporary ".mail-config-*" file (0600) beside the target, flushed and
// renamed over it; the temporary file is removed on every way out. The
// first error is returned as it is.
Status WritePrivate(const std::string& path, std::string_view bytes);

}  // namespace zek::route
