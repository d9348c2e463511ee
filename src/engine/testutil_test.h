// Helpers of the engine tests: temporary folders, files, stand-in CLIs and
// npm-style installs, and an environment restored after each test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace zek::engine::testing {

using zek::testing::EnvGuard;
using zek::testing::TempDir;
using zek::testing::WriteFile;

inline void Symlink(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// A stand-in program: a shell script that prints its name.
inline void StandIn(const std::string& path) { WriteFile(path, "#!/bin/sh\necho \"$0 $*\"\n", 0755); }

// An npm-style global install of `pkg` under `prefix`: the package in
// lib/node_modules with its manifest and entry (not executable: npm
// launchers found outside PATH need not be), and bin/<launcher> a
// symlink to the entry.
inline std::string NpmInstall(const std::string& prefix, const std::string& pkg, const std::string& launcher,
                              const std::string& entry) {
  std::string pkgDir = prefix + "/lib/node_modules/" + pkg;
  WriteFile(pkgDir + "/package.json",
            "{\"name\":\"" + pkg + "\",\"version\":\"1.0.0\",\"bin\":{\"" + launcher + "\":\"" + entry + "\"}}");
  WriteFile(pkgDir + "/" + entry, "#!/usr/bin/env node\nconsole.log('stand-in');\n", 0644);
  Symlink("../lib/node_modules/" + pkg + "/" + entry, prefix + "/bin/" + launcher);
  return pkgDir + "/" + entry;
}

}  // namespace zek::engine::testing
