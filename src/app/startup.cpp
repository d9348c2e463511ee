/*
 * Each start-up step unwraps a Result from the core and on failure logs it and leaves through
 * ExitNow, so callers get plain values and need no error path.
 */
#include "app/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/bootstrap.h"
#include "app/core.h"
#include "base/log.h"

namespace zek::app {

void ExitNow(int status) {
  // _exit skips the flushing a normal exit does, so output still in these buffers would be lost
  // without this.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

std::shared_ptr<Core> OpenCoreOrExit(const std::string& dir) { return OpenCoreOrExit(dir, CoreOptions{}); }

std::shared_ptr<Core> OpenCoreOrExit(const std::string& dir, const CoreOptions& opts) {
  auto core = OpenCore(dir, opts);
  if (!core) {
    Log("open local store: " + core.error().Text());
    ExitNow(1);
  }
  return *core;
}

void SeedSampleOrExit(Core& core, const Ctx& ctx) {
  auto seeded = core.App().SeedSample(ctx);
  if (!seeded) {
    Log("seed sample: " + seeded.error().Text());
    ExitNow(1);
  }
  if (*seeded) Log("sample data seeded into " + core.DataDir());
}

json::Raw PrintedBootstrapOrExit(Core& core, const Ctx& ctx) {
  auto doc = core.App().Bootstrap(ctx);
  if (!doc) {
    Log("bootstrap: " + doc.error().Text());
    ExitNow(1);
  }
  doc->Dict.Omitted = true;
  return json::Raw{json::Write(*doc)};
}

void PrintIndented(std::string_view text) {
  std::string out;
  // Text that Indent rejects is printed as it came, replacing whatever a partial run left in out.
  if (!json::Indent(out, text, "  ")) out = std::string(text);
  out += '\n';
  std::cout << out;
  std::cout.flush();
}

}  // namespace zek::app
