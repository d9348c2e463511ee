/*
 * Turns what an engine reported into priced ledger lines and sums those lines into a breakdown.
 * Prices come from text: a pattern finds the first price pair in a catalog model's note, and the
 * estimates and the counterfactual both rely on that parse. The tier and currency that PriceLine
 * sets decide whether Rollup adds a line to a total or counts it as unknown, so lines are priced
 * before they are rolled up.
 */
#include "ledger/ledger.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "provider/catalog.h"

namespace zek::ledger {
namespace {

const RE2& PricePattern() {
  // The second symbol is optional and not captured, so "€1.5 / $2" gives EUR for both numbers. A
  // digit must follow the first symbol, so "$.5 / $1" does not match.
  static const RE2 re(R"(([¥$€])\s*([0-9]+(?:\.[0-9]+)?)\s*/\s*[¥$€]?\s*([0-9]+(?:\.[0-9]+)?))");
  return re;
}

// A price number ("12", "0.14"). Out of range only when too large: a value
// too small for a double reads as its nearest value, zero.
std::optional<double> ReadNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: overflow when any digit before the point is not zero.
  std::string_view whole = s.substr(0, s.find('.'));
  // from_chars reports too large and too small with the same error, so the whole part decides:
  // "0.00…01" has only "0" there and reads as 0, while a 1 followed by 400 zeros is rejected.
  if (whole.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  return 0.0;
}

std::string CurrencyOf(std::string_view symbol) {
  if (symbol == "¥") return "CNY";
  if (symbol == "$") return "USD";
  // The fallback holds because PricePattern admits just three symbols; one added there needs its
  // own branch here.
  return "EUR";
}

double Cost(const Price& p, int64_t in, int64_t out) {
  // At 5 / 25, a call with 1,000,000 tokens in and 200,000 out costs 5 * 1 + 25 * 0.2 = 10.
  return p.In * (static_cast<double>(in) / 1e6) + p.Out * (static_cast<double>(out) / 1e6);
}

std::optional<ledger::Counterfactual> ComputeCounterfactual(const provider::Catalog& catalog,
                                                            const std::vector<Entry>& entries,
                                                            std::string_view lead_model) {
  auto lead = PriceOf(catalog, lead_model);
  if (!lead) return std::nullopt;
  ledger::Counterfactual cf;
  cf.Estimated = true;
  cf.Currency = lead->Currency;
  cf.LeadModel = std::string(lead_model);
  cf.Note = std::string(kCounterfactualNote);
  for (const auto& e : entries) {
    // Lead lines enter neither the sums nor the covered and uncovered counts.
    if (e.Role == kRoleLead) continue;
    if (e.TokensIn == 0 && e.TokensOut == 0) {
      ++cf.Uncovered;
      continue;
    }
    auto own = PriceOf(catalog, e.Binding.Model);
    // Both sides are subtracted in the end, so a line priced in another currency than the lead's
    // cannot be included.
    if (!own || own->Currency != lead->Currency) {
      ++cf.Uncovered;
      continue;
    }
    cf.AllOnLeadEst += Cost(*lead, e.TokensIn, e.TokensOut);
    // Takes the catalog price, not e.Amount, so that both sides compare the same tokens by the
    // same method.
    cf.ActualEst += Cost(*own, e.TokensIn, e.TokensOut);
    ++cf.Covered;
  }
  cf.Diff = cf.AllOnLeadEst - cf.ActualEst;
  return cf;
}

}  // namespace

Line Line::Of(const Entry& e) {
  // The values are positional and must follow the field order of Line; several neighbours share a
  // type, so a swap would still compile.
  return Line{e.SubtaskID, e.Role,      e.Route,  e.Binding,  e.Channel,
              e.TokensIn,  e.TokensOut, e.Amount, e.Currency, e.Tier};
}

std::optional<Price> ParsePriceNote(std::string_view note) {
  re2::StringPiece symbol, in, out;
  if (!RE2::PartialMatch(re2::StringPiece(note.data(), note.size()), PricePattern(), &symbol, &in, &out)) {
    return std::nullopt;
  }
  auto i = ReadNumber(std::string_view(in.data(), in.size()));
  auto o = ReadNumber(std::string_view(out.data(), out.size()));
  if (!i || !o) return std::nullopt;
  return Price{*i, *o, CurrencyOf(std::string_view(symbol.data(), symbol.size()))};
}

std::optional<Price> PriceOf(const provider::Catalog& catalog, std::string_view model) {
  auto m = catalog.FindModel(model);
  if (!m) return std::nullopt;
  return ParsePriceNote(m->PriceNote);
}

void PriceLine(const provider::Catalog& catalog, Entry& e, std::string_view model, const Reported& r,
               bool keep_cost_without_tokens) {
  if (r.Known) {
    e.TokensIn = r.TokensIn;
    e.TokensOut = r.TokensOut;
  }
  // A stated amount of 0 does not count as a cost and falls through to the estimate when tokens
  // are known.
  if (r.Official && r.Amount > 0 && (r.Known || keep_cost_without_tokens)) {
    e.Amount = r.Amount;
    e.Currency = r.Currency;
    e.Tier = std::string(kTierOfficial);
  } else if (r.Known) {
    auto est = Estimate(catalog, model, e.TokensIn, e.TokensOut);
    e.Amount = est.Amount;
    e.Currency = std::move(est.Currency);
    e.Tier = std::move(est.Tier);
  } else {
    // Amount and currency stay as the caller left them; Rollup skips the line by its tier.
    e.Tier = std::string(kTierUnknown);
  }
}

CostEstimate Estimate(const provider::Catalog& catalog, std::string_view model, int64_t tokens_in, int64_t tokens_out) {
  auto p = PriceOf(catalog, model);
  if (!p) return CostEstimate{0, "", std::string(kTierUnknown)};
  return CostEstimate{Cost(*p, tokens_in, tokens_out), p->Currency, std::string(kTierLocalEst)};
}

Breakdown Rollup(const provider::Catalog& catalog, std::string_view id, const std::vector<Entry>& entries,
                 std::string_view lead_model) {
  Breakdown b;
  b.TaskID = std::string(id);
  std::map<std::string, Total> totals;
  for (const auto& e : entries) {
    b.Lines.push_back(Line::Of(e));
    ++b.ByRole[e.Role];
    // Such a line is still listed and counted by role, but adds to no total.
    if (e.Tier == kTierUnknown || e.Currency.empty()) {
      ++b.Unknown;
      continue;
    }
    Total& t = totals[e.Currency];
    t.Currency = e.Currency;
    t.Amount += e.Amount;
    ++t.Entries;
  }
  for (auto& [currency, t] : totals) b.Totals.push_back(std::move(t));  // std::map: ascending byte order
  // Stable, so entries of one subtask keep their input order. IDs compare as strings: an empty one
  // comes first, and "s10" precedes "s2".
  std::stable_sort(b.Lines.begin(), b.Lines.end(),
                   [](const Line& a, const Line& c) { return a.SubtaskID < c.SubtaskID; });
  if (!lead_model.empty()) b.Counterfactual = ComputeCounterfactual(catalog, entries, lead_model);
  return b;
}

ZEK_JSON_CODEC_DEFINE(Entry)
ZEK_JSON_CODEC_DEFINE(Line)
ZEK_JSON_CODEC_DEFINE(Total)
ZEK_JSON_CODEC_DEFINE(Counterfactual)
ZEK_JSON_CODEC_DEFINE(Breakdown)

}  // namespace zek::ledger
