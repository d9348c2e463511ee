/*
 * Calls the account and model services by method name with JSON arguments and compares the reply
 * text with exact expectations. Each case then looks behind the reply, at the stored account, the
 * audit rows, the emitted events or the catalogue, so a refused call must also leave no trace
 * there. Accounts are mostly made through the service itself; the store is written directly for
 * states such as a pending sign-in. Key checks run against local fakes whose addresses are set
 * before Start. Tests that change engine or configuration call Reopen before the next Start and
 * rely on the stored data surviving it.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <regex>
#include <thread>

#include "app/accounts.h"
#include "app/testutil_test.h"
#include "engine/apikey.h"
#include "engine/clitable.h"
#include "engine/probe.h"
#include "provider/catalog.h"
#include "store/accounts.h"

namespace zek::app {
namespace {

using testutil::ModelFake;

// The helpers return values, so they can't use the ASSERT macros, which need a void function. A
// bad reply is recorded as a failure and an empty id or a default account comes back, so the test
// runs on and later checks may fail as a consequence.
class AccountsTest : public testutil::CoreTest {
 protected:
  // A new account through the service; its id.
  std::string Add(std::string_view vendor, std::string_view channel, std::string_view name = "K") {
    // The doubled braces are fmt's escape for literal ones. The name goes into the JSON unescaped,
    // so callers must pass names without quotes or backslashes.
    std::string out = Call("AccountService.Save",
                           fmt::format(R"([{{"name":"{}","vendor":"{}","channel":"{}"}}])", name, vendor, channel));
    auto a = json::Decode<provider::Account>(out);
    EXPECT_TRUE(a) << out;
    return a ? a->ID : "";
  }
  provider::Account Get(const std::string& id) {
    auto a = store::GetAccount(core_->Store(), Ctx(), id);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : provider::Account{};
  }
  // A call whose result is an account.
  provider::Account CallAccount(std::string_view method, std::string_view args) {
    // Refusals come back as text starting with "error: ", which doesn't decode as an account. A
    // refused call therefore fails here with its message printed; tests that expect a refusal use
    // Call directly.
    std::string out = Call(method, args);
    auto a = json::Decode<provider::Account>(out);
    EXPECT_TRUE(a) << out;
    return a ? *a : provider::Account{};
  }
  // Builds the argument array for methods that take strings. A method whose single argument is
  // itself a list, such as Reorder, needs the result wrapped in another pair of brackets.
  static std::string Args(std::vector<std::string> args) { return json::Write(args); }
};

TEST_F(AccountsTest, SaveChecksAndCreates) {
  // The padding checks that the name is trimmed before it is stored.
  const std::string id = Add("anthropic", "api", "  K  ");
  provider::Account a = Get(id);
  EXPECT_EQ(a.Name, "K");
  EXPECT_EQ(a.Health, "ok");
  EXPECT_EQ(a.Auth.State, "logged_out");
  EXPECT_EQ(a.Auth.Detail, "no key yet");
  // A fresh subscription account starts as unknown, unlike the API account above, which is known
  // to be logged out because it has no key.
  EXPECT_EQ(Get(Add("anthropic", "sub")).Auth.State, "unknown");
  EXPECT_EQ(Audit("account.save").front(), id + "|anthropic/api");
  EXPECT_EQ(Emitted("accounts:changed").front(), "\"" + id + "\"");

  struct Case {
    const char* input;
    std::string want;
  };
  // Refusal cases, run against the one existing account. The last two change only the vendor or
  // only the channel, so each half of the rule is tested alone.
  const Case cases[] = {
      {R"({"name":" ","vendor":"openai","channel":"api"})", "ZEK_INVALID_ARGUMENT: account name is required"},
      {R"({"name":"K","vendor":"deepseek","channel":"sub"})",
       "ZEK_INVALID_ARGUMENT: vendor deepseek has no subscription channel"},
      {R"({"name":"K","vendor":"Anthropic","channel":"api"})",
       R"(ZEK_INVALID_ARGUMENT: provider: unknown vendor: "Anthropic")"},
      {R"({"name":"K","vendor":"openai","channel":"cli"})",
       R"(ZEK_INVALID_ARGUMENT: provider: unknown channel: "cli")"},
      {R"({"id":"nope","name":"K","vendor":"openai","channel":"api"})", "ZEK_NOT_FOUND: store: not found"},
      {R"({"id":"ID","name":"K2","vendor":"openai","channel":"api"})",
       "ZEK_INVALID_ARGUMENT: vendor / channel of an existing account cannot change; delete and add again"},
      {R"({"id":"ID","name":"K2","vendor":"anthropic","channel":"sub"})",
       "ZEK_INVALID_ARGUMENT: vendor / channel of an existing account cannot change; delete and add again"},
  };
  for (const auto& c : cases) {
    std::string input = c.input;
    // The search is case-sensitive: it finds the capital placeholder in the last two inputs and
    // leaves the lower-case "id" field name alone. Rows without the placeholder are sent
    // unchanged.
    if (auto at = input.find("ID"); at != std::string::npos) input.replace(at, 2, id);
    EXPECT_EQ(Call("AccountService.Save", "[" + input + "]"), "error: " + c.want) << c.input;
  }
  // None of the refused saves, including the two that named this account, may have altered it.
  EXPECT_EQ(Get(id), a);
  // Two rows for the two accounts added above; the seven refusals add none.
  EXPECT_EQ(Audit("account.save").size(), 2u);
}

TEST_F(AccountsTest, RenameKeepsEverythingElse) {
  const std::string id = Add("anthropic", "api");
  // Fills in models, secret, sign-in state and identity first, so that a save which reset any of
  // them would show up in the comparison below.
  ASSERT_TRUE(store::SetAccountModels(core_->Store(), Ctx(), id, "opus5", "deep", {"haiku45"}));
  ASSERT_TRUE(store::SetAccountSecret(core_->Store(), Ctx(), id, "dpapi:AAAA", "1234"));
  ASSERT_TRUE(
      store::SetAccountAuth(core_->Store(), Ctx(), id, {"logged_in", "HTTP 200", "2026-01-01T00:00:00Z", true}));
  ASSERT_TRUE(store::FinishAccountLogin(core_->Store(), Ctx(), id, "K", "", "ada@example.com"));
  provider::Account before = Get(id);
  // The request carries only id, name, plan, order, vendor and channel. Vendor and channel must
  // repeat the stored values or the save is refused.
  provider::Account after = CallAccount(
      "AccountService.Save",
      fmt::format(R"([{{"id":"{}","name":" New ","plan":" max ","order":4,"vendor":"anthropic","channel":"api"}}])",
                  id));
  // Starts from the earlier account and changes just the three fields the save may touch, with
  // name and plan trimmed. Comparing whole accounts also covers fields the request left out.
  provider::Account want = before;
  want.Name = "New";
  want.Plan = "max";
  want.Order = 4;
  EXPECT_EQ(after, want);
  // The sealed secret is read through its own store call, so it gets its own check.
  EXPECT_EQ(*store::AccountSecret(core_->Store(), Ctx(), id), "dpapi:AAAA");
}

// A rename racing the end of a sign-in never brings the pending flag back.
TEST_F(AccountsTest, RenameRacingFinishedSignIn) {
  // Each round uses a new pending account and gives the two writers another chance to interleave
  // differently; a single round could easily miss a bad order.
  for (int i = 0; i < 40; ++i) {
    provider::Account pending;
    pending.Name = "Anthropic #1";
    pending.Vendor = "anthropic";
    pending.Channel = "sub";
    pending.Pending = true;
    auto a = store::UpsertAccount(core_->Store(), Ctx(), pending);
    ASSERT_TRUE(a);
    // Both threads wait here until the other arrives, so the sign-in write and the rename start as
    // close together as possible.
    std::barrier go(2);
    // The lambda borrows go and a by reference, so the thread must be joined before the round
    // ends. No ASSERT may stand between here and the join: its early return would destroy a
    // joinable thread, which terminates the program.
    std::thread finish([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(store::FinishAccountLogin(core_->Store(), Ctx(), a->ID, "Anthropic #1", "max", "ada@example.com"));
    });
    go.arrive_and_wait();
    std::string out = Call("AccountService.Save",
                           fmt::format(R"([{{"id":"{}","name":"New","vendor":"anthropic","channel":"sub"}}])", a->ID));
    finish.join();
    // The name isn't checked yet, because the sign-in writes its own name and may have come last.
    // The cleared flag and the identity must hold in either order.
    provider::Account got = Get(a->ID);
    EXPECT_FALSE(got.Pending) << out;
    EXPECT_EQ(got.Identity, "ada@example.com");
    // The rename lands whenever it comes after the sign-in's write; ask
    // again to be sure it always sticks then.
    (void)Call("AccountService.Save",
               fmt::format(R"([{{"id":"{}","name":"New","vendor":"anthropic","channel":"sub"}}])", a->ID));
    got = Get(a->ID);
    EXPECT_EQ(got.Name, "New");
    EXPECT_FALSE(got.Pending);
  }
}

// Keys checked against python fakes of the vendor's model list.
TEST_F(AccountsTest, APIKeysAgainstTheVendor) {
  // The target is declared before the redirecting fake because its address is needed to build that
  // one.
  ModelFake ok("ok"), rejected("401"), target("ok");
  ModelFake moved("redirect", target.Base() + "/v1/models");
  // One fake for each vendor, so the vendor of an account selects the answer its key gets:
  // accepted, rejected or redirected.
  core_->Engine().SetProbeOptions(
      {.APIBases = {{"anthropic", ok.Base()}, {"openai", rejected.Base()}, {"xai", moved.Base()}}});
  Start();
  // UTC time in whole seconds, for example 2026-01-01T00:00:00Z; fractions or a numeric offset
  // would not match.
  const std::string checked = R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)";

  const std::string a = Add("anthropic", "api");
  // The spaces around the key must be gone everywhere later: in the request the fake records, in
  // the last-four hint and in the key read back.
  provider::Account got = CallAccount("AccountService.SetAPIKey", Args({a, "  sk-test-1234  "}));
  EXPECT_EQ(got.Auth.State, "logged_in");
  EXPECT_EQ(got.Auth.Detail, "HTTP 200 · 2 models");
  EXPECT_TRUE(got.Auth.Verified);
  EXPECT_TRUE(std::regex_match(got.Auth.CheckedAt, std::regex(checked))) << got.Auth.CheckedAt;
  EXPECT_EQ(got.SecretHint, "1234");
  // The exact log proves that setting the key made one request, and that the trimmed key was sent
  // with it.
  EXPECT_EQ(ok.Requests(), "GET /v1/models sk-test-1234\n");
  auto sealed = store::AccountSecret(core_->Store(), Ctx(), a);
  ASSERT_TRUE(sealed);
  // What is stored is a sealed text with a scheme prefix, not the key. The next checks confirm
  // that the plain text isn't in it and that the core can still open it.
  EXPECT_TRUE(sealed->starts_with("dpapi:"));
  EXPECT_EQ(sealed->find("sk-test"), std::string::npos);
  EXPECT_EQ(*core_->Accounts().APIKey(Ctx(), a), "sk-test-1234");
  EXPECT_EQ(Audit("account.key_set"), std::vector<std::string>{a + "|backend=keyfile"});

  // Refused: the key stays, the verdict is the sign-in state.
  const std::string o = Add("openai", "api");
  // A rejected key isn't an error of the call: the account comes back with the verdict in its
  // sign-in state, and the key can still be read.
  got = CallAccount("AccountService.SetAPIKey", Args({o, "sk-bad-98765"}));
  EXPECT_EQ(got.Auth.State, "logged_out");
  EXPECT_EQ(got.Auth.Detail, "HTTP 401 · key rejected");
  EXPECT_FALSE(got.Auth.Verified);
  EXPECT_EQ(got.SecretHint, "8765");
  EXPECT_EQ(*core_->Accounts().APIKey(Ctx(), o), "sk-bad-98765");

  // A redirect is not followed: its target hears nothing.
  const std::string x = Add("xai", "api");
  got = CallAccount("AccountService.SetAPIKey", Args({x, "xai-key-55555"}));
  // A 302 neither accepts nor rejects the key, so the state is unknown rather than logged out.
  EXPECT_EQ(got.Auth.State, "unknown");
  EXPECT_EQ(got.Auth.Detail, "HTTP 302");
  // The empty log shows that the key wasn't carried on to the redirect's address.
  EXPECT_EQ(target.Requests(), "");

  // Verify returns the check's own result with the model names, where SetAPIKey returned the
  // account with only their number in its detail.
  EXPECT_EQ(
      Call("AccountService.VerifyAPIKey", Args({a})),
      R"({"vendor":"anthropic","state":"logged_in","detail":"HTTP 200 · 2 models","models":["model-a","model-b"]})");

  // Clearing must remove both the hint and the sealed secret; either one left behind would make
  // the account look as if it still had a key.
  got = CallAccount("AccountService.ClearAPIKey", Args({a}));
  EXPECT_EQ(got.SecretHint, "");
  EXPECT_EQ((std::pair{got.Auth.State, got.Auth.Detail}),
            (std::pair<std::string, std::string>{"logged_out", "key cleared"}));
  EXPECT_EQ(*store::AccountSecret(core_->Store(), Ctx(), a), "");
  EXPECT_EQ(Audit("account.key_clear"), std::vector<std::string>{a + "|"});

  // The key itself never reaches an event or an audit row.
  for (const auto& e : Sync()) {
    // Searching for the leading part of each key also catches a key that was cut short or embedded
    // in a longer payload.
    for (std::string key : {"sk-test", "sk-bad", "xai-key"}) EXPECT_EQ(e.Payload.find(key), std::string::npos);
  }
  auto rows = core_->Store().RecentAudit(Ctx(), 1000);
  for (const auto& r : *rows) EXPECT_EQ((r.Subject + r.Detail).find("sk-"), std::string::npos) << r.Detail;
}

TEST_F(AccountsTest, KeyHintsAndRefusals) {
  ModelFake rejected("401");
  core_->Engine().SetProbeOptions({.APIBases = {{"openai", rejected.Base()}}});
  Start();
  const std::string o = Add("openai", "api");
  // The hint is the last four characters, but for a key of four that would be the whole key, so it
  // is masked. With five, "abcde" gives "bcde" and one character stays hidden.
  EXPECT_EQ(CallAccount("AccountService.SetAPIKey", Args({o, "abcd"})).SecretHint, "****");
  EXPECT_EQ(CallAccount("AccountService.SetAPIKey", Args({o, "abcde"})).SecretHint, "bcde");
  // Tabs and spaces are trimmed first, so a key of blanks counts as empty.
  EXPECT_EQ(Call("AccountService.SetAPIKey", Args({o, " \t "})), "error: ZEK_INVALID_ARGUMENT: key is empty");
  const std::string s = Add("openai", "sub");
  // The refusal depends on the account's channel, not on the key's form.
  EXPECT_EQ(Call("AccountService.SetAPIKey", Args({s, "sk-1"})),
            "error: ZEK_INVALID_ARGUMENT: only API accounts take a key; subscription accounts log in through the "
            "vendor CLI");
  EXPECT_EQ(Call("AccountService.SetAPIKey", Args({"nope", "sk-1"})), "error: ZEK_NOT_FOUND: store: not found");
  EXPECT_EQ(Call("AccountService.ClearAPIKey", Args({"nope"})), "error: ZEK_NOT_FOUND: store: not found");
  EXPECT_EQ(Call("AccountService.SecretBackend", "[]"), R"("keyfile")");
}

// Keys that cannot be read here, and accounts without one, are told
// without an event.
TEST_F(AccountsTest, VerifyWithoutAUsableKey) {
  ModelFake ok("ok");
  core_->Engine().SetProbeOptions({.APIBases = {{"anthropic", ok.Base()}}});
  Start();
  const std::string a = Add("anthropic", "api");
  const std::string none = Add("anthropic", "api", "bare");
  // Begins from a verified account, so that the later change to unknown and unverified comes from
  // the failed decryption. This also makes the single request counted at the end.
  ASSERT_EQ(CallAccount("AccountService.SetAPIKey", Args({a, "sk-test-1234"})).Auth.State, "logged_in");
  // Lets the events of the set-up arrive before they are cleared; otherwise a late one could land
  // after Clear and spoil the check for no events.
  Sync();
  events_->Clear();

  // Another user's protection key: the stored key does not open.
  env_.Set("XDG_CONFIG_HOME", tmp_ / "other-user");
  // The core isn't reopened after the change of directory, so the protection key is looked up
  // again when the call needs it. The problem is told in the detail, not as a call error.
  EXPECT_EQ(Call("AccountService.VerifyAPIKey", Args({a})),
            R"({"vendor":"anthropic","state":"unknown","detail":"stored key cannot be decrypted on this )"
            R"(machine/user (keyfile); register it again","models":[]})");
  // The new state is written to the account even though no event announces it.
  EXPECT_EQ(Get(a).Auth.State, "unknown");
  EXPECT_FALSE(Get(a).Auth.Verified);
  EXPECT_EQ(Call("AccountService.VerifyAPIKey", Args({none})),
            R"({"vendor":"anthropic","state":"logged_out","detail":"no key registered","models":[]})");
  EXPECT_EQ(Get(none).Auth.Detail, "no key registered");
  EXPECT_TRUE(Sync().empty());
  // Still only the request from SetAPIKey: a key that can't be opened, or doesn't exist, leads to
  // no call to the vendor.
  EXPECT_EQ(ok.Requests(), "GET /v1/models sk-test-1234\n");
  EXPECT_EQ(Call("AccountService.VerifyAPIKey", Args({"nope"})), "error: ZEK_NOT_FOUND: store: not found");
}

TEST_F(AccountsTest, VendorsByChannelAndEngine) {
  // Pending accounts (a sign-in still running) are not counted.
  Add("anthropic", "sub");
  // Pending accounts are written straight to the store to get the flag set without running a
  // sign-in.
  provider::Account pending;
  pending.Name = "Anthropic #2";
  pending.Vendor = "anthropic";
  pending.Channel = "sub";
  pending.Pending = true;
  ASSERT_TRUE(store::UpsertAccount(core_->Store(), Ctx(), pending));
  Add("anthropic", "api");
  Add("anthropic", "api");

  struct Row {
    std::string id;
    int64_t accounts;
    bool can_add;
    std::string reason;
  };
  // Reads the vendor list for one channel into plain rows. If the reply doesn't parse, an empty
  // list comes back and the size check in eq reports it too.
  auto rows = [&](std::string_view channel) {
    std::vector<Row> out;
    auto v = json::Parse(Call("AccountService.Vendors", Args({std::string(channel)})));
    EXPECT_TRUE(v);
    if (!v) return out;
    for (const auto& item : v->Items()) {
      out.push_back(Row{std::string(item.GetString("id")), *item.Get("accounts")->AsInt(), item.Get("canAdd")->AsBool(),
                        std::string(item.GetString("reason"))});
    }
    return out;
  };
  auto eq = [](const std::vector<Row>& got, const std::vector<Row>& want) {
    // Stops before the loop when the sizes differ, since the loop indexes both lists. It leaves
    // only this lambda; the test itself goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].accounts, want[i].accounts) << got[i].id;
      EXPECT_EQ(got[i].can_add, want[i].can_add) << got[i].id;
      EXPECT_EQ(got[i].reason, want[i].reason) << got[i].id;
    }
  };
  const std::string off = "engine is not connected (none)";
  // Anthropic counts 1: the finished subscription account, without the pending one and without the
  // two API accounts. Deepseek keeps its own reason, since connecting an engine would not give it
  // a subscription channel.
  eq(rows("sub"), {{"anthropic", 1, false, off},
                   {"openai", 0, false, off},
                   {"google", 0, false, off},
                   {"xai", 0, false, off},
                   {"deepseek", 0, false, "no subscription channel"}});
  // With the same unconnected engine each vendor can take an API account, so only the subscription
  // channel depends on the engine.
  eq(rows("api"), {{"anthropic", 2, true, ""},
                   {"openai", 0, true, ""},
                   {"google", 0, true, ""},
                   {"xai", 0, true, ""},
                   {"deepseek", 0, true, ""}});

  // The vendor CLIs, none of them installed.
  env_.Set("PATH", tmp_ / "empty-bin");
  // HOME is moved as well as PATH, so the result doesn't depend on what the machine running the
  // test has installed.
  env_.Set("HOME", tmp_ / "home");
  Reopen();
  Start(kEngineCLI);
  // The count of 1 survives the reopen. Three vendors now name the program that is missing, while
  // xai is refused for lack of a driver, whatever PATH holds.
  eq(rows("sub"), {{"anthropic", 1, false, "claude not found on PATH"},
                   {"openai", 0, false, "codex not found on PATH"},
                   {"google", 0, false, "gemini not found on PATH"},
                   {"xai", 0, false, "no CLI driver yet"},
                   {"deepseek", 0, false, "no subscription channel"}});
}

TEST_F(AccountsTest, ModelChoices) {
  const std::string id = Add("anthropic", "sub");
  // The disabled argument is inserted as raw JSON, so callers pass a complete array, "[]" for
  // none.
  auto set = [&](std::string_view model, std::string_view speed, std::string_view disabled) {
    return Call("AccountService.SetModels", fmt::format(R"([{{"accountId":"{}","defaultModel":"{}",)"
                                                        R"("defaultSpeed":"{}","disabled":{}}}])",
                                                        id, model, speed, disabled));
  };
  struct Case {
    std::string model, speed, disabled, want;
  };
  // A model of another vendor, such as grok4, gets the same refusal as a name that doesn't exist.
  // "turbo" is no known speed at all, while "fast" is one that opus5 doesn't support, hence two
  // different messages.
  const Case cases[] = {
      {"", "", R"(["gpt6astra"])", "ZEK_INVALID_ARGUMENT: unknown model for this vendor: gpt6astra"},
      {"", "", R"(["nope"])", "ZEK_INVALID_ARGUMENT: unknown model for this vendor: nope"},
      {"grok4", "", "[]", "ZEK_INVALID_ARGUMENT: unknown model for this vendor: grok4"},
      {"opus5", "", R"(["opus5"])", "ZEK_INVALID_ARGUMENT: default model cannot be disabled"},
      {"opus5", "turbo", "[]", R"(ZEK_INVALID_ARGUMENT: provider: unknown speed: "turbo")"},
      {"opus5", "fast", "[]", "ZEK_INVALID_ARGUMENT: speed not supported by model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set(c.model, c.speed, c.disabled), "error: " + c.want) << c.model << c.speed << c.disabled;
  }
  // Refused choices must leave no audit row, so the list checked at the end holds just the three
  // accepted calls.
  EXPECT_TRUE(Audit("account.models").empty());

  provider::Account got = *json::Decode<provider::Account>(set("opus5", "deep", R"(["haiku45","sonnet45"])"));
  EXPECT_EQ(got.DefaultModel, "opus5");
  EXPECT_EQ(got.DefaultSpeed, "deep");
  EXPECT_EQ(got.DisabledModels, (json::List<std::string>{"haiku45", "sonnet45"}));
  // A speed alone is checked for its form only; empty texts clear.
  EXPECT_EQ(json::Decode<provider::Account>(set("", "fast", "[]"))->DefaultSpeed, "fast");
  got = *json::Decode<provider::Account>(set("", "", "[]"));
  EXPECT_EQ((std::tuple{got.DefaultModel, got.DefaultSpeed, got.DisabledModels.size()}),
            (std::tuple{std::string(), std::string(), size_t{0}}));
  // The detail gives model, slash, speed and the number of disabled models: opus5 with deep and
  // two disabled reads "default=opus5/deep disabled=2". Cleared values leave their side of the
  // slash blank.
  EXPECT_EQ(Audit("account.models"),
            (std::vector<std::string>{id + "|default=opus5/deep disabled=2", id + "|default=/fast disabled=0",
                                      id + "|default=/ disabled=0"}));
}

TEST_F(AccountsTest, DeleteAndReorder) {
  const std::string a = Add("xai", "sub", "a");
  const std::string b = Add("xai", "sub", "b");
  const std::string c = Add("openai", "api", "c");
  // Vendor and channel must both match: xai has two subscription accounts but no API account, so
  // nothing is deleted. The call still succeeds and is audited with a count of 0.
  EXPECT_EQ(Call("AccountService.DeleteVendor", Args({"xai", "api"})), "0");
  EXPECT_EQ(Call("AccountService.DeleteVendor", Args({"grok", "api"})),
            R"(error: ZEK_INVALID_ARGUMENT: provider: unknown vendor: "grok")");
  // Only c and b are listed. The deletions below come as b then a, although a was added first,
  // which shows that a vendor's accounts are deleted in the new order with the unlisted one after.
  EXPECT_EQ(Call("AccountService.Reorder", "[" + Args({c, b}) + "]"), "null");
  Sync();
  events_->Clear();
  EXPECT_EQ(Call("AccountService.DeleteVendor", Args({"xai", "sub"})), "2");
  EXPECT_EQ(Audit("account.delete_vendor"), (std::vector<std::string>{"xai/api|0 accounts", "xai/sub|2 accounts"}));
  // Deleting a vendor's accounts writes one row for each account besides the summary row, and one
  // event for each, in the same order.
  EXPECT_EQ(Audit("account.delete"), (std::vector<std::string>{b + "|", a + "|"}));
  EXPECT_EQ(Emitted("accounts:changed"), (std::vector<std::string>{"\"" + b + "\"", "\"" + a + "\""}));
  auto list = json::Decode<std::vector<provider::Account>>(Call("AccountService.List", "[]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, c);
  EXPECT_EQ(Call("AccountService.Delete", Args({c})), "null");
  EXPECT_EQ(Call("AccountService.List", "[]"), "[]");
  // The second delete of the same id is refused, not silently accepted.
  EXPECT_EQ(Call("AccountService.Delete", Args({c})), "error: ZEK_NOT_FOUND: store: not found");
}

TEST_F(AccountsTest, DeletingASubscriptionRemovesItsCLIHome) {
  Start(kEngineCLI);
  const std::string id = Add("anthropic", "sub");
  const std::string home = engine::HomeDir(DataDir(), id);
  // A file inside makes the directory non-empty, so the deletion has to remove its contents too.
  testing::WriteFile(home + "/.credentials.json", "{}");
  ASSERT_EQ(Call("AccountService.Delete", Args({id})), "null");
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_TRUE(Audit("account.home_remove_failed").empty());
}

TEST_F(AccountsTest, UserModels) {
  const std::string api = Add("openai", "api");
  const std::string sub = Add("openai", "sub");
  // Speeds are inserted as raw JSON, like the disabled list in the model choice test, and account
  // and alias may be blank.
  auto save = [&](std::string_view account, std::string_view alias, std::string_view model, std::string_view speeds) {
    return Call("ModelService.Save", fmt::format(R"([{{"accountId":"{}","alias":"{}","modelId":"{}","speeds":{}}}])",
                                                 account, alias, model, speeds));
  };
  struct Case {
    std::string account, model, speeds, want;
  };
  // An empty speed list is refused for the subscription account, but the same list is accepted for
  // the API account below and becomes all three speeds.
  const Case refusals[] = {
      {"", "gpt-x", "[]", "ZEK_INVALID_ARGUMENT: account is required"},
      {api, "  ", "[]", "ZEK_INVALID_ARGUMENT: model name is required"},
      {"nope", "gpt-x", "[]", "ZEK_NOT_FOUND: store: not found"},
      {sub, "gpt-x", "[]", "ZEK_INVALID_ARGUMENT: pick at least one speed"},
      {api, "gpt-x", R"(["turbo"])", R"(ZEK_INVALID_ARGUMENT: provider: unknown speed: "turbo")"},
  };
  for (const auto& c : refusals) EXPECT_EQ(save(c.account, "", c.model, c.speeds), "error: " + c.want) << c.want;
  EXPECT_EQ(Call("ModelService.List", "[]"), "[]");

  // The blank alias falls back to the model name, and the model name is trimmed, so both fields
  // read "gpt-x".
  auto m = json::Decode<provider::Model>(save(api, " ", " gpt-x ", "[]"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID.rfind("um-", 0), 0u);
  EXPECT_EQ(m->Name, "gpt-x");
  EXPECT_EQ(m->ModelID, "gpt-x");
  EXPECT_EQ(m->Vendor, "openai");
  EXPECT_EQ(m->Speeds, (json::List<std::string>{"fast", "std", "deep"}));
  auto n = json::Decode<provider::Model>(save(sub, "Mine", "gpt-y", R"(["deep"])"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Name, "Mine");
  // The catalogue's user models follow every change at once.
  EXPECT_EQ(core_->Catalog().UserModels().size(), 2u);
  EXPECT_EQ(Audit("model.save"),
            (std::vector<std::string>{m->ID + "|" + api + "/gpt-x", n->ID + "|" + sub + "/gpt-y"}));
  EXPECT_EQ(Call("ModelService.Reorder", "[" + Args({n->ID}) + "]"), "null");
  EXPECT_EQ(Call("ModelService.Delete", Args({n->ID})), "null");
  EXPECT_EQ(Call("ModelService.Delete", Args({n->ID})), "error: ZEK_NOT_FOUND: store: not found");
  EXPECT_EQ(Audit("model.delete"), std::vector<std::string>{n->ID + "|"});
  // Two saves, the reorder and the first delete give four events; the refused saves and the
  // repeated delete give none.
  EXPECT_EQ(Emitted("models:changed"),
            (std::vector<std::string>{"\"" + m->ID + "\"", "\"" + n->ID + "\"", R"("")", "\"" + n->ID + "\""}));

  // Deleting the account takes its models out of the list and the
  // catalogue at once.
  auto catalog_has = [&](const std::string& id) {
    // The quotes on both sides make the search match a whole id, not the beginning of a longer
    // one.
    return Call("AccountService.Catalog", "[]").find("\"" + id + "\"") != std::string::npos;
  };
  EXPECT_TRUE(catalog_has(m->ID));
  // The subscription account's model is already deleted, so once this account goes the model list
  // must be completely empty.
  ASSERT_EQ(Call("AccountService.Delete", Args({api})), "null");
  EXPECT_EQ(Call("ModelService.List", "[]"), "[]");
  EXPECT_FALSE(catalog_has(m->ID));
  EXPECT_TRUE(core_->Catalog().UserModels().empty());
}

// The CLI's own model names appear only under the vendor CLI runner.
TEST_F(AccountsTest, CatalogAndSuggestByEngine) {
  // Returns "absent" for a model that isn't listed, to keep it apart from a listed model whose
  // modelId is empty.
  auto model_id = [&](std::string_view id) {
    auto v = json::Parse(Call("AccountService.Catalog", "[]"));
    EXPECT_TRUE(v);
    for (const auto& m : v->Get("models")->Items()) {
      if (m.GetString("id") == id) return std::string(m.GetString("modelId"));
    }
    return std::string("absent");
  };
  Start(kEngineFake);
  const std::string api = Add("anthropic", "api");
  auto user = json::Decode<provider::Model>(
      Call("ModelService.Save", fmt::format(R"([{{"accountId":"{}","modelId":"claude-own"}}])", api)));
  ASSERT_TRUE(user);
  EXPECT_EQ(model_id("opus5"), "");
  EXPECT_EQ(model_id(user->ID), "claude-own");
  // The model saved just above isn't among the suggestions; these are the vendor's built-in ids.
  EXPECT_EQ(Call("ModelService.Suggest", R"(["anthropic"])"), R"(["fable51","opus5","sonnet5","sonnet45","haiku45"])");
  auto catalog = json::Parse(Call("AccountService.Catalog", "[]"));
  EXPECT_EQ(json::Write(*catalog->Get("speeds")), R"(["fast","std","deep"])");
  EXPECT_EQ(catalog->Get("vendors")->Items().size(), 5u);

  // Overrides the name of a single model. The file is written before Reopen so that the new core
  // finds it.
  testing::WriteFile(DataDir() + "/cli.json", R"({"vendors":{"anthropic":{"modelArg":{"opus5":"my-opus"}}}})");
  Reopen();
  Start(kEngineCLI);
  // The override wins for opus5, sonnet5 keeps its built-in CLI name, and grok4 has none. The
  // user's model keeps the id it was saved with.
  EXPECT_EQ(model_id("opus5"), "my-opus");
  EXPECT_EQ(model_id("sonnet5"), "claude-sonnet-5");
  EXPECT_EQ(model_id("grok4"), "");
  EXPECT_EQ(model_id(user->ID), "claude-own");
  // CLI names come first, in alphabetical order, then the catalogue ids in their own order. The
  // override takes the place of opus5's CLI name here too.
  EXPECT_EQ(Call("ModelService.Suggest", R"(["anthropic"])"),
            R"(["claude-fable-5-1","claude-haiku-4-5-20251001","claude-sonnet-4-5","claude-sonnet-5","my-opus",)"
            R"("fable51","opus5","sonnet5","sonnet45","haiku45"])");
  EXPECT_EQ(Call("ModelService.Suggest", R"(["xai"])"), R"(["grok4"])");
  // An unknown vendor gives an empty list, not an error.
  EXPECT_EQ(Call("ModelService.Suggest", R"(["mistral"])"), "[]");
}

}  // namespace
}  // namespace zek::app
