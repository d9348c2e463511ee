/*
 * Sends calls to the service layer as the page does: a service and method name with a JSON array
 * of arguments go in, and a JSON result or an error text comes out. The fixture opens a core on a
 * temporary data directory and builds a method table on it. Tests call through that table, or one
 * of their own, and check the effect in the store, in files or in a later call. Calls in one test
 * share a core, so their order matters.
 */
#include "app/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>

#include "app/core.h"
#include "base/json.h"
#include "engine/fake.h"
#include "mailnet/manager.h"
#include "store/projects.h"
#include "store/store.h"
#include "testing/testing.h"

namespace zek::app {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Echo's second argument and its result. JsonFields ties member names to fields, and Count's
// default of 0 is what a call that leaves the member out gets back.
struct Pair {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &Pair::Name), json::F("count", &Pair::Count)};
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_CONFIG_HOME", tmp_ / "config");
    Reopen({});
  }
  // Closes the core (when open) and opens it again with the options.
  void Reopen(const CoreOptions& opts) {
    // The table was built on the core, so it goes first. The old core must be closed before the
    // next open because both use the same data directory, which an open core keeps locked.
    table_.reset();
    if (core_) {
      ASSERT_TRUE(core_->Close());
    }
    auto c = OpenCore(tmp_ / "data", opts);
    ASSERT_TRUE(c) << c.error().Text();
    core_ = *c;
    table_ = NewServiceTable(core_);
  }
  // Also runs after a test that has closed the core itself, so it relies on a second Close
  // reporting success too.
  void TearDown() override {
    if (core_) {
      EXPECT_TRUE(core_->Close());
    }
  }

  // "result JSON" or "error: text".
  std::string Call(std::string_view method, std::string_view args, const Ctx& ctx = Ctx::Background()) {
    // Splits at the first dot: "AppService.Bootstrap" has it at 10, giving "AppService" and
    // "Bootstrap". A name without a dot would be passed whole as both parts, since npos + 1 wraps
    // to 0.
    auto dot = method.find('.');
    auto r = table_->Call(ctx, method.substr(0, dot), method.substr(dot + 1), args);
    return r ? *r : "error: " + r.error().Text();
  }

  TempDir tmp_;
  EnvGuard env_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<ServiceTable> table_;
};

TEST_F(ServiceTest, CallSteps) {
  ServiceTable t(core_);
  ServiceBuilder s(t, "TestService");
  std::atomic<int> runs{0};
  // The table supplies the core and the context, which do not count as arguments, so this handler
  // expects two. The counter shows which calls got as far as the handler.
  s.Method("Echo", [&](Core&, const Ctx&, std::string a, Pair p) -> Result<Pair> {
    ++runs;
    p.Name = a + p.Name;
    return p;
  });
  // With the default error handling a store error gets its code in front: "ZEK_NOT_FOUND: store:
  // not found". The kAsIs handler below has its text passed on unchanged.
  s.Method("Fails", [](Core&, const Ctx&) -> Status { return Fail(store::kNotFound); });
  s.Method(
      "Bare", [](Core&) -> Status { return Fail(Error("VPN_REQUIRED")); }, Errors::kAsIs);
  // A handler may leave out the context and return nothing; the call then succeeds with an empty
  // text, not with "null".
  s.Method("Nothing", [](Core&, bool) {});
  s.Method("Deadline", [](Core&, const Ctx& ctx) { return ctx.Deadline().has_value(); });
  auto call = [&](std::string_view m, std::string_view args, const Ctx& ctx = Ctx::Background()) {
    auto r = t.Call(ctx, "TestService", m, args);
    return r ? *r : "error: " + r.error().Text();
  };
  struct Case {
    const char* name;
    std::string method, args, want;
  };
  // In the second row "NAME" still fills the name field, so member names match without regard to
  // case: "a" + "b" gives "ab", while count keeps its 0. Error texts number the arguments from 1,
  // as the row with [1,{}] shows.
  const Case cases[] = {
      {"decoded and encoded", "Echo", R"(["a",{"name":"b","count":3}])", R"({"name":"ab","count":3})"},
      {"unknown members ignored, missing left empty", "Echo", R"(["a",{"NAME":"b","extra":[1]}])",
       R"({"name":"ab","count":0})"},
      {"too few", "Echo", R"(["a"])", "error: TestService.Echo: 1 argument(s) received, 2 expected"},
      {"too many", "Echo", R"(["a",{},3])", "error: TestService.Echo: 3 argument(s) received, 2 expected"},
      {"not an array", "Echo", R"({"a":1})", "error: TestService.Echo: arguments are not a JSON array: "},
      {"undecodable argument", "Echo", R"([1,{}])", "error: TestService.Echo: argument 1: "},
      {"wrapped failure", "Fails", "[]", "error: ZEK_NOT_FOUND: store: not found"},
      {"bare failure", "Bare", "[]", "error: VPN_REQUIRED"},
      {"no result", "Nothing", "[true]", ""},
      {"unknown method", "Missing", "[]", "error: unknown method TestService.Missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = call(c.method, c.args);
    // A wanted text ending in ": " is a prefix, for rows whose error goes on with further detail;
    // the other rows must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Six rows call Echo; four are turned away over their arguments, which leaves two runs.
  EXPECT_EQ(runs.load(), 2) << "refused calls never run the method";
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), std::chrono::seconds(30));
  EXPECT_EQ(call("Deadline", "[]", ctx), "true");
  const Method* m = t.Find("TestService", "Nothing");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Params, 1u);
  EXPECT_FALSE(m->HasContext);
}

