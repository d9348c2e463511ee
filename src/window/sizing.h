// The main window's size, from the screen's work area. Pure functions,
// shared with the self-check program (which compiles in no window).
#pragma once

#include <optional>

#include "platform/workarea.h"

namespace zek::window {

inline constexpr platform::ScreenSize kMaxWindow{1440, 900};
inline constexpr platform::ScreenSize kMinWindow{1024, 640};

// Each side: a value from 1 up to its maximum stays, any other value becomes
// the maximum; then a value below its minimum becomes the minimum.
constexpr platform::ScreenSize ClampWindowSize(platform::ScreenSize s) {
  auto side = [](int v, int lo, int hi) {
    if (v < 1 || v > hi) v = hi;
    return v < lo ? lo : v;
  };
  return {side(s.Width, kMinWindow.Width, kMaxWindow.Width), side(s.Height, kMinWindow.Height, kMaxWindow.Height)};
}

// The main window's size: the work area, or, when it is unknown (a side
// below 1), the toolkit's own view of the primary screen, or without that
// the maximum; then clamped.
constexpr platform::ScreenSize MainWindowSize(platform::ScreenSize work_area,
                                              std::optional<platform::ScreenSize> primary_screen) {
  platform::ScreenSize s = work_area;
  if (s.Width < 1 || s.Height < 1) s = primary_screen.value_or(kMaxWindow);
  return ClampWindowSize(s);
}

}  // namespace zek::window
