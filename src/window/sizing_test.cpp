/*
 * Checks the window's size rules, the URL test for login windows and the names those windows get,
 * with fixed inputs and no display.
 */
#include "window/sizing.h"

#include <gtest/gtest.h>

#include "window/window.h"

namespace zek::window {
namespace {

using platform::ScreenSize;

// One unknown side discards both: 1366x0 takes the whole screen value, and -5x2000 without a
// screen becomes 1440x900. A known but small 800x600 rises to 1024x640.
TEST(Sizing, MainWindowFromTheWorkArea) {
  struct Case {
    ScreenSize work;
    std::optional<ScreenSize> screen;
    ScreenSize want;
  };
  const Case cases[] = {
      {{1920, 1040}, std::nullopt, {1440, 900}},    {{1280, 680}, std::nullopt, {1280, 680}},
      {{800, 600}, std::nullopt, {1024, 640}},      {{1440, 900}, std::nullopt, {1440, 900}},
      {{0, 0}, ScreenSize{1366, 728}, {1366, 728}}, {{1366, 0}, ScreenSize{1366, 728}, {1366, 728}},
      {{0, 0}, std::nullopt, {1440, 900}},          {{-5, 2000}, std::nullopt, {1440, 900}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MainWindowSize(c.work, c.screen), c.want) << c.work.Width << "x" << c.work.Height;
  }
  // The self-check's rule: clamping alone.
  EXPECT_EQ(ClampWindowSize({1000, 700}), (ScreenSize{1024, 700}));
  EXPECT_EQ(ClampWindowSize({1366, 728}), (ScreenSize{1366, 728}));
}

TEST(LoginWindow, OnlyHTTPS) {
  EXPECT_TRUE(CheckLoginURL("https://accounts.example/login"));
  // The prefix is compared byte for byte, so upper case or a leading space is refused too.
  for (std::string_view url :
       {"http://accounts.example/", "HTTPS://accounts.example/", "https:/x", " https://x", "file:///etc/passwd", ""}) {
    auto st = CheckLoginURL(url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().Text(), "login window: only https");
  }
}

TEST(Sizing, LoginWindowNamesInBase36) {
  EXPECT_EQ(LoginWindowName(0), "login-0");
  EXPECT_EQ(LoginWindowName(35), "login-z");
  // 36 is the first value with two digits: 36 % 36 = 0, then 1.
  EXPECT_EQ(LoginWindowName(36), "login-10");
  EXPECT_EQ(LoginWindowName(1700000000000000000), "login-cwyvpelgpse8");
}

}  // namespace
}  // namespace zek::window
