/*
 * Checks the catalog against the real built-in document: its contents, the merging with user
 * models, and the choice of models and default binding for an account. The fixture gives each test
 * a fresh Catalog, so user models set in one test don't reach the next. The parsed document itself
 * is shared by the whole process.
 */
#include "provider/catalog.h"

#include <gtest/gtest.h>

namespace zek::provider {
namespace {

std::vector<std::string> Ids(const std::vector<Model>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.ID);
  return out;
}

Account Acc(std::string id, std::string vendor, std::string channel) {
  Account a;
  a.ID = std::move(id);
  a.Vendor = std::move(vendor);
  a.Channel = std::move(channel);
  return a;
}

// Vendor stays empty, which is enough here because ModelsFor matches user models by account id
// alone.
Model User(std::string id, std::string account, int64_t order, json::List<std::string> speeds = {"std"}) {
  Model m;
  m.ID = std::move(id);
  m.AccountID = std::move(account);
  m.Order = order;
  m.Speeds = std::move(speeds);
  return m;
}

class CatalogTest : public ::testing::Test {
 protected:
  Catalog cat_;
};

TEST_F(CatalogTest, BuiltInDocument) {
  auto all = cat_.Models();
  ASSERT_TRUE(all) << all.error().Text();
  // Compares the whole ordered list, so adding, removing or moving a built-in model means changing
  // this list, and a new count also changes the total in ModelsListsUserModelsAsCustom.
  EXPECT_EQ(Ids(*all),
            (std::vector<std::string>{"fable51", "opus5", "sonnet5", "sonnet45", "haiku45", "gpt6astra", "gpt56sol",
                                      "gpt56terra", "gpt56luna", "gem3pro", "gem3flash", "grok4", "dsv32", "dsr1"}));
  auto vendors_or = Vendors();
  ASSERT_TRUE(vendors_or) << vendors_or.error().Text();
  const auto& vendors = *vendors_or;
  ASSERT_EQ(vendors.size(), 5u);
  // Vendor entries are checked by position, first and last, so their order matters here too.
  EXPECT_EQ(vendors[0], (VendorInfo{"anthropic", "Anthropic", "#d97757", "Claude Code"}));
  EXPECT_EQ(vendors[4].CLI, "REST API");
  EXPECT_FALSE(CatalogIsSample());
  auto m = cat_.FindModel("gem3flash");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "Gemini 2.5 Flash");
  EXPECT_EQ(m->PriceNote, "$0.2 / $0.8");
  EXPECT_EQ(m->ContextK, 1000);
  EXPECT_EQ(std::vector<std::string>(m->Tags.begin(), m->Tags.end()),
            (std::vector<std::string>{"cheap", "fast", "long"}));
  EXPECT_FALSE(m->Custom);
  EXPECT_TRUE(m->AccountID.empty());
}

TEST_F(CatalogTest, FindModel) {
  auto m = cat_.FindModel("opus5");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PriceNote, "$5 / $25");
  // Ids are matched case-sensitively.
  EXPECT_FALSE(cat_.FindModel("OPUS5"));
  // A user model shadows a catalog model with the same id.
  Model shadow = User("opus5", "a1", 0);
  shadow.PriceNote = "$1 / $1";
  cat_.SetUserModels({shadow});
  EXPECT_EQ(cat_.FindModel("opus5")->PriceNote, "$1 / $1");
  // BuiltInCatalog is a separate instance, so the shadowing model set on cat_ doesn't show there.
  EXPECT_EQ(BuiltInCatalog().FindModel("opus5")->PriceNote, "$5 / $25");
}

// Two cores in one process each keep their own user models.
TEST_F(CatalogTest, CatalogsKeepTheirOwnUserModels) {
  Catalog other;
  cat_.SetUserModels({User("um-mine", "a1", 0)});
  other.SetUserModels({User("um-other", "a2", 0)});
  EXPECT_TRUE(cat_.FindModel("um-mine"));
  EXPECT_FALSE(cat_.FindModel("um-other"));
  EXPECT_EQ(Ids(other.UserModels()), (std::vector<std::string>{"um-other"}));
  // The user model of a2 lives in the other catalog, so cat_ finds none for this account and falls
  // back to the four built-in models of its vendor.
  EXPECT_EQ(Ids(cat_.ModelsFor(Acc("a2", "openai", "api"))),
            (std::vector<std::string>{"gpt6astra", "gpt56sol", "gpt56terra", "gpt56luna"}));
  EXPECT_EQ(Ids(other.ModelsFor(Acc("a2", "openai", "api"))), (std::vector<std::string>{"um-other"}));
  EXPECT_TRUE(BuiltInCatalog().UserModels().empty());
}

