// The fixture of the sign-in tests: a CLIRunner over the built-in driver
// table, a temporary data directory, and a program search that finds the
// stand-in CLIs of testdata/signin (and whatever a test adds).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/auth.h"
#include "engine/cli.h"
#include "engine/clitable.h"
#include "engine/testutil_test.h"
#include "platform/process.h"

namespace zek::engine::testing {

class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = LoadCLITable("");
    ASSERT_TRUE(table) << table.error().Text();
    auth.Table = *table;
    auth.DataDir = tmp / "data";
    programs["claude"] = std::string(ZEK_TESTDATA_DIR) + "/signin/claude";
    programs["codex"] = std::string(ZEK_TESTDATA_DIR) + "/signin/codex";
    auth.LookPath = [this](std::string_view name) -> Result<std::string> {
      auto it = programs.find(std::string(name));
      if (it == programs.end()) return Fail(Errorf("exec: {}: {}", Quote(name), platform::kErrNotFound));
      return it->second;
    };
  }

  // Sets an environment variable of the vendor's driver (the stand-ins read
  // STANDIN_MODE).
  void SetMode(const std::string& vendor, const std::string& mode) { auth.Table[vendor].Env["STANDIN_MODE"] = mode; }

  std::string Home(const std::string& account) const { return HomeDir(auth.DataDir, account); }

  TempDir tmp;
  std::map<std::string, std::string> programs;
  CLIRunner auth;
};

using zek::testing::ProcessAlive;

// Waits for the kernel to finish off a killed process.
inline bool GoneSoon(int pid) {
  return zek::testing::Eventually([&] { return !ProcessAlive(pid); });
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace zek::engine::testing
