/*
 * Pins the exact content of the compiled-in compatibility set and checks that it is decoded once.
 * Changing the set means changing the expected list here, and adding a migration means raising the
 * schema version in the set.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"

namespace zek::version {
namespace {

TEST(CompatSet, BuiltIn) {
  auto set = BuiltIn();
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->Version, "0.6.0-compat.1");
  EXPECT_EQ(set->Channel, "dev");
  // Compared as a whole, so order counts. The values follow the member order of Component: name,
  // kind, vendor, version, control, pinnedBy, sha256, status.
  const json::List<Component> want{
      {"zek", "app", "", std::string(kVersion), "A", "installer", "", "bundled"},
      {"zek.db", "schema", "", "15", "A", "migrations", "", "bundled"},
      {"node", "node", "", "22.x", "A", "PKG-009~015", "", "planned"},
      {"sidecar", "sidecar", "", "", "A", "ADR-0005", "", "planned"},
      {"claude", "cli", "anthropic", "", "A", "DISABLE_UPDATES", "", "planned"},
      {"codex", "cli", "openai", "", "B", "private-copy", "", "planned"},
      {"gemini", "cli", "google", "", "B", "private-copy", "", "planned"},
      {"grok", "cli", "xai", "", "C", "private-copy", "", "planned"},
  };
  EXPECT_EQ(set->Components, want);
  EXPECT_TRUE(text::HasSuffix(set->Note, "本兼容集描述本机组件，不接受远端改写；status=planned的组件尚未随包分发。"));
  EXPECT_TRUE(text::Contains(set->Note, "Vyr"));

  // Every call answers the same set.
  auto again = BuiltIn();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *set);
  // The counter belongs to the process, so this holds however many tests called BuiltIn earlier.
  EXPECT_EQ(LoadCount(), 1);
}

// The schema row names the number of database migrations.
TEST(CompatSet, SchemaVersionIsTheMigrationCount) {
  int migrations = 0;
  // Reads the source tree at run time and does not descend into subfolders.
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZEK_SOURCE_DIR) + "/src/store/migrations")) {
    if (e.path().extension() == ".sql") ++migrations;
  }
  auto set = BuiltIn();
  ASSERT_TRUE(set);
  // Index 1 is the "zek.db" row; moving that row breaks this check.
  EXPECT_EQ(set->Components[1].Version, std::to_string(migrations));
}

}  // namespace
}  // namespace zek::version
