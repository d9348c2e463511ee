/*
 * Tests the self-check at two levels: SelfVerify and SummaryJSON called directly, and the built
 * zekprobe program run as a child process. The direct calls use a fixture that points the
 * environment at a temporary folder and passes in a made-up screen size, so results do not depend
 * on the real desktop. The child gets its environment from RunProbe and is judged by its exit
 * status, output and files. Both levels count leftover zek-verify folders to prove the clean-up.
 */
#include "cmd/zekprobe/selfverify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "platform/process.h"
#include "store/store.h"
#include "testing/child.h"
#include "testing/testing.h"

namespace zek::probe {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

// ZEK_BINARY_DIR comes from the build, and the program must already be built there when the tests
// run.
const std::string kProbe = std::string(ZEK_BINARY_DIR) + "/src/cmd/zekprobe/zekprobe";

std::vector<std::string> Items(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) out.push_back(c.Item);
  return out;
}

// Returns the first match as a pointer into the caller's vector, valid while that vector lives
// unchanged, or null when the item is absent.
const Check* Find(const std::vector<Check>& checks, std::string_view item) {
  for (const auto& c : checks) {
    if (c.Item == item) return &c;
  }
  return nullptr;
}

// The folders "zek-verify-*" in a folder.
int VerifyFolders(const std::string& dir) {
  int n = 0;
  // Looks at direct entries only, which is enough because the folders are made right under TMPDIR.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.path().filename().string().starts_with("zek-verify-") ? 1 : 0;
  }
  return n;
}

class SelfVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
    // The system's temporary folder is looked up through TMPDIR, so the self-check's folder lands
    // where VerifyFolders can count it.
    env_.Set("TMPDIR", tmp_.path());
    // A short fixed PATH keeps vendor programs in a developer's own folders from being found.
    env_.Set("PATH", "/usr/bin:/bin");
    env_.Set("HOME", tmp_ / "home");
  }
  VerifyOptions Screen(int w, int h) {
    // The sizes are captured by value because the function is called after Screen has returned.
    return {.WorkArea = [w, h] { return platform::ScreenSize{w, h}; }};
  }
  // Declared before env_, so the folder outlives the guard for the variables that point into it.
  TempDir tmp_;
  EnvGuard env_;
};

