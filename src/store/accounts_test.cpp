/*
 * Exercises the account and model functions against a real database in a temporary folder, opened
 * afresh for each test. Rows are mostly written through the public functions and read back the
 * same way. Raw SQL is used where the reading code would hide the stored form, or to plant values
 * that UpsertAccount and UpsertModel would not write.
 */
#include <gtest/gtest.h>

#include "store/accounts.h"
#include "store/internal.h"
#include "store/store.h"
#include "store/testutil.h"

namespace zek::store {
namespace {

using testing::MustOpen;
using testing::RawText;
using testing::TempDir;

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MustOpen(dir_ / "zek.db");
    ASSERT_TRUE(store_);
  }
  // On failure this records a test failure but does not stop the test, and returns the input with
  // its empty ID. Tests that rely on the id therefore assert that it is not empty.
  provider::Account Make(std::string name, std::string vendor = "openai", std::string channel = "api",
                         bool pending = false) {
    provider::Account a;
    a.Name = std::move(name);
    a.Vendor = std::move(vendor);
    a.Channel = std::move(channel);
    a.Pending = pending;
    auto r = UpsertAccount(*store_, ctx_, a);
    if (!r) ADD_FAILURE() << r.error().Text();
    return r ? *r : a;
  }
  // Joins each name with its position, so a whole order compares as one text such as "b0 a1 c2
  // d3". Models keep their name in the alias column, hence the switch.
  std::string Orders(std::string_view table) {
    return RawText(DB(*store_), fmt::format("SELECT group_concat(name || sort_order, ' ') FROM (SELECT {} AS name, "
                                            "sort_order FROM {} ORDER BY sort_order)",
                                            table == "accounts" ? "name" : "alias", table));
  }
  // Members are destroyed in reverse order, so the store goes before the folder that holds its
  // database.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  Ctx ctx_;
};

TEST_F(AccountsTest, UpsertFillsDefaultsAndKeepsTheKey) {
  provider::Account a = Make("Main");
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.Health, "unknown");
  EXPECT_EQ(a.Meter.Kind, "unknown");
  EXPECT_EQ(a.Auth.State, "unknown");
  // Empty and null differ here: an empty list serialises as "[]", a null one as "null".
  EXPECT_TRUE(a.DisabledModels.empty() && !a.DisabledModels.IsNull());
  auto read = GetAccount(*store_, ctx_, a.ID);
  ASSERT_TRUE(read);
  // Comparing whole records shows that the value returned by the upsert, defaults included, is
  // what a later read gives.
  EXPECT_EQ(*read, a);
  EXPECT_EQ(*AccountSecret(*store_, ctx_, a.ID), "");

  ASSERT_TRUE(SetAccountSecret(*store_, ctx_, a.ID, "dpapi:AAAA", "…1234"));
  ASSERT_TRUE(SetAccountModels(*store_, ctx_, a.ID, "gpt-x", "fast", {"m1", "m2"}));
  EXPECT_EQ(GetAccount(*store_, ctx_, a.ID)->DisabledModels, (json::List<std::string>{"m1", "m2"}));

  // A full write of the record: the default model is cleared, the list is
  // "[]", the key and its hint stay.
  provider::Account again = a;
  // The copy was taken before the key and models were set. Its empty DefaultModel therefore
  // overwrites gpt-x, while its empty SecretHint has no effect because the upsert does not write
  // that column.
  again.Name = "Renamed";
  again.DisabledModels = {};
  again.Meter.Percent = 40;
  auto up = UpsertAccount(*store_, ctx_, again);
  ASSERT_TRUE(up);
  auto after = GetAccount(*store_, ctx_, a.ID);
  EXPECT_EQ(after->Name, "Renamed");
  EXPECT_EQ(after->DefaultModel, "");
  EXPECT_EQ(after->Meter.Percent, 40);
  EXPECT_EQ(after->SecretHint, "…1234");
  EXPECT_EQ(*AccountSecret(*store_, ctx_, a.ID), "dpapi:AAAA");
  // Read raw because ScanAccount turns a stored null into "[]" as well, so GetAccount could not
  // show which was written.
  EXPECT_EQ(RawText(DB(*store_), "SELECT disabled_models FROM accounts"), "[]");
  EXPECT_EQ(json::Write(after->DisabledModels), "[]");
}

