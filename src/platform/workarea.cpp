/*
 * Finds the primary monitor's work area by loading GDK 3 at run time and calling it through
 * looked-up function pointers. The steps depend on each other in order: environment, library,
 * symbols, display, monitor. A failure at any of them gives a zero size.
 */
#include "platform/workarea.h"

#include <dlfcn.h>

#include <cstdlib>
#include <initializer_list>

namespace zek::platform {

namespace {

// GDK writes its rectangle through a pointer to this struct, so the four ints must keep this order
// and type.
struct GdkRect {
  int x, y, width, height;
};

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty counts as no display.
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace

ScreenSize WorkArea() {
  if (!HasDisplay()) return {};
  // Left loaded: GDK cannot be unloaded once it has opened a display.
  void* gdk = ::dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (gdk == nullptr) return {};
  using InitCheck = int (*)(int*, char***);
  using GetDefault = void* (*)();
  using PrimaryMonitor = void* (*)(void*);
  using MonitorAt = void* (*)(void*, int);
  using Workarea = void (*)(void*, GdkRect*);
  auto init_check = reinterpret_cast<InitCheck>(::dlsym(gdk, "gdk_init_check"));
  auto display_default = reinterpret_cast<GetDefault>(::dlsym(gdk, "gdk_display_get_default"));
  auto primary = reinterpret_cast<PrimaryMonitor>(::dlsym(gdk, "gdk_display_get_primary_monitor"));
  auto monitor_at = reinterpret_cast<MonitorAt>(::dlsym(gdk, "gdk_display_get_monitor"));
  auto workarea = reinterpret_cast<Workarea>(::dlsym(gdk, "gdk_monitor_get_workarea"));
  if (!init_check || !display_default || !primary || !monitor_at || !workarea) return {};
  // A display the process has already opened is reused; GDK is initialised here just when there is
  // none.
  void* display = display_default();
  if (display == nullptr) {
    if (!init_check(nullptr, nullptr)) return {};
    display = display_default();
    if (display == nullptr) return {};
  }
  void* monitor = primary(display);
  if (monitor == nullptr) monitor = monitor_at(display, 0);
  if (monitor == nullptr) return {};
  GdkRect r{};
  workarea(monitor, &r);
  if (r.width < 1 || r.height < 1) return {};
  return {r.width, r.height};
}

}  // namespace zek::platform