TEST_F(SelfVerifyTest, ChecksInOrderAndLeavesNothing) {
  const std::vector<std::string> all{"secret.backend",  "secret.roundtrip", "store.migrate",  "store.userdb",
                                     "window.workarea", "localfs",          "engine.cli.path"};
  auto without_dir = SelfVerify(Ctx(), "", Screen(1366, 728));
  std::vector<std::string> six = all;
  // Index 3 is store.userdb, the one row that an empty data directory drops.
  six.erase(six.begin() + 3);
  EXPECT_EQ(Items(without_dir), six);
  for (const auto& c : without_dir) {
    if (c.Item != "engine.cli.path") {
      EXPECT_EQ(c.Result, "PASS") << c.Item << ": " << c.Detail;
    }
  }
  EXPECT_EQ(Find(without_dir, "secret.backend")->Detail, "keyfile");
  const std::string roundtrip = Find(without_dir, "secret.roundtrip")->Detail;
  EXPECT_TRUE(roundtrip.starts_with("protect → unprotect ok; ciphertext prefix dpapi")) << roundtrip;
  const std::string migrate = Find(without_dir, "store.migrate")->Detail;
  EXPECT_EQ(migrate, fmt::format("fresh db → schema {0} (0001…{0:04d})", store::Store::LatestSchemaVersion()));
  EXPECT_EQ(Find(without_dir, "localfs")->Detail, "BOM+CRLF kept, atomic rename, external-change conflict detected");
  // No vendor CLI on this PATH.
  const Check* cli = Find(without_dir, "engine.cli.path");
  EXPECT_EQ(cli->Result, "UNVERIFIED");
  EXPECT_TRUE(cli->Detail.starts_with("no vendor CLI on PATH (anthropic: claude → missing; ")) << cli->Detail;
  // The UNVERIFIED vendor row is in the list but does not count as a failure.
  EXPECT_EQ(Failed(without_dir), 0);

  // A data directory without a database stays without one.
  const std::string data = tmp_ / "data";
  std::filesystem::create_directories(data);
  auto empty = SelfVerify(Ctx(), data, Screen(1366, 728));
  EXPECT_EQ(Items(empty), all);
  EXPECT_EQ(Find(empty, "store.userdb")->Result, "UNVERIFIED");
  EXPECT_EQ(Find(empty, "store.userdb")->Detail, "no zek.db in " + data);
  EXPECT_FALSE(std::filesystem::exists(data + "/zek.db"));

  // A user's database is opened and read, not changed.
  {
    // Opening creates the database at the latest schema; the inner block lets go of it before
    // SelfVerify opens the same path.
    auto db = store::Store::Open(data + "/zek.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Close());
  }
  auto with_db = SelfVerify(Ctx(), data, Screen(1366, 728));
  EXPECT_EQ(Find(with_db, "store.userdb")->Result, "PASS");
  EXPECT_EQ(Find(with_db, "store.userdb")->Detail,
            data + " schema=" + std::to_string(store::Store::LatestSchemaVersion()));
  // Three runs have finished by now, and none may leave its folder.
  EXPECT_EQ(VerifyFolders(tmp_.path()), 0);
}

TEST_F(SelfVerifyTest, WorkArea) {
  struct Case {
    int w, h;
    std::string result, detail;
  };
  // The first row fills the screen exactly and still passes. The third fails on width alone (1000
  // < 1024), the fourth on height alone (600 < 640), and the last has no size to clamp.
  const Case cases[] = {
      {1366, 728, "PASS", "work area 1366x728 → window 1366x728"},
      {1920, 1040, "PASS", "work area 1920x1040 → window 1440x900"},
      {1000, 700, "FAIL", "work area 1000x700 → window 1024x700"},
      {1280, 600, "FAIL", "work area 1280x600 → window 1280x640"},
      {0, 0, "FAIL", "GDK monitor work area returned nothing"},
  };
  for (const auto& c : cases) {
    auto checks = SelfVerify(Ctx(), "", Screen(c.w, c.h));
    const Check* wa = Find(checks, "window.workarea");
    ASSERT_NE(wa, nullptr);
    EXPECT_EQ(wa->Result, c.result) << c.w << "x" << c.h;
    EXPECT_EQ(wa->Detail, c.detail);
    // The screen is the only input that varies, so the total is 1 when it fails and 0 otherwise.
    EXPECT_EQ(Failed(checks), c.result == "FAIL" ? 1 : 0);
  }
}

TEST(Summary, CountsAndLayout) {
  std::vector<Check> checks{{"a", "PASS", "x"}, {"b", "FAIL", "y"}, {"c", "UNVERIFIED", "z"}, {"d", "FAIL", "<"}};
  std::string got = SummaryJSON(checks);
  EXPECT_TRUE(got.starts_with("{\n  \"arch\": \"")) << got;
  EXPECT_NE(got.find("\n  \"checks\": [\n    {\n      \"item\": \"a\",\n      \"result\": \"PASS\",\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\"detail\": \"\\u003c\""), std::string::npos);
  // The text ends at the closing brace; main adds the newline itself.
  EXPECT_TRUE(got.ends_with("  ],\n  \"fail\": 2,\n  \"os\": \"linux\",\n  \"pass\": 1,\n  \"unverified\": 1\n}"))
      << got;
}

using testing::Ran;

// The child sees the cleaned environment plus extra, not what the fixture sets, so these tests
// need only a TempDir.
Ran RunProbe(const TempDir& tmp, std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env =
      testing::CleanEnv({"HOME=" + tmp / "home", "XDG_CONFIG_HOME=" + tmp / "config", "TMPDIR=" + tmp.path()});
  env.insert(env.end(), extra.begin(), extra.end());
  return testing::RunToEnd(kProbe, std::move(args), std::move(env));
}

TEST(Zekprobe, VerifyExitsWithTheNumberOfFailures) {
  TempDir tmp;
  // No display here: the work area fails, the rest passes.
  Ran r = RunProbe(tmp, {"-verify", "-data-dir", "", "-snapshot", "-seed-sample"});
  // -verify exits before the core is opened, so -snapshot and -seed-sample add nothing and the
  // output is a single summary document.
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out << r.err;
  // The empty -data-dir leaves out store.userdb, hence six rows and not seven.
  EXPECT_EQ(doc->Get("checks")->Items().size(), 6u);
  EXPECT_EQ(doc->GetString("os"), "linux");
  // An exit status is never negative, so the -1 fallback makes a count that is not a number fail
  // the comparison.
  EXPECT_EQ(r.code, doc->Get("fail")->AsInt().value_or(-1));
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_EQ(VerifyFolders(tmp.path()), 0);
}

TEST(Zekprobe, PrintsTheStartUpDocument) {
  TempDir tmp;
  const std::string data = tmp / "data";
  Ran r = RunProbe(tmp, {"-data-dir", data, "-seed-sample"}, {"ZEK_ENGINE=fake"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The seeding message is expected on stderr, while stdout has to stay parseable JSON.
  EXPECT_NE(r.err.find("sample data seeded into " + data), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"bootstrap\": {\n    \"uiDiagnostics\": false,")) << r.out;
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc);
  const json::Value* boot = doc->Get("bootstrap");
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->GetString("engineKind"), "none") << "zekprobe attaches no engine";
  EXPECT_EQ(json::Write(*boot->Get("engineVendors")), "[]");
  // The printed document gives the number of dictionary keys in place of the dictionary. The match
  // is exact, so a different count fails here.
  EXPECT_EQ(json::Write(*boot->Get("dict")), R"j({"(omitted)":"857 keys"})j");
  EXPECT_EQ(doc->Get("snapshot"), nullptr);

  // With -snapshot, the pre-upgrade copy and where it went.
  Ran s = RunProbe(tmp, {"-data-dir", data, "-snapshot"});
  // Looked at before the exit code, because main logs a failed snapshot call and exits with 1; a
  // build without the service is then skipped, not failed.
  if (s.err.find("unknown method MaintenanceService.CreateSnapshot") != std::string::npos) {
    GTEST_SKIP() << "the maintenance service is not in this build";
  }
  ASSERT_EQ(s.code, 0) << s.err;
  auto snap = json::Parse(s.out);
  ASSERT_TRUE(snap);
  // The copy sits beside the database, under its name plus ".preupgrade".
  EXPECT_EQ(snap->GetString("snapshotPath"), data + "/zek.db.preupgrade");
  EXPECT_NE(snap->Get("snapshot"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(data + "/zek.db.preupgrade"));
}

}  // namespace
}  // namespace zek::probe
