/*
 * Checks the ledger from the bottom up: reading a price note, estimating a call, pricing a line
 * from a report, then rolling lines up with and without a counterfactual. Most tests use the
 * built-in catalog, while the counterfactual fixture adds a user model in a second currency.
 * Several expectations compare exact JSON text, so they also fix field names, field order and how
 * empty values are written.
 */
#include "ledger/ledger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "provider/catalog.h"

namespace zek::ledger {
namespace {

TEST(PriceNote, Parses) {
  struct Case {
    std::string note;
    std::optional<Price> want;
  };
  // The two 400-zero notes cover both ends of the double range: the tiny number reads as 0 and
  // keeps its price, the huge one voids the whole note. The others show that the first pair wins
  // over a later cached price, that newlines and tabs may surround the slash, and that invalid
  // UTF-8 bytes around a price do no harm.
  std::vector<Case> cases = {
      {"$5 / $25", Price{5, 25, "USD"}},
      {"$0.14 / $0.28", Price{0.14, 0.28, "USD"}},
      {"¥2/8", Price{2, 8, "CNY"}},
      {"€1.5 / $2", Price{1.5, 2, "EUR"}},
      {"input $3 / $15 per million tokens, cached $0.3 / $1", Price{3, 15, "USD"}},
      {"$ 3\n/\t¥ 15", Price{3, 15, "USD"}},
      {"\xff$3/$15\xfe", Price{3, 15, "USD"}},
      {"$0." + std::string(400, '0') + "1 / $2", Price{0, 2, "USD"}},
      {"", std::nullopt},
      {"5 / 25", std::nullopt},
      {"$.5 / $1", std::nullopt},
      {"$5 per million", std::nullopt},
      {"£5 / £25", std::nullopt},
      {"$1" + std::string(400, '0') + " / $2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePriceNote(c.note), c.want) << c.note;
  }
}

TEST(Estimate, FromCatalogPrices) {
  // The expected values depend on price notes in the built-in catalog, so a price change there for
  // a model named here can fail this test.
  const provider::Catalog& cat = provider::BuiltInCatalog();
  EXPECT_EQ(Estimate(cat, "opus5", 1'000'000, 200'000), (CostEstimate{10, "USD", "local_est"}));
  EXPECT_EQ(Estimate(cat, "gpt6astra", 1'000'000, 200'000), (CostEstimate{0, "", "unknown"}));
  // Same result as the line above: PriceOf returns nothing both for a model it cannot find and for
  // a note without a readable price.
  EXPECT_EQ(Estimate(cat, "no-such-model", 5, 5), (CostEstimate{0, "", "unknown"}));
  // Zero tokens on a priced model is an estimate of 0 with a currency, which is distinct from
  // having no price.
  EXPECT_EQ(Estimate(cat, "dsv32", 0, 0), (CostEstimate{0, "USD", "local_est"}));
  EXPECT_EQ(PriceOf(cat, "sonnet45"), (Price{3, 15, "USD"}));
}

// Builds an entry with just the fields the roll-up tests vary; the IDs other than the subtask, the
// route, the channel and the time keep their defaults. The vendor is the same for every model,
// which does not matter for prices because PriceOf looks up by model alone.
Entry Make(std::string subtask, std::string_view role, std::string model, int64_t in, int64_t out, double amount,
           std::string currency, std::string_view tier) {
  Entry e;
  e.SubtaskID = std::move(subtask);
  e.Role = std::string(role);
  e.Binding.Vendor = "anthropic";
  e.Binding.Model = std::move(model);
  e.TokensIn = in;
  e.TokensOut = out;
  e.Amount = amount;
  e.Currency = std::move(currency);
  e.Tier = std::string(tier);
  return e;
}

// A line is priced from what the engine reported; a stated cost without
// token counts is kept only where asked (a round's lines).
TEST(PriceLine, StatedCostEstimateOrUnknown) {
  struct Case {
    const char* name;
    Reported r;
    bool keep;
    int64_t in, out;
    double amount;
    std::string currency, tier;
  };
  // The inner braces fill Reported in field order: Known, TokensIn, TokensOut, Official, Amount,
  // Currency. The zero-cost case sets keep to true to show that the flag does not rescue an amount
  // of 0; the known tokens lead to an estimate instead.
  const Case cases[] = {
      {"stated cost with tokens", {true, 1000, 10, true, 0.5, "USD"}, false, 1000, 10, 0.5, "USD", "official"},
      {"tokens only: the model's estimate",
       {true, 1'000'000, 200'000, false, 0, ""},
       false,
       1'000'000,
       200'000,
       10,
       "USD",
       "local_est"},
      {"a stated cost of 0 is no cost",
       {true, 1'000'000, 200'000, true, 0, "USD"},
       true,
       1'000'000,
       200'000,
       10,
       "USD",
       "local_est"},
      {"stated cost without tokens, kept", {false, 0, 0, true, 0.5, "USD"}, true, 0, 0, 0.5, "USD", "official"},
      {"stated cost without tokens, not kept", {false, 0, 0, true, 0.5, "USD"}, false, 0, 0, 0, "", "unknown"},
      {"nothing reported", {}, true, 0, 0, 0, "", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each case matters: PriceLine sets only the tier when the cost is unknown,
    // so the 0 and the empty currency expected there are the defaults.
    Entry e;
    PriceLine(provider::BuiltInCatalog(), e, "opus5", c.r, c.keep);
    EXPECT_EQ(e.TokensIn, c.in);
    EXPECT_EQ(e.TokensOut, c.out);
    EXPECT_DOUBLE_EQ(e.Amount, c.amount);
    EXPECT_EQ(e.Currency, c.currency);
    EXPECT_EQ(std::string(e.Tier), c.tier);
  }
}

TEST(Rollup, EmptyHasListsAndNoCounterfactual) {
  // Empty lists must be written as [] and not null. The lead model is left at its empty default,
  // so the counterfactual is null.
  EXPECT_EQ(json::Write(Rollup(provider::BuiltInCatalog(), "t1", {})),
            R"({"taskId":"t1","lines":[],"totals":[],"unknown":0,"byRole":{},"counterfactual":null})");
}

TEST(Rollup, TotalsPerCurrencyAndUnknown) {
  // The amounts 0.5 and 0.25 are exact in binary, so the USD sum can be compared as the text 0.75.
  // The USD line of 3 has a currency but an unknown tier, and must not reach that sum.
  std::vector<Entry> entries = {
      Make("s1", kRoleWorker, "haiku45", 10, 10, 0.5, "USD", kTierOfficial),
      Make("", kRoleLead, "opus5", 10, 10, 0, "", kTierUnknown),
      Make("s2", kRoleWorker, "dsv32", 10, 10, 0.25, "", kTierLocalEst),  // no currency: unknown
      Make("s3", kRoleVerify, "", 0, 0, 3, "USD", kTierUnknown),          // unknown tier: unknown
      Make("s4", kRoleWorker, "x", 1, 1, 2, "CNY", kTierManual),
      Make("s5", kRoleWorker, "x", 1, 1, 0.25, "USD", kTierLocalEst),
      Make("s6", kRoleWorker, "x", 1, 1, 1, "EUR", kTierOfficial),
  };
  Breakdown b = Rollup(provider::BuiltInCatalog(), "t1", entries);
  // Currencies come out in byte order, not in the order they first appear, which here would put
  // USD first.
  EXPECT_EQ(json::Write(b.Totals),
            R"([{"currency":"CNY","amount":2,"entries":1},{"currency":"EUR","amount":1,"entries":1},)"
            R"({"currency":"USD","amount":0.75,"entries":2}])");
  EXPECT_EQ(b.Unknown, 3);
  // Roles are counted before the unknown check, so the counts add up to all seven entries,
  // including the three unknown ones.
  EXPECT_EQ(json::Write(b.ByRole), R"({"lead":1,"verify":1,"worker":5})");
  EXPECT_FALSE(b.Counterfactual.has_value());
}

TEST(Rollup, LinesOrderedBySubtaskStably) {
  // The model names serve as markers: "first" and "second" share an empty subtask ID, so only a
  // stable sort is sure to keep them in this order.
  std::vector<Entry> entries = {Make("s2", kRoleWorker, "a", 0, 0, 0, "", kTierUnknown),
                                Make("", kRoleLead, "first", 0, 0, 0, "", kTierUnknown),
                                Make("s1", kRoleWorker, "b", 0, 0, 0, "", kTierUnknown),
                                Make("", kRoleLead, "second", 0, 0, 0, "", kTierUnknown)};
  // Gives the entry that sorts last an ID and a run ID, so that the JSON check below shows that a
  // Line carries neither.
  entries[0].ID = "e1";
  entries[0].RunID = "r1";
  Breakdown b = Rollup(provider::BuiltInCatalog(), "t", entries);
  std::vector<std::string> order;
  for (const auto& l : b.Lines) order.push_back(l.SubtaskID + "/" + l.Binding.Model);
  EXPECT_EQ(order, (std::vector<std::string>{"/first", "/second", "s1/b", "s2/a"}));
  EXPECT_EQ(json::Write(b.Lines.back()),
            R"({"subtaskId":"s2","role":"worker","route":"","binding":{"vendor":"anthropic","model":"a","speed":"",)"
            R"("accountId":""},"channel":"","tokensIn":0,"tokensOut":0,"amount":0,"currency":"","tier":"unknown"})");
}

// A catalog with one user model priced in CNY.
class CounterfactualTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, on a new catalog. The test also finds built-in models
  // such as sonnet45 in it, so setting user models adds to those and does not replace them.
  void SetUp() override {
    provider::Model cny;
    cny.ID = "um-cny";
    cny.Vendor = "deepseek";
    cny.PriceNote = "¥2 / ¥8";
    cat_.SetUserModels({cny});
  }
  provider::Catalog cat_;
};

TEST_F(CounterfactualTest, PricesNonLeadWorkOnTheLeadModel) {
  // Only s1 can be compared with a USD lead. Its stated amount of 99 is there to show that the
  // counterfactual ignores recorded amounts.
  std::vector<Entry> entries = {
      Make("s1", kRoleWorker, "haiku45", 1'000'000, 1'000'000, 99, "USD", kTierOfficial),
      Make("", kRoleLead, "sonnet45", 5'000'000, 5'000'000, 1, "USD", kTierOfficial),  // neither side
      Make("s2", kRoleWorker, "haiku45", 0, 0, 0, "", kTierUnknown),                   // no tokens
      Make("s3", kRoleWorker, "gpt56luna", 10, 10, 0, "", kTierUnknown),               // no price
      Make("s4", kRoleVerify, "um-cny", 10, 10, 0, "CNY", kTierLocalEst),              // other currency
  };
  Breakdown b = Rollup(cat_, "t1", entries, "sonnet45");
  ASSERT_TRUE(b.Counterfactual.has_value());
  const auto& cf = *b.Counterfactual;
  // sonnet45 costs 3 / 15, so a million tokens each way gives 3 + 15 = 18. The same tokens on
  // haiku45 come to 6, which leaves a difference of 12.
  EXPECT_EQ(cf.AllOnLeadEst, 18);
  EXPECT_EQ(cf.ActualEst, 6);
  EXPECT_EQ(cf.Diff, 12);
  EXPECT_EQ(cf.Covered, 1);
  // Covered and uncovered make four of the five entries, as the lead line is in neither.
  EXPECT_EQ(cf.Uncovered, 3);
  // The size is in UTF-8 bytes, not characters, so any edit that changes the note's length must
  // update it.
  EXPECT_EQ(kCounterfactualNote.size(), 149u);
  EXPECT_EQ(json::Write(cf),
            R"({"estimated":true,"currency":"USD","allOnLeadEst":18,"actualEst":6,"diff":12,"covered":1,)"
            R"("uncovered":3,"leadModel":"sonnet45","note":")" +
                std::string(kCounterfactualNote) + R"("})");

  // A lead model priced in CNY covers only the CNY line.
  auto cny = Rollup(cat_, "t1", entries, "um-cny").Counterfactual;
  ASSERT_TRUE(cny.has_value());
  EXPECT_EQ(cny->Currency, "CNY");
  EXPECT_EQ(cny->Covered, 1);
  // Now s1 is the line in another currency; s2 still has no tokens and s3 no price.
  EXPECT_EQ(cny->Uncovered, 3);

  // No price for the lead model: no counterfactual.
  EXPECT_FALSE(Rollup(cat_, "t1", entries, "gpt6astra").Counterfactual.has_value());
  EXPECT_FALSE(Rollup(cat_, "t1", entries, "no-such-model").Counterfactual.has_value());
}

}  // namespace
}  // namespace zek::ledger