TEST_F(CatalogTest, ModelsListsUserModelsAsCustom) {
  Model u = User("um-1", "a1", 0);
  // Starts as false to show that SetUserModels sets the mark itself.
  u.Custom = false;
  cat_.SetUserModels({u});
  auto all = cat_.Models();
  ASSERT_TRUE(all);
  // The 14 built-in models plus the one user model, which comes last.
  ASSERT_EQ(all->size(), 15u);
  EXPECT_EQ(all->back().ID, "um-1");
  EXPECT_TRUE(all->back().Custom);
  EXPECT_TRUE(cat_.UserModels().front().Custom);
}

TEST_F(CatalogTest, ModelsFor) {
  // B and C share an Order to exercise the tie, and S belongs to the subscription account to show
  // that such accounts ignore user models.
  cat_.SetUserModels({User("A", "api1", 2), User("B", "api1", 1), User("C", "api1", 1), User("S", "sub1", 0)});

  Account sub = Acc("sub1", "anthropic", "sub");
  sub.DisabledModels = {"sonnet45"};
  EXPECT_EQ(Ids(cat_.ModelsFor(sub)), (std::vector<std::string>{"fable51", "opus5", "sonnet5", "haiku45"}));

  Account api = Acc("api1", "openai", "api");
  api.DisabledModels = {"A"};  // not applied to user models
  // B and C tie at 1 and keep the order they were set in; A follows with 2, although the account
  // disables it.
  EXPECT_EQ(Ids(cat_.ModelsFor(api)), (std::vector<std::string>{"B", "C", "A"}));

  // This account owns no user models, so it gets the catalog's, and there the disabled list does
  // apply.
  Account ds = Acc("ds", "deepseek", "api");
  EXPECT_EQ(Ids(cat_.ModelsFor(ds)), (std::vector<std::string>{"dsv32", "dsr1"}));
  ds.DisabledModels = {"dsr1"};
  EXPECT_EQ(Ids(cat_.ModelsFor(ds)), (std::vector<std::string>{"dsv32"}));
}

TEST_F(CatalogTest, DefaultBinding) {
  struct Case {
    const char* name;
    Account account;
    Binding want;
  };
  // dsr1 offers neither the requested "fast" nor "std", so the expected speed is the first one it
  // lists.
  Account ds = Acc("ds", "deepseek", "api");
  ds.DefaultModel = "dsr1";
  ds.DefaultSpeed = "fast";
  Account haiku = Acc("h", "anthropic", "sub");
  haiku.DefaultModel = "haiku45";
  haiku.DefaultSpeed = "deep";
  // The default model belongs to another vendor, so it isn't in this account's list and the first
  // google model is used.
  Account missing = Acc("m", "google", "sub");
  missing.DefaultModel = "opus5";
  // grok4 is the vendor's one catalog model; disabling it empties the list and gives the zero
  // binding.
  Account none = Acc("n", "xai", "sub");
  none.DisabledModels = {"grok4"};
  Account user_nostd = Acc("u1", "openai", "api");
  Account user_nospeed = Acc("u2", "openai", "api");
  // The empty list is passed explicitly because the helper would otherwise fill in "std".
  cat_.SetUserModels({User("um-fd", "u1", 0, {"fast", "deep"}), User("um-none", "u2", 0, json::List<std::string>())});

  Case cases[] = {
      {"first speed when neither default nor std", ds, {"deepseek", "dsr1", "deep", "ds"}},
      {"std when default speed not offered", haiku, {"anthropic", "haiku45", "std", "h"}},
      {"unknown default model takes the first", missing, {"google", "gem3pro", "std", "m"}},
      {"no models gives zero", none, {}},
      {"user model without std", user_nostd, {"openai", "um-fd", "fast", "u1"}},
      {"model without speeds", user_nospeed, {"openai", "um-none", "std", "u2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cat_.DefaultBinding(c.account), c.want) << c.name;
}

}  // namespace
}  // namespace zek::provider
