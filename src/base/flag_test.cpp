/*
 * Runs FlagSet::Parse over tables of argument lists and compares the variables, the remaining
 * arguments and the printed text. The first table holds accepted input and expects no output; the
 * second holds help requests and errors and expects the complete usage after the message.
 */
#include "base/flag.h"

#include <gtest/gtest.h>

namespace zek::flag {
namespace {

// The set keeps pointers to the members beside it, so a copy of this struct would still write to
// the original's variables. `seed` starts true to exercise a default that must be shown and can be
// switched off.
struct Flags {
  bool selfcheck = false;
  bool seed = true;
  std::string dir = "/home/u/.local/share/ZEK/data";
  FlagSet set{"zek"};
  Flags() {
    set.Bool(&selfcheck, "selfcheck", "不启动窗口");
    set.Bool(&seed, "seed-sample", "写入样例");
    set.String(&dir, "data-dir", "本地数据目录");
  }
};

TEST(Flag, ParsesGoSyntax) {
  struct Case {
    std::vector<std::string> args;
    bool selfcheck, seed;
    std::string dir;
    std::vector<std::string> rest;
  };
  // In the "-data-dir /d x -selfcheck" row parsing stops at "x", so selfcheck stays false and both
  // words are left over.
  const Case cases[] = {
      {{}, false, true, "/home/u/.local/share/ZEK/data", {}},
      {{"-selfcheck"}, true, true, "/home/u/.local/share/ZEK/data", {}},
      {{"--selfcheck", "-seed-sample=false"}, true, false, "/home/u/.local/share/ZEK/data", {}},
      {{"-data-dir", "/d", "x", "-selfcheck"}, false, true, "/d", {"x", "-selfcheck"}},
      {{"-data-dir=/e=f"}, false, true, "/e=f", {}},
      {{"-seed-sample=0", "--", "-selfcheck"}, false, false, "/home/u/.local/share/ZEK/data", {"-selfcheck"}},
      {{"-selfcheck", "-", "y"}, true, true, "/home/u/.local/share/ZEK/data", {"-", "y"}},
      // A boolean takes no separate value.
      {{"-selfcheck", "false"}, true, true, "/home/u/.local/share/ZEK/data", {"false"}},
  };
  for (const auto& c : cases) {
    // Parse writes into the variables, so each case needs a new Flags with the defaults restored.
    Flags f;
    std::string out;
    ASSERT_EQ(f.set.Parse(c.args, out), Outcome::kOk) << out;
    EXPECT_EQ(f.selfcheck, c.selfcheck);
    EXPECT_EQ(f.seed, c.seed);
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.set.Args(), c.rest);
    EXPECT_EQ(out, "");
  }
}

TEST(Flag, HelpAndErrorsPrintTheUsage) {
  // The order is by name, not by definition: selfcheck is defined first but listed last. It shows
  // no default because its default is false.
  const std::string usage =
      "Usage of zek:\n"
      "  -data-dir string\n"
      "    \t本地数据目录 (default \"/home/u/.local/share/ZEK/data\")\n"
      "  -seed-sample\n"
      "    \t写入样例 (default true)\n"
      "  -selfcheck\n"
      "    \t不启动窗口\n";
  struct Case {
    std::vector<std::string> args;
    Outcome want;
    // Empty for help, where the usage is printed without a message.
    std::string first_line;
  };
  const Case cases[] = {
      {{"-h"}, Outcome::kHelp, ""},
      {{"--help"}, Outcome::kHelp, ""},
      {{"-nope"}, Outcome::kError, "flag provided but not defined: -nope\n"},
      {{"-data-dir"}, Outcome::kError, "flag needs an argument: -data-dir\n"},
      {{"-selfcheck=maybe"}, Outcome::kError, "invalid boolean value \"maybe\" for -selfcheck: parse error\n"},
      {{"---x"}, Outcome::kError, "bad flag syntax: ---x\n"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string out;
    EXPECT_EQ(f.set.Parse(c.args, out), c.want) << c.args[0];
    EXPECT_EQ(out, c.first_line + usage) << c.args[0];
  }
}

}  // namespace
}  // namespace zek::flag