TEST_F(ServiceTest, RegisteredServices) {
  std::vector<std::string> services;
  // Collapses neighbouring methods of one service into one name. A service whose methods were
  // split by another's would appear twice and fail the order check below.
  for (const auto& m : table_->Methods()) {
    if (services.empty() || services.back() != m.Service) services.push_back(m.Service);
  }
  // The services built so far, in the desktop program's registration order.
  const std::vector<std::string> order = {
      "AppService",     "ProjectService", "TaskService",        "WorkbenchService", "ChatService",
      "AccountService", "FileService",    "MaintenanceService", "WorkModeService",  "OrchestrationService",
      "TrailService",   "LedgerService",  "ModelService",       "AuthService",      "EgressService",
      "NoteService",    "SnippetService", "ReachService",       "MailService",      "ManagementService",
      "TerminalService"};
  // The search resumes where the last one stopped, so a name must lie at or after its predecessor.
  // Services may be absent: AppService then MailService passes, while MailService then AppService
  // fails, because the search no longer sees the first entry.
  auto at = order.begin();
  for (const auto& name : services) {
    at = std::find(at, order.end(), name);
    EXPECT_NE(at, order.end()) << name << " is unknown or out of order";
  }
  for (std::string name : {"AppService", "MailService", "ManagementService"}) {
    EXPECT_NE(std::find(services.begin(), services.end(), name), services.end()) << name;
  }
  const Method* ui = table_->Find("AppService", "UIPerformance");
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->Params, 2u);
  EXPECT_FALSE(ui->HasContext);
}

TEST_F(ServiceTest, MethodIDs) {
  // The page holds these numbers: the FNV-1a hash of the qualified name.
  EXPECT_EQ(MethodID("AppService", "Bootstrap"), 2444850465u);
  EXPECT_EQ(MethodID("MailService", "Status"), 3087305993u);
  std::set<uint32_t> seen;
  // Comparing with &m requires FindID to return the very element that Methods lists, not a copy.
  // The set catches two names that hash to the same 32-bit number, where a lookup by id could
  // reach just one of them.
  for (const auto& m : table_->Methods()) {
    EXPECT_EQ(m.ID, MethodID(m.Service, m.Name)) << m.Qualified();
    EXPECT_EQ(table_->FindID(m.ID), &m) << m.Qualified();
    EXPECT_TRUE(seen.insert(m.ID).second) << "two methods share the id of " << m.Qualified();
  }
  EXPECT_EQ(table_->FindID(1), nullptr);
  EXPECT_TRUE(CalledByPage("AppService", "Bootstrap"));
  EXPECT_FALSE(CalledByPage("TerminalService", "Sessions"));
}

