// ledger estimate: the local cost estimate of one call.
#include <charconv>
#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "ledger/ledger.h"
#include "zekdev.h"

namespace {

// Parses a model name and two token counts from the options, has the ledger price them against the
// built-in catalog, and prints the estimate as one JSON line.
struct EstimateOut {
  std::string Model;
  int64_t In = 0, Out = 0;
  double Amount = 0;
  std::string Currency, Tier;
  static constexpr auto JsonFields() {
    return std::tuple{zek::json::F("model", &EstimateOut::Model),       zek::json::F("in", &EstimateOut::In),
                      zek::json::F("out", &EstimateOut::Out),           zek::json::F("amount", &EstimateOut::Amount),
                      zek::json::F("currency", &EstimateOut::Currency), zek::json::F("tier", &EstimateOut::Tier)};
  }
};

// Accepts the string only when from_chars consumes all of it: "1200" gives 1200, while "", "12k",
// "-3" and a number beyond 64 bits are refused. Since v may already be written on a refusal,
// callers must test the result.
bool ParseCount(const std::string& s, int64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v >= 0;
}

int Estimate(zekdev::Args& a) {
  EstimateOut o;
  o.Model = a.Require("model");
  if (!ParseCount(a.Get("in", "0"), o.In)) return zekdev::Fail("--in needs a token count");
  if (!ParseCount(a.Get("out", "0"), o.Out)) return zekdev::Fail("--out needs a token count");
  auto e = zek::ledger::Estimate(zek::provider::BuiltInCatalog(), o.Model, o.In, o.Out);
  o.Amount = e.Amount;
  o.Currency = e.Currency;
  o.Tier = e.Tier;
  zekdev::PrintLine(zek::json::Write(o));
  return 0;
}

ZEKDEV_COMMAND("ledger estimate", "--model M --in N --out N", Estimate);

}  // namespace
