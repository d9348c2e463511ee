#include "base/json.h"
#include "zekdev.h"

namespace {

// One JSON value on stdin, decoded generically (objects as maps, numbers as
// 64-bit floats) and written canonically.
int Canon(zekdev::Args& a) {
  std::string in = zekdev::ReadStdin();
  auto mode = a.Has("strict") ? zek::json::Mode::kStrict : zek::json::Mode::kLenient;
  auto v = zek::json::Parse(in, mode);
  if (!v) return zekdev::Fail(v.error().Text());
  zekdev::PrintLine(zek::json::Write(*v));
  return 0;
}

ZEKDEV_COMMAND("json canon", "[--strict] < value.json", Canon, "strict");

}  // namespace
