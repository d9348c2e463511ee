// Fixtures shared by the write gate's tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/testing.h"

namespace zek::writegate::testing {

using zek::testing::ModeOf;
using zek::testing::ReadFile;
using zek::testing::ScopedUmask;
using zek::testing::TempDir;
using zek::testing::WriteFile;

// Names in a folder that begin with the prefix (temporary files left behind).
inline int CountPrefixed(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace zek::writegate::testing
