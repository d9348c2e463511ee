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

namespace zek::engine::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zek-engine-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(path.c_str(), mode);
}

inline void Symlink(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// A stand-in program: a shell script that prints its name.
inline void StandIn(const std::string& path) {
  WriteFile(path, "#!/bin/sh\necho \"$0 $*\"\n", 0755);
}

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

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
