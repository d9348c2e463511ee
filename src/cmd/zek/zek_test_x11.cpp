// The X side of the window test: finding a top-level window by its title
// and asking it to close as a window manager does.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <string_view>

namespace zek {

namespace {

// Windows come and go while the test looks at them: errors about a window
// that has gone are expected, not fatal.
int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

Display* Open(const std::string& display) {
  XSetErrorHandler(IgnoreErrors);
  return XOpenDisplay(display.c_str());
}

}  // namespace

bool CanOpenDisplay(const std::string& display) {
  Display* d = Open(display);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

unsigned long FindTopWindow(const std::string& display, std::string_view title) {
  Display* d = Open(display);
  if (d == nullptr) return 0;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) != 0) {
    for (unsigned i = 0; i < n && found == 0; ++i) {
      XTextProperty prop{};
      if (XGetWMName(d, kids[i], &prop) != 0 && prop.value != nullptr) {
        std::string_view name(reinterpret_cast<const char*>(prop.value), prop.nitems);
        if (name == title) found = kids[i];
        XFree(prop.value);
      }
    }
    if (kids != nullptr) XFree(kids);
  }
  XCloseDisplay(d);
  return found;
}

bool AskToClose(const std::string& display, unsigned long window) {
  Display* d = Open(display);
  if (d == nullptr) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const bool sent = XSendEvent(d, window, False, NoEventMask, &ev) != 0;
  XCloseDisplay(d);
  return sent;
}

}  // namespace zek