TEST_F(AccountsTest, UpsertRefusals) {
  provider::Account a;
  a.Vendor = "deepseek";
  a.Channel = "sub";
  auto r = UpsertAccount(*store_, ctx_, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "store: vendor deepseek has no subscription channel");
  // The same record passes once the channel is api, so the refusal above came from the pairing of
  // vendor and channel alone.
  a.Channel = "api";
  EXPECT_TRUE(UpsertAccount(*store_, ctx_, a));
  // Vendor and channel names are matched by exact case.
  a.Vendor = "Deepseek";
  EXPECT_TRUE(Is(UpsertAccount(*store_, ctx_, a).error(), provider::ErrUnknownVendor));
  a.Vendor = "openai";
  a.Channel = "API";
  EXPECT_TRUE(Is(UpsertAccount(*store_, ctx_, a).error(), provider::ErrUnknownChannel));
  // Only the accepted record left a row; the refused ones wrote nothing.
  EXPECT_EQ(ListAccounts(*store_, ctx_)->size(), 1u);
}

TEST_F(AccountsTest, ReadingOddRows) {
  // Written with raw SQL because UpsertAccount would replace the empty state and the null list
  // with defaults. The 2 in each flag column checks that only 1 reads as true.
  ASSERT_TRUE(DB(*store_).Exec(ctx_,
                               "INSERT INTO accounts (id, name, vendor, channel, created_at, updated_at, sample, "
                               "auth_verified, pending, disabled_models, meter, auth_state) "
                               "VALUES ('old', 'Old', 'xai', 'sub', 'c', 'u', 2, 2, 2, 'null', '{}', '')"));
  auto a = GetAccount(*store_, ctx_, "old");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Meter.Kind, "unknown");
  EXPECT_EQ(a->Auth.State, "unknown");
  EXPECT_FALSE(a->Sample);
  EXPECT_FALSE(a->Auth.Verified);
  EXPECT_FALSE(a->Pending);
  EXPECT_EQ(json::Write(a->DisabledModels), "[]");
  // Neither text parses as JSON, yet the account must still load, with the same defaults as
  // before.
  ASSERT_TRUE(DB(*store_).Exec(ctx_, "UPDATE accounts SET disabled_models = 'no json', meter = '['"));
  a = GetAccount(*store_, ctx_, "old");
  EXPECT_EQ(json::Write(a->DisabledModels), "[]");
  EXPECT_EQ(a->Meter.Kind, "unknown");
  // A value that cannot be read into its field fails the read.
  ASSERT_TRUE(DB(*store_).Exec(ctx_, "UPDATE accounts SET sort_order = 'first'"));
  // A single unreadable row fails the whole list, not just the read of that account.
  EXPECT_FALSE(GetAccount(*store_, ctx_, "old"));
  EXPECT_FALSE(ListAccounts(*store_, ctx_));
}

TEST_F(AccountsTest, EmptyListsAreNull) {
  for (auto r : {ListAccounts(*store_, ctx_), PendingAccounts(*store_, ctx_)}) {
    ASSERT_TRUE(r);
    // Without rows the lists stay null, which callers see as "null" in JSON rather than "[]".
    EXPECT_EQ(json::Write(*r), "null");
  }
  auto models = ListModels(*store_, ctx_);
  ASSERT_TRUE(models);
  EXPECT_EQ(json::Write(*models), "null");
}

TEST_F(AccountsTest, SignInStateAndPending) {
  // A subscription account the sign-in wizard left pending.
  const std::string id = Make("wizard", "anthropic", "sub", true).ID;
  ASSERT_FALSE(id.empty());
  // A second account that is not pending, so the count of one below proves that PendingAccounts
  // filters.
  Make("Other");
  auto pending = PendingAccounts(*store_, ctx_);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, id);

  // The empty state is the point here: it must come back as unknown while the other three fields
  // are kept as given.
  ASSERT_TRUE(SetAccountAuth(*store_, ctx_, id, provider::Auth{"", "checked", "2026-01-01", true}));
  auto read = GetAccount(*store_, ctx_, id);
  EXPECT_EQ(read->Auth, (provider::Auth{"unknown", "checked", "2026-01-01", true}));
  ASSERT_TRUE(FinishAccountLogin(*store_, ctx_, id, "Claude", "", "me@example.com"));
  read = GetAccount(*store_, ctx_, id);
  EXPECT_EQ(read->Name, "Claude");
  EXPECT_EQ(read->Plan, "");
  EXPECT_EQ(read->Identity, "me@example.com");
  EXPECT_FALSE(read->Pending);
  EXPECT_EQ(json::Write(*PendingAccounts(*store_, ctx_)), "null");

  // These writes find their row by id alone, so an unknown id must give kNotFound instead of
  // succeeding without effect.
  for (auto st : {SetAccountAuth(*store_, ctx_, "nope", {}), FinishAccountLogin(*store_, ctx_, "nope", "", "", ""),
                  SetAccountSecret(*store_, ctx_, "nope", "", ""), SetAccountModels(*store_, ctx_, "nope", "", "", {}),
                  DeleteAccount(*store_, ctx_, "nope")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kNotFound));
  }
  EXPECT_TRUE(Is(AccountSecret(*store_, ctx_, "nope").error(), kNotFound));
  EXPECT_TRUE(Is(GetAccount(*store_, ctx_, "nope").error(), kNotFound));
}

