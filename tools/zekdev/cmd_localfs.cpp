// localfs resolve / tree / read / save: the project file layer on plain
// paths.
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "localfs/localfs.h"
#include "zekdev.h"

namespace {

namespace lfs = zek::localfs;

// Checks the number of positional arguments, hands them to one call of the localfs library, and
// prints what comes back as JSON lines, or the error's text through Fail. The four handlers share
// no state, so a run depends only on its arguments, its input and the disk. A bare string result
// is wrapped in a small record to give it a member name, while tree entries and file text are
// written as the library returns them.
struct PathOut {
  std::string Path;
  static constexpr auto JsonFields() { return std::tuple{zek::json::F("path", &PathOut::Path)}; }
};

struct ModTimeOut {
  std::string ModTime;
  static constexpr auto JsonFields() { return std::tuple{zek::json::F("modTime", &ModTimeOut::ModTime)}; }
};

int Resolve(zekdev::Args& a) {
  if (a.Positional().size() != 2) return zekdev::Fail("usage: zekdev localfs resolve ROOT REL");
  auto r = lfs::Resolve(a.Positional()[0], a.Positional()[1]);
  if (!r) return zekdev::Fail(r.error().Text());
  zekdev::PrintLine(zek::json::Write(PathOut{*r}));
  return 0;
}

// One entry per line, in tree order.
int Tree(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: zekdev localfs tree DIR [--depth N]");
  std::string depth = a.Get("depth", "6");
  char* end = nullptr;
  long n = std::strtol(depth.c_str(), &end, 10);
  // strtol has no failure result, so the cases are told apart here: an empty string would
  // otherwise pass as 0, "6x" leaves end on the x, and an overflow yields LONG_MAX, which the 4096
  // bound refuses. The bound also keeps the cast to int lossless.
  if (depth.empty() || *end != '\0' || n < 0 || n > 4096) return zekdev::Fail("bad --depth " + depth);
  auto r = lfs::ListTree(a.Positional()[0], static_cast<int>(n));
  if (!r) return zekdev::Fail(r.error().Text());
  for (const auto& e : *r) zekdev::PrintLine(zek::json::Write(e));
  return 0;
}

int Read(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: zekdev localfs read FILE");
  auto r = lfs::ReadText(a.Positional()[0]);
  if (!r) return zekdev::Fail(r.error().Text());
  zekdev::PrintLine(zek::json::Write(*r));
  return 0;
}

// The content on stdin, byte for byte.
int Save(zekdev::Args& a) {
  if (a.Positional().size() != 1)
    return zekdev::Fail("usage: zekdev localfs save FILE [--crlf] [--bom] [--expect MODTIME]");
  std::string content = zekdev::ReadStdin();
  // Without --crlf the line ending passed is "\n"; without --expect the expected time is an empty
  // string.
  auto r = lfs::SaveText(a.Positional()[0], content, a.Has("crlf") ? "\r\n" : "\n", a.Has("bom"), a.Get("expect", ""));
  if (!r) return zekdev::Fail(r.error().Text());
  zekdev::PrintLine(zek::json::Write(ModTimeOut{*r}));
  return 0;
}

ZEKDEV_COMMAND("localfs resolve", "ROOT REL", Resolve);
ZEKDEV_COMMAND("localfs tree", "DIR [--depth N]", Tree);
ZEKDEV_COMMAND("localfs read", "FILE", Read);
ZEKDEV_COMMAND("localfs save", "FILE [--crlf] [--bom] [--expect MODTIME] < content", Save, "crlf,bom");

}  // namespace
