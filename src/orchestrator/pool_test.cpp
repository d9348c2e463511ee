/*
 * Checks how the pool is built, how speeds are picked, how each route ranks candidates and how
 * accounts are rotated. Small builders make accounts, models and candidates with just the fields
 * that matter here, and Names flattens candidates into "vendor/model@account" strings so that
 * content and order are compared in one step. The speed tests read the built-in catalog, so they
 * depend on the speeds it lists for the models they name.
 */
#include "orchestrator/pool.h"

#include <gtest/gtest.h>

namespace zek::orchestrator {
namespace {

// The default health "unknown" still counts as usable, because Candidates skips "down" and nothing
// else.
provider::Account Acct(std::string id, std::string vendor, std::string health = "unknown") {
  provider::Account a;
  a.ID = std::move(id);
  a.Vendor = std::move(vendor);
  a.Channel = "sub";
  a.Health = std::move(health);
  return a;
}

// With the default empty account the model is shared by its vendor; a given account makes it that
// account's own.
provider::Model Mdl(std::string id, std::string vendor, std::string price, std::vector<std::string> tags,
                    std::string account = "", int64_t order = 0) {
  provider::Model m;
  m.ID = std::move(id);
  m.Vendor = std::move(vendor);
  m.PriceNote = std::move(price);
  m.Tags = json::List<std::string>(tags);
  m.AccountID = std::move(account);
  m.Order = order;
  return m;
}

// The price is split into two equal halves, so the ranking sum equals the number passed in: 30
// becomes 15 + 15. A price of 0 means no price at all, not a free model.
Candidate Cand(std::string vendor, std::string model, std::string account, double price,
               std::set<std::string> tags = {}) {
  Candidate c;
  c.Binding = {vendor, model, "", account};
  c.HasPrice = price > 0;
  c.Price = {price / 2, price / 2, price > 0 ? "USD" : ""};
  c.Tags = std::move(tags);
  return c;
}

// Speed, price and tags are left out of the string, so tests that care about them check them
// separately.
std::vector<std::string> Names(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Binding.Vendor + "/" + c.Binding.Model + "@" + c.Binding.AccountID);
  return out;
}

TEST(Pool, CandidatesAndModelsForAccount) {
  // The own models are listed as b (order 2) before a (order 1), so the expected a, b shows the
  // sort at work. Account a1 has no own models and gets the two shared ones; a2 has its own and
  // gets neither m1 nor m2.
  std::vector<provider::Model> models = {Mdl("m1", "anthropic", "$1 / $5", {"cheap"}),
                                         Mdl("m2", "anthropic", "", {"top"}),
                                         Mdl("own-b", "anthropic", "", {}, "a2", 2),
                                         Mdl("own-a", "anthropic", "", {}, "a2", 1), Mdl("o1", "openai", "¥2/8", {})};
  auto pool = Candidates(
      {Acct("a1", "anthropic"), Acct("down", "openai", "down"), Acct("a2", "anthropic"), Acct("o", "openai")}, models);
  EXPECT_EQ(Names(pool), (std::vector<std::string>{"anthropic/m1@a1", "anthropic/m2@a1", "anthropic/own-a@a2",
                                                   "anthropic/own-b@a2", "openai/o1@o"}));
  EXPECT_TRUE(pool[0].HasPrice);
  EXPECT_EQ(pool[0].Price, (ledger::Price{1, 5, "USD"}));
  EXPECT_FALSE(pool[1].HasPrice);
  EXPECT_EQ(pool[4].Price.Currency, "CNY");
  EXPECT_EQ(pool[0].Tags, std::set<std::string>{"cheap"});
  EXPECT_EQ(pool[0].Binding.Speed, "");
  // openai counts although one of its accounts is down, since account "o" still supplies a
  // candidate.
  EXPECT_EQ(DistinctVendors(pool), 2);
}

TEST(Pool, PickSpeed) {
  // Catalog models: opus5 offers std and deep, dsr1 only deep.
  EXPECT_EQ(PickSpeed(provider::BuiltInCatalog(), "opus5", {"std", "deep", "fast"}), "std");
  EXPECT_EQ(PickSpeed(provider::BuiltInCatalog(), "opus5", {"fast", "std"}), "std");
  // Neither preference is offered, so the model's first speed is used.
  EXPECT_EQ(PickSpeed(provider::BuiltInCatalog(), "dsr1", {"fast", "std"}), "deep");
  EXPECT_EQ(PickSpeed(provider::BuiltInCatalog(), "no-such-model", {"fast"}), "std");
}

// A case with a non-empty error expects Select to fail with exactly that text, and its want list
// is not looked at; the others compare the names in order.
TEST(Pool, SelectByRoute) {
  struct Case {
    std::string name;
    std::string route;
    std::vector<Candidate> pool;
    int64_t vendors;
    std::vector<std::string> want;
    std::string error;
  };
  std::vector<Case> cases = {
      {"empty pool", "acc", {}, 2, {}, "协作池为空：没有可用账号或目录里没有对应模型"},
      {"unknown route", "slow", {Cand("openai", "x", "o", 1)}, 2, {}, "unknown route \"slow\""},
      {"fast: tagged balance beats cheaper untagged",
       "fast",
       {Cand("openai", "cheap", "o", 1), Cand("anthropic", "bal", "a", 30, {"balance"})},
       1,
       {"anthropic/bal@a"}},
      {"fast: cheaper of two fast",
       "fast",
       {Cand("openai", "f1", "o", 5, {"fast"}), Cand("google", "f2", "g", 2, {"fast"})},
       1,
       {"google/f2@g"}},
      {"fast: equal price keeps pool order",
       "fast",
       {Cand("openai", "f1", "o", 2, {"fast"}), Cand("google", "f2", "g", 2, {"fast"})},
       1,
       {"openai/f1@o"}},
      {"eco: priced untagged beats unpriced cheap",
       "eco",
       {Cand("openai", "free", "o", 0, {"cheap"}), Cand("google", "priced", "g", 9)},
       1,
       {"google/priced@g"}},
      {"acc: first two vendors of the sorted order",
       "acc",
       {Cand("openai", "o", "o", 1), Cand("google", "g", "g", 5, {"top"}), Cand("xai", "x", "x", 9, {"balance"}),
        Cand("google", "g2", "g", 50)},
       2,
       {"xai/x@x", "google/g@g"}},
      {"acc: three wanted",
       "acc",
       {Cand("openai", "o", "o", 1), Cand("google", "g", "g", 5, {"top"}), Cand("xai", "x", "x", 9, {"balance"})},
       3,
       {"xai/x@x", "google/g@g", "openai/o@o"}},
      {"acc: one vendor only",
       "acc",
       {Cand("openai", "o1", "o", 1), Cand("openai", "o2", "p", 1)},
       2,
       {},
       "准路线需要 ≥2 个不同供应商，协作池只有 1 个"},
      {"acc: below two counts as two",
       "acc",
       {Cand("openai", "o", "o", 1), Cand("google", "g", "g", 0), Cand("xai", "x", "x", 1)},
       1,
       {"google/g@g", "openai/o@o"}},
  };
  for (const auto& c : cases) {
    auto got = Select(provider::BuiltInCatalog(), c.route, c.pool, c.vendors);
    if (!c.error.empty()) {
      // ASSERT leaves the test at once, so error() below is not called on a result that succeeded.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(Names(*got), c.want) << c.name;
    for (const auto& g : *got) EXPECT_EQ(g.Binding.Speed, "std") << c.name;  // unknown models
  }
}

// The matching accounts appear in the pool as c, a, b, yet the turns go a, b, c by account id.
// Positions 3 and 4 wrap around to a and b, as 3 % 3 = 0 and 4 % 3 = 1.
TEST(Pool, SpreadAccounts) {
  std::vector<Candidate> pool = {Cand("google", "gem", "c", 1), Cand("google", "gem", "a", 1),
                                 Cand("openai", "o", "z", 1), Cand("google", "gem", "b", 1)};
  Candidate chosen = pool[0];
  // The speed is set on the copy alone and stays empty in the pool, so finding "fast" in every
  // result shows it was carried over from the chosen candidate.
  chosen.Binding.Speed = "fast";
  std::vector<std::string> accounts;
  for (size_t i = 0; i < 5; ++i) {
    auto c = SpreadAccounts(pool, i, chosen);
    EXPECT_EQ(c.Binding.Speed, "fast");
    accounts.push_back(c.Binding.AccountID);
  }
  EXPECT_EQ(accounts, (std::vector<std::string>{"a", "b", "c", "a", "b"}));
  // A model offered by one account only stays as chosen.
  EXPECT_EQ(SpreadAccounts(pool, 3, pool[2]).Binding.AccountID, "z");
}

}  // namespace
}  // namespace zek::orchestrator