// The details write touches name, plan and order only, and only of the
// account with that id, vendor and channel.
TEST_F(AccountsTest, UpdateDetailsLeavesTheRestAlone) {
  const std::string id = Make("wizard", "anthropic", "sub", true).ID;
  ASSERT_FALSE(id.empty());
  // Finishing the login clears the pending flag that Make set, so the later check shows that a
  // details write does not bring it back.
  ASSERT_TRUE(FinishAccountLogin(*store_, ctx_, id, "wizard", "max", "ada@example.com"));
  ASSERT_TRUE(SetAccountModels(*store_, ctx_, id, "m", "fast", {"x"}));
  ASSERT_TRUE(SetAccountAuth(*store_, ctx_, id, provider::Auth{"logged_in", "ok", "2026-01-01T00:00:00Z", false}));
  auto before = GetAccount(*store_, ctx_, id);
  ASSERT_TRUE(before);
  ASSERT_TRUE(UpdateAccountDetails(*store_, ctx_, id, "anthropic", "sub", "Renamed", "pro", 7));
  // The expected record is the earlier read with three fields changed, so a change to any other
  // field of the record fails the comparison.
  provider::Account want = *before;
  want.Name = "Renamed";
  want.Plan = "pro";
  want.Order = 7;
  EXPECT_EQ(*GetAccount(*store_, ctx_, id), want);
  EXPECT_FALSE(want.Pending);
  // Wrong vendor, wrong channel and unknown id in turn: one mismatch is enough to find no row.
  for (auto st : {UpdateAccountDetails(*store_, ctx_, id, "openai", "sub", "X", "", 0),
                  UpdateAccountDetails(*store_, ctx_, id, "anthropic", "api", "X", "", 0),
                  UpdateAccountDetails(*store_, ctx_, "nope", "anthropic", "sub", "X", "", 0)}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kNotFound));
  }
  EXPECT_EQ(GetAccount(*store_, ctx_, id)->Name, "Renamed");
}

TEST_F(AccountsTest, Reorder) {
  std::vector<std::string> ids;
  for (const char* n : {"a", "b", "c", "d"}) {
    // Make stores every account at position 0; the second upsert, with the id now known, moves
    // them to 0 to 3.
    provider::Account x = Make(n);
    x.Order = static_cast<int64_t>(ids.size());
    ASSERT_TRUE(UpsertAccount(*store_, ctx_, x));
    ids.push_back(x.ID);
  }
  std::string updated = RawText(DB(*store_), "SELECT group_concat(updated_at) FROM accounts ORDER BY id");
  // With an empty list all four rows count as unlisted and are renumbered from 0 to the places
  // they already had, with their update times untouched.
  ASSERT_TRUE(ReorderAccounts(*store_, ctx_, {}));
  EXPECT_EQ(Orders("accounts"), "a0 b1 c2 d3");
  EXPECT_EQ(RawText(DB(*store_), "SELECT group_concat(updated_at) FROM accounts ORDER BY id"), updated);

  // b and a take 0 and 1, and the unlisted c and d follow from 2.
  ASSERT_TRUE(ReorderAccounts(*store_, ctx_, {ids[1], ids[0]}));
  EXPECT_EQ(Orders("accounts"), "b0 a1 c2 d3");
  // x matches no row but still takes position 0, so c gets 1 and the unlisted b, a and d follow as
  // 2, 3 and 4.
  ASSERT_TRUE(ReorderAccounts(*store_, ctx_, {"x", ids[2]}));
  EXPECT_EQ(Orders("accounts"), "c1 b2 a3 d4");
  auto listed = ListAccounts(*store_, ctx_);
  EXPECT_EQ((*listed)[0].Name, "c");
}

