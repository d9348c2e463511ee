// File-system helpers of the store: private folders and files. Failures are
// the platform's "op path: reason" errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace zek::store {

using platform::DirOf;
using platform::MakeDirs;
using platform::ReadFile;

// Creates an empty file with the given mode unless something exists at
// the path already.
Status CreateIfMissing(const std::string& path, unsigned mode);
Result<int64_t> FileSize(const std::string& path);
// rename(2): replaces an existing destination.
Status Rename(const std::string& from, const std::string& to);
// Removes a file; a missing file is no error.
void RemoveQuiet(const std::string& path);

}  // namespace zek::store
