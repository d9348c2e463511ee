// The work area of the screen: the part of the primary display that windows
// may cover (the whole display less panels and docks).
#pragma once

namespace zek::platform {

struct ScreenSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// The work area of the primary display (the first display when none is
// primary) in the desktop's device-independent pixels; (0, 0) when there is
// no display or it cannot be read. GDK is bound by name at the call, so
// programs that never show a window do not link it. Call it on the thread
// that runs the window toolkit, if any.
ScreenSize WorkArea();

}  // namespace zek::platform
