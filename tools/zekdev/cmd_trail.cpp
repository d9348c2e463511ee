// trail extract: the conclusion, evidence and found flag of an answer.
#include <string>
#include <tuple>

#include "base/json.h"
#include "trail/trail.h"
#include "zekdev.h"

namespace {

// No member is omitted when empty, so a reader finds all three keys even if nothing was found.
struct ExtractOut {
  std::string Conclusion;
  zek::json::List<zek::trail::Evidence> Evidence;
  bool Found = false;
  static constexpr auto JsonFields() {
    return std::tuple{zek::json::F("conclusion", &ExtractOut::Conclusion),
                      zek::json::F("evidence", &ExtractOut::Evidence), zek::json::F("found", &ExtractOut::Found)};
  }
};

int Extract(zekdev::Args&) {
  auto x = zek::trail::Extract(zekdev::ReadStdin());
  // The exit status is 0 whether or not a conclusion was found; callers have to look at the
  // "found" member.
  zekdev::PrintLine(zek::json::Write(ExtractOut{std::move(x.Conclusion), std::move(x.Evidence), x.Found}));
  return 0;
}

ZEKDEV_COMMAND("trail extract", "< answer.txt", Extract);

}  // namespace
