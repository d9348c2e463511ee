// redact: masks the text on stdin and prints what it masked.
#include <string>
#include <tuple>

#include "base/json.h"
#include "redact/redact.h"
#include "zekdev.h"

namespace {

// Total comes from the report's own count, while Kinds lists the report's kinds, so the two need
// not be equal.
struct RedactOut {
  std::string Text;
  int Total = 0;
  std::string Summary;
  zek::json::List<std::string> Kinds;
  static constexpr auto JsonFields() {
    return std::tuple{zek::json::F("text", &RedactOut::Text), zek::json::F("total", &RedactOut::Total),
                      zek::json::F("summary", &RedactOut::Summary), zek::json::F("kinds", &RedactOut::Kinds)};
  }
};

int Redact(zekdev::Args&) {
  auto m = zek::redact::Text(zekdev::ReadStdin());
  // Braced initializers run left to right. Moving Text out first is fine because the later ones
  // read only Report, which the move leaves alone.
  zekdev::PrintLine(zek::json::Write(RedactOut{std::move(m.Text), m.Report.Total, m.Report.Summary(),
                                               zek::json::List<std::string>(m.Report.Kinds())}));
  return 0;
}

ZEKDEV_COMMAND("redact", "< text", Redact);

}  // namespace
