#include "platform/workarea.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace zek::platform {
namespace {

TEST(WorkArea, NothingWithoutADisplay) {
  testing::EnvGuard env;
  env.Set("DISPLAY", std::nullopt);
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_EQ(WorkArea(), (ScreenSize{0, 0}));
  // A display that cannot be opened reads as none as well.
  env.Set("DISPLAY", ":9999");
  EXPECT_EQ(WorkArea(), (ScreenSize{0, 0}));
}

}  // namespace
}  // namespace zek::platform