TEST_F(ServiceTest, BootstrapAndPreferences) {
  auto doc = json::Parse(Call("AppService.Bootstrap", "[]"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetString("appVersion"), "0.6.0");
  EXPECT_EQ(doc->GetString("locale"), "zh");
  EXPECT_EQ(doc->GetString("htmlLang"), "zh-CN");
  EXPECT_EQ(doc->GetString("theme"), "konjo");
  EXPECT_EQ(doc->GetString("secretBackend"), "keyfile");
  EXPECT_EQ(doc->GetString("platform"), "linux");
  EXPECT_EQ(doc->GetString("engineKind"), "none");
  EXPECT_EQ(doc->GetString("dataDir"), tmp_ / "data");
  EXPECT_EQ(doc->Get("schemaVersion")->AsInt(), store::Store::LatestSchemaVersion());
  EXPECT_TRUE(doc->Get("engineVendors")->IsArray());
  EXPECT_TRUE(doc->Get("engineVendors")->Items().empty());
  // Exact counts: adding or removing a dictionary key or a theme means changing the number here as
  // well.
  EXPECT_EQ(doc->Get("dict")->Members().size(), 857u);
  EXPECT_EQ(doc->Get("themes")->Items().size(), 10u);
  EXPECT_EQ(json::Write(*doc->Get("locales")),
            R"([{"id":"zh","name":"中文"},{"id":"ja","name":"日本語"},{"id":"en","name":"English"}])");

  // Unknown stored preferences fall back without being changed.
  const Ctx ctx;
  // Written straight to the store, because SetTheme refuses unknown names, as checked further
  // down.
  ASSERT_TRUE(core_->Store().SetSetting(ctx, "ui.locale", "fr"));
  ASSERT_TRUE(core_->Store().SetSetting(ctx, "ui.theme", "neon"));
  doc = json::Parse(Call("AppService.Bootstrap", "[]"));
  EXPECT_EQ(doc->GetString("locale"), "zh");
  EXPECT_EQ(doc->GetString("theme"), "konjo");
  EXPECT_EQ(core_->Store().GetSetting(ctx, "ui.locale", "").value_or(""), "fr");

  // SetLocale compares exactly and stores what it used.
  auto en = json::Parse(Call("AppService.SetLocale", R"(["en"])"));
  ASSERT_TRUE(en && en->IsObject());
  // "EN" does not match the id "en", so the call falls back to zh and its result differs from the
  // one above; the setting then reads "zh", not "EN".
  auto zh = json::Parse(Call("AppService.SetLocale", R"(["EN"])"));
  ASSERT_TRUE(zh && zh->IsObject());
  EXPECT_NE(json::Write(*en), json::Write(*zh));
  EXPECT_EQ(core_->Store().GetSetting(ctx, "ui.locale", "").value_or(""), "zh");
  Call("AppService.SetLocale", R"(["ja"])");
  doc = json::Parse(Call("AppService.Bootstrap", "[]"));
  EXPECT_EQ(doc->GetString("locale"), "ja");
  EXPECT_EQ(doc->GetString("htmlLang"), "ja");

  EXPECT_EQ(Call("AppService.SetTheme", R"(["Konjo"])"), "error: ZEK_INVALID_ARGUMENT: unknown theme: Konjo");
  EXPECT_EQ(core_->Store().GetSetting(ctx, "ui.theme", "").value_or(""), "neon");
  EXPECT_EQ(Call("AppService.SetTheme", R"(["sumi"])"), "");
  EXPECT_EQ(json::Parse(Call("AppService.Bootstrap", "[]"))->GetString("theme"), "sumi");
  EXPECT_TRUE(Call("AppService.SetTheme", "[]").starts_with("error: AppService.SetTheme: 0 argument(s)"));
}

TEST_F(ServiceTest, BootstrapOfAttachedEngine) {
  core_->AttachEngine("fake", std::make_shared<engine::FakeRunner>(),
                      {"anthropic", "openai", "google", "xai", "deepseek"}, nullptr);
  auto doc = json::Parse(Call("AppService.Bootstrap", "[]"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->GetString("engineKind"), "fake");
  EXPECT_EQ(json::Write(*doc->Get("engineVendors")), R"(["anthropic","openai","google","xai","deepseek"])");
}

TEST_F(ServiceTest, InterfaceTimingLog) {
  const std::string log = tmp_ / "data/ui-performance.jsonl";
  EXPECT_EQ(Call("AppService.UIPerformance", R"(["boot", 12.5])"), "");
  // While diagnostics are off even a bad kind and a negative time succeed, so the caller need not
  // know the setting. The same input is refused once they are on.
  EXPECT_EQ(Call("AppService.UIPerformance", R"(["nonsense", -1])"), "");
  EXPECT_FALSE(std::filesystem::exists(log)) << "no file while diagnostics are off";

  Reopen({.UIDiagnostics = true});
  struct Case {
    std::string args, want;
  };
  // Kinds compare exactly, so "Boot" is refused. Times run from 0 to 300000 with both ends
  // allowed: 300000 passes and 300000.5 does not. Three rows are accepted, which gives the three
  // records read back below.
  const Case cases[] = {
      {R"(["Boot", 1])", "error: ZEK_INVALID_ARGUMENT: unknown UI timing"},
      {R"(["boot", 300000.5])", "error: ZEK_INVALID_ARGUMENT: invalid UI timing"},
      {R"(["boot", -1])", "error: ZEK_INVALID_ARGUMENT: invalid UI timing"},
      {R"(["boot", 300000])", ""},
      {R"(["task-switch", 0])", ""},
      {R"(["workflow-update", 12.25])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("AppService.UIPerformance", c.args), c.want) << c.args;
  EXPECT_EQ(testing::ModeOf(log), 0600u);
  std::istringstream lines(testing::ReadFile(log));
  std::vector<json::Value> records;
  for (std::string line; std::getline(lines, line);) records.push_back(*json::Parse(line));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].GetString("kind"), "boot");
  EXPECT_EQ(records[0].GetString("version"), "0.6.0");
  EXPECT_EQ(records[0].Get("milliseconds")->AsNumber(), 300000);
  // Of the three records the boot one alone carries processReadyMs; the others must lack the
  // member altogether, hence the null checks.
  ASSERT_NE(records[0].Get("processReadyMs"), nullptr);
  EXPECT_GT(records[0].Get("processReadyMs")->AsNumber(), 0);
  EXPECT_TRUE(records[0].GetString("at").ends_with("Z"));
  EXPECT_EQ(records[1].Get("processReadyMs"), nullptr);
  EXPECT_EQ(records[2].Get("processReadyMs"), nullptr);
  EXPECT_EQ(records[2].Get("milliseconds")->AsNumber(), 12.25);

  // A file one byte short of the cap takes one more line, then none.
  testing::WriteFile(log, std::string(2097151, 'x'));
  EXPECT_EQ(Call("AppService.UIPerformance", R"(["view-switch", 5])"), "");
  // The size is tested before a line is added, without counting that line: at 2097151 bytes, one
  // under 2 MiB, a full line still goes in and takes the file past the cap. The next call finds it
  // over, writes nothing and still succeeds.
  auto size = std::filesystem::file_size(log);
  EXPECT_GT(size, 2097151u);
  EXPECT_EQ(Call("AppService.UIPerformance", R"(["view-switch", 5])"), "");
  EXPECT_EQ(std::filesystem::file_size(log), size);
}

TEST_F(ServiceTest, MailAndManagementPassBareCodes) {
  struct Case {
    std::string method, args, want;
  };
  // The rows run in order on one core, so each sees the state the earlier ones left. Arguments are
  // checked before the sign-in: folder "Inbox" is INVALID_FOLDER, while "inbox" gets as far as
  // GMAIL_LOGIN_REQUIRED. Login asks for a configuration because the refused ConfigureOAuth row
  // stored none.
  const Case cases[] = {
      {"ManagementService.Enroll", R"(["", "   "])", "error: ZEK_MANAGEMENT_CODE_REQUIRED"},
      {"ManagementService.Enroll", R"(["https://other.example/api/zek/v1", " code "])",
       "error: ZEK_MANAGEMENT_ENDPOINT_LOCKED"},
      {"ManagementService.Refresh", "[]", ""},
      {"ManagementService.SignIn", "[]", "error: ZEK_IDENTITY_LOGIN_FAILED"},
      {"MailService.SetMode", R"(["vpn"])", "error: VPN_REQUIRED"},
      {"MailService.SetMode", R"(["VPN"])", "error: INVALID_MODE"},
      {"MailService.SetMode", R"(["direct"])", ""},
      {"MailService.CancelLogin", "[]", ""},
      {"MailService.DisconnectVPN", "[]", ""},
      {"MailService.ConnectVPN", R"(["", ""])", "error: VPN_CONFIG_REQUIRED"},
      {"MailService.ConfigureOAuth", R"(["{\"installed\":{\"client_id\":\"1-abc.example.com\"}}"])",
       "error: GOOGLE_DESKTOP_CONFIG_REQUIRED"},
      {"MailService.Login", "[]", "error: GOOGLE_CONFIG_REQUIRED"},
      {"MailService.List", R"(["Inbox", ""])", "error: INVALID_FOLDER"},
      {"MailService.List", R"(["inbox", ""])", "error: GMAIL_LOGIN_REQUIRED"},
      {"MailService.Read", R"(["a.b"])", "error: INVALID_MESSAGE_ID"},
      {"MailService.Logout", "[]", ""},
  };
  Reopen({.ConfDir = tmp_ / "conf"});  // no installation copy of the secure network's file
  for (const auto& c : cases) EXPECT_EQ(Call(c.method, c.args), c.want) << c.method << " " << c.args;
  auto st = json::Parse(Call("ManagementService.Status", "[]"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->GetString("state"), "not_configured");
  auto mail = json::Parse(Call("MailService.Status", "[]"));
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->GetString("networkMode"), "direct");
  EXPECT_EQ(mail->Get("oauthConfigured")->AsBool(), false);

  // The manager keeps its files in the data directory's "mailnet".
  EXPECT_EQ(Call("MailService.ConfigureOAuth",
                 R"(["{\"installed\":{\"client_id\":\"1-abc.apps.googleusercontent.com\",\"client_secret\":\"\"}}"])"),
            "");
  EXPECT_EQ(json::Parse(Call("MailService.Status", "[]"))->Get("oauthConfigured")->AsBool(), true);
  EXPECT_EQ(testing::ModeOf(tmp_ / "data/mailnet/google-oauth.json"), 0600u);

  // Closing the core closes the manager: nothing goes out any more.
  auto* manager = core_->Mail();
  ASSERT_TRUE(core_->Close());
  auto dial = manager->Route()->Dialer();
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Text(), "CLOSED");
}

}  // namespace
}  // namespace zek::app
