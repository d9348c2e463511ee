#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "platform/oserror.h"
#include "writegate/batch.h"
#include "writegate/writegate.h"
#include "zekdev.h"

namespace {

namespace wg = zek::writegate;

// Checks Go source files: one "path:line:col: message" line per error on
// stdout, exit 1 when any file has errors.
int GoCheck(zekdev::Args& a) {
  if (a.Positional().empty()) return zekdev::Fail("usage: zekdev gocheck FILE...");
  int rc = 0;
  for (const std::string& path : a.Positional()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stdout, "%s: %s\n", path.c_str(), std::strerror(errno));
      rc = 1;
      continue;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    zek::Status st = wg::CheckGo(path, ss.str());
    if (st) continue;
    rc = 1;
    if (const auto* errs = st.error().As<wg::GoSyntaxErrors>()) {
      for (size_t i = 0; i < errs->Errors.size(); ++i) std::fprintf(stdout, "%s\n", errs->Line(i).c_str());
    } else {
      std::fprintf(stdout, "%s\n", st.error().Text().c_str());
    }
  }
  std::fflush(stdout);
  return rc;
}

ZEKDEV_COMMAND("gocheck", "FILE...", GoCheck);

}  // namespace