TEST_F(AccountsTest, UserModels) {
  provider::Account acc = Make("Keys", "google");
  provider::Model m;
  m.AccountID = acc.ID;
  m.Vendor = "openai";  // the account's vendor wins
  m.Name = "   ";
  m.ModelID = "  gemini-x  ";
  m.Speeds = {"fast", "deep"};
  m.ContextK = 128;
  // Tags have no column in the models table, so the list read back below has them null.
  m.Tags = {"t"};
  auto up = UpsertModel(*store_, ctx_, m);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->ID.substr(0, 3), "um-");
  EXPECT_EQ(up->Vendor, "google");
  EXPECT_EQ(up->Name, "gemini-x");
  EXPECT_EQ(up->ModelID, "gemini-x");
  EXPECT_TRUE(up->Custom);
  auto list = ListModels(*store_, ctx_);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Speeds, (json::List<std::string>{"fast", "deep"}));
  EXPECT_TRUE((*list)[0].Tags.IsNull());
  EXPECT_EQ((*list)[0].ContextK, 128);

  // UpsertModel would fill in a speed itself, so the empty list is planted directly to reach the
  // fallback in ScanModel.
  ASSERT_TRUE(DB(*store_).Exec(ctx_, "UPDATE models SET speeds = '[]'"));
  EXPECT_EQ((*ListModels(*store_, ctx_))[0].Speeds, (json::List<std::string>{"std"}));

  provider::Model blank = m;
  blank.ModelID = " \t";
  EXPECT_TRUE(Is(UpsertModel(*store_, ctx_, blank).error(), kModelIDRequired));
  provider::Model bad_speed = m;
  // The bad speed comes second, so the check must go past the first entry.
  bad_speed.Speeds = {"fast", "turbo"};
  auto bs = UpsertModel(*store_, ctx_, bad_speed);
  ASSERT_FALSE(bs);
  EXPECT_EQ(bs.error().Text(), "provider: unknown speed: \"turbo\"");
  // The message gains context on the way up, but the cause must still be recognised as kNotFound.
  provider::Model orphan = m;
  orphan.AccountID = "nope";
  auto o = UpsertModel(*store_, ctx_, orphan);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Text(), "store: model account: store: not found");
  EXPECT_TRUE(Is(o.error(), kNotFound));
  EXPECT_EQ(ListModels(*store_, ctx_)->size(), 1u);

  // Update in place, reorder, delete.
  provider::Model again = *up;
  again.PriceNote = "cheap";
  again.Speeds = {};
  ASSERT_TRUE(UpsertModel(*store_, ctx_, again));
  EXPECT_EQ((*ListModels(*store_, ctx_))[0].PriceNote, "cheap");
  // Read raw, since ListModels would show the standard speed even if an empty list had been
  // stored.
  EXPECT_EQ(RawText(DB(*store_), "SELECT speeds FROM models"), "[\"std\"]");
  provider::Model second = m;
  second.ModelID = "gemini-y";
  second.Name = "Y";
  // The copied model has no ID, so this adds a second row instead of updating the first.
  auto y = UpsertModel(*store_, ctx_, second);
  // Only Y is listed and takes 0, which pushes the unlisted gemini-x to 1.
  ASSERT_TRUE(ReorderModels(*store_, ctx_, {y->ID}));
  EXPECT_EQ(Orders("models"), "Y0 gemini-x1");
  ASSERT_TRUE(DeleteModel(*store_, ctx_, y->ID));
  EXPECT_TRUE(Is(DeleteModel(*store_, ctx_, y->ID).error(), kNotFound));

  // Deleting the account takes its models along.
  ASSERT_TRUE(UpsertModel(*store_, ctx_, second));
  // gemini-x and the re-added Y both belong to this account, so the null list below means both
  // rows went with it.
  ASSERT_TRUE(DeleteAccount(*store_, ctx_, acc.ID));
  EXPECT_EQ(json::Write(*ListModels(*store_, ctx_)), "null");
}

}  // namespace
}  // namespace zek::store
