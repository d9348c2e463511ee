/*
 * Runs the test-mode folder picker over a table of file contents and checks both the path returned
 * and whether the dialog was asked.
 */
#include "window/pickdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testing/testing.h"

namespace zek::window {
namespace {

TEST(PickDirFromFile, TheFileAnswersUnlessBlank) {
  testing::TempDir tmp;
  int dialogs = 0;
  PickDirFunc dialog = [&](const std::string& title) -> Result<std::string> {
    ++dialogs;
    return "/from/dialog:" + title;
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool with_dialog;
    std::string want;
  };
  const Case cases[] = {
      {"a path with blanks around it", "  /work/proj one \n", true, "/work/proj one"},
      {"a blank file shows the dialog", " \n\t", true, "/from/dialog:Pick"},
      {"no file shows the dialog", std::nullopt, true, "/from/dialog:Pick"},
      {"no file and no dialog", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    const std::string file = tmp / "pick";
    // All cases share one path, so the file of the case before has to go, or "no file" would read
    // the blank one.
    std::filesystem::remove(file);
    if (c.content) testing::WriteFile(file, *c.content);
    dialogs = 0;
    auto got = PickDirFromFile(file, c.with_dialog ? dialog : nullptr)("Pick");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // Counting the calls catches a dialog that was shown although the file had already answered.
    EXPECT_EQ(dialogs, c.want.starts_with("/from/dialog") ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace zek::window
