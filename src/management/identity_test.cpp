// The customer identity: sign-in through the injected identity sign-in, the
// lease kept by the identity checks, the lease watcher of running calls and
// the sign-out.
#include <gtest/gtest.h>

#include <future>

#include "management/agent.h"
#include "management/fixture_test.h"
#include "management/protocol.h"
#include "management/runner.h"
#include "platform/process.h"
#include "store/store.h"

namespace zek::management {
namespace {

using testing::AgentTest;
using testing::Claude;
using testing::CodeOf;
using testing::HeldEngine;

// One managed call waiting in a held engine, on its own thread.
struct RunningCall {
  // Returns only once the call has passed the gate and waits inside the engine, so a test can act
  // on a call that is surely running. The agent must be ready to admit the call: WaitRunning has
  // no time limit and would wait forever after a refusal.
  RunningCall(std::shared_ptr<Agent> a) : engine(std::make_shared<HeldEngine>()), runner(std::move(a), engine) {
    result = std::async(std::launch::async, [this] { return runner.Run(Ctx(), Claude(), {}, {}); });
    engine->WaitRunning(1);
  }
  // The thread uses this object's members, so it has to end before they go. Releasing first lets a
  // call that was not cancelled finish; a future already read with get() is no longer valid and is
  // skipped.
  ~RunningCall() {
    engine->Release();
    if (result.valid()) result.wait();
  }
  // Declared before runner because members are built in this order and runner is given the engine.
  std::shared_ptr<HeldEngine> engine;
  Runner runner;
  std::future<engine::Outcome> result;
};

TEST_F(AgentTest, SignInMakesACustomerNode) {
  auto a = SignedIn();
  // The fixture records one "issuer product" line per sign-in, so this also proves that the
  // sign-in ran once.
  EXPECT_EQ(logins_, std::vector<std::string>{std::string(BuiltinIssuer()) + " zek"});
  EXPECT_EQ(a->Snapshot(), (AgentStatus{.personId = "person-1",
                                        .email = "ada@example.com",
                                        .signedIn = true,
                                        .url = server_->URL(),
                                        .node = "cnode-1",
                                        .state = "approved"}));
  State s = a->StateCopy();
  EXPECT_TRUE(s.Customer);
  EXPECT_TRUE(s.Session.starts_with("dpapi:"));

  auto login = server_->Requests("login");
  ASSERT_EQ(login.size(), 1u);
  // Compares the exact text, so the order of the members in LoginRequest matters here.
  EXPECT_EQ(login[0].body, R"({"accessToken":"access-token-1","appVersion":"1.4.0-test","installationId":")" +
                               s.Installation + R"("})");
  EXPECT_FALSE(login[0].headers.Has("Idempotency-Key"));
  // The first sync ran at once: check, then heartbeat, with the session.
  auto check = server_->Requests("check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0].body, "{}");
  EXPECT_FALSE(check[0].headers.Get("X-VYR-Session").empty());
  auto hb = server_->Requests("heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].headers.Get("X-ZEK-Node"), "cnode-1");
  EXPECT_EQ(hb[0].headers.Get("X-VYR-Session"), check[0].headers.Get("X-VYR-Session"));
  // The access token is never kept.
  EXPECT_EQ(storage_->Get().find("access-token-1"), std::string::npos);
  EXPECT_TRUE(a->CheckM1());
}

TEST_F(AgentTest, SignInFailures) {
  // The browser sign-in fails: nothing is sent.
  access_token_ = "";
  // The fixture reads access_token_ when the sign-in runs, so the same agent fails now and can
  // succeed once the token is back. Its own error text is replaced by the agent's code.
  auto a = OpenAgent();
  EXPECT_EQ(CodeOf(a->SignIn(Ctx())), "ZEK_IDENTITY_LOGIN_FAILED");
  EXPECT_TRUE(server_->Requests().empty());
  access_token_ = "access-token-1";

  struct Case {
    std::string reply;
    std::string code;
  };
  // All are sent with status 200 and lack something needed: the session token, the person and the
  // node token, in that order.
  const Case cases[] = {
      {R"({"nodeId":"n","nodeToken":"t","personId":"p","email":"e"})", "ZEK_IDENTITY_LOGIN_FAILED"},
      {R"({"nodeId":"n","nodeToken":"t","sessionToken":"s","email":"e"})", "ZEK_IDENTITY_LOGIN_FAILED"},
      {R"({"nodeId":"n","sessionToken":"s","personId":"p"})", "ZEK_IDENTITY_LOGIN_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A scripted reply serves one request, so nothing is left over for the successful sign-in at
    // the end.
    server_->Script("login", {200, c.reply});
    EXPECT_EQ(CodeOf(a->SignIn(Ctx())), c.code);
    EXPECT_FALSE(a->Snapshot().signedIn);
    EXPECT_FALSE(a->StateCopy().Customer);
  }
  // A reply without e-mail is accepted.
  server_->SetPerson("person-1", "");
  ASSERT_TRUE(a->SignIn(Ctx()));
  EXPECT_EQ(a->Snapshot().email, "");
  EXPECT_TRUE(a->Snapshot().signedIn);
}

TEST_F(AgentTest, IdentityChecksKeepTheLease) {
  struct Case {
    std::string name;
    std::function<void(fake::Server&)> setup;
    std::string code;
  };
  // The clock stands still, so the limits are exact: a lease may end up to 35 s ahead, 36 s is
  // refused, and so is one that ends now or earlier.
  const Case cases[] = {
      {"30 s", [](fake::Server& s) { s.SetLease(std::chrono::seconds(30)); }, ""},
      {"exactly 35 s", [](fake::Server& s) { s.SetLease(std::chrono::seconds(35)); }, ""},
      {"36 s", [](fake::Server& s) { s.SetLease(std::chrono::seconds(36)); }, "ZEK_IDENTITY_LOGIN_REQUIRED"},
      {"60 s", [](fake::Server& s) { s.SetLease(std::chrono::seconds(60)); }, "ZEK_IDENTITY_LOGIN_REQUIRED"},
      {"past", [](fake::Server& s) { s.SetLease(-std::chrono::seconds(1)); }, "ZEK_IDENTITY_LOGIN_REQUIRED"},
      {"now", [](fake::Server& s) { s.SetLease(Duration(0)); }, "ZEK_IDENTITY_LOGIN_REQUIRED"},
      {"another person", [](fake::Server& s) { s.SetPerson("person-2", "bob@example.com"); },
       "ZEK_IDENTITY_LOGIN_REQUIRED"},
      {"session refused",
       [](fake::Server& s) {
         s.Script("check", {401, R"({"error":"SESSION_INVALID"})"});
       },
       "ZEK_MANAGEMENT_HTTP_401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh storage gives each case a node of its own. The server is shared, so the lease and
    // person changed by the case before must be put back before signing in.
    storage_ = std::make_shared<testing::MemStorage>();
    server_->SetLease(std::chrono::seconds(30));
    server_->SetPerson("person-1", "ada@example.com");
    auto a = SignedIn();
    // Started before the setup, so the sync meets a call that was admitted under a good lease.
    RunningCall call(a);
    c.setup(*server_);
    EXPECT_EQ(CodeOf(a->Sync(Ctx())), c.code);
    EXPECT_EQ(a->Snapshot().signedIn, c.code.empty());
    EXPECT_EQ(a->Snapshot().error, c.code);
    if (c.code.empty()) {
      EXPECT_TRUE(a->CheckM1());
      // The call is still held here; the destructor of RunningCall releases it.
      continue;
    }
    // The gate gives the same code whatever the sync reported, for instance after a 401.
    EXPECT_EQ(CodeOf(a->CheckM1()), "ZEK_IDENTITY_LOGIN_REQUIRED");
    // The running call was cancelled.
    EXPECT_TRUE(Is(call.result.get().Err, kCanceled));
  }
}

TEST_F(AgentTest, ExpiredLeaseCancelsTheRunningCall) {
  server_->SetLease(std::chrono::seconds(1));
  auto a = SignedIn();
  RunningCall call(a);
  // Only the test's clock jumps. The lease watcher wakes in real time, every 200 ms, and compares
  // against that clock, so get() returns soon after. Advancing by exactly the lease is enough
  // because the end itself counts as expired.
  clock_.Advance(std::chrono::seconds(1));  // the lease ends now
  auto out = call.result.get();
  EXPECT_TRUE(Is(out.Err, kCanceled));
  State s = a->StateCopy();
  // The cancelled call still leaves its one event, which waits here because no sync has run since.
  ASSERT_EQ(s.Pending.size(), 1u);
  EXPECT_NE(s.Pending[0].data.bytes.find(R"("status":"cancelled")"), std::string::npos);
  EXPECT_FALSE(a->Snapshot().signedIn);
  EXPECT_EQ(CodeOf(call.runner.Run(Ctx(), Claude(), {}, {})), "ZEK_IDENTITY_LOGIN_REQUIRED");
}

// The clock has not moved, so most of the 30 s lease is left, yet a failed check closes it at
// once.
TEST_F(AgentTest, UnreachableServerClosesTheLease) {
  auto a = SignedIn();
  server_->Close();
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_MANAGEMENT_UNREACHABLE");
  EXPECT_FALSE(a->Snapshot().signedIn);
}

// The failed logout is reported, but the local side is finished anyway: the call is cancelled and
// the session dropped, while the person and e-mail stay known.
TEST_F(AgentTest, SignOutWithTheServerDown) {
  auto a = SignedIn();
  RunningCall call(a);
  server_->Close();
  EXPECT_EQ(CodeOf(a->SignOut(Ctx())), "ZEK_MANAGEMENT_UNREACHABLE");
  EXPECT_TRUE(Is(call.result.get().Err, kCanceled));
  auto st = a->Snapshot();
  EXPECT_EQ(st.personId, "person-1");
  EXPECT_EQ(st.email, "ada@example.com");
  EXPECT_FALSE(st.signedIn);
  EXPECT_EQ(st.error, "ZEK_IDENTITY_LOGIN_REQUIRED");
  EXPECT_EQ(a->StateCopy().Session, "");
  EXPECT_EQ(CodeOf(a->CheckM1()), "ZEK_IDENTITY_LOGIN_REQUIRED");
}

TEST_F(AgentTest, SignOutAndSignInAgain) {
  auto a = SignedIn();
  std::string installation = a->StateCopy().Installation;
  ASSERT_TRUE(a->SignOut(Ctx()));
  ASSERT_EQ(server_->Requests("logout").size(), 1u);
  EXPECT_FALSE(server_->Requests("logout")[0].headers.Get("X-VYR-Session").empty());
  // Later syncs fail without asking the server.
  size_t seen = server_->Requests().size();
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_IDENTITY_LOGIN_REQUIRED");
  EXPECT_EQ(server_->Requests().size(), seen);

  // A revoked customer node comes back only by signing in again.
  server_->SetNodeStatus("revoked");
  // Signing in succeeds even though the node is revoked; the refusal shows in the state, not in
  // the result.
  ASSERT_TRUE(a->SignIn(Ctx()));
  EXPECT_EQ(a->Snapshot().state, "revoked");
  server_->SetNodeStatus("approved");
  ASSERT_TRUE(a->SignIn(Ctx()));
  EXPECT_EQ(a->Snapshot().state, "approved");
  // Each sign-in got a new node: cnode-1 from the fixture, cnode-2 while revoked, cnode-3 now. The
  // installation id stays the same throughout.
  EXPECT_EQ(a->Snapshot().node, "cnode-3");
  EXPECT_TRUE(a->Snapshot().signedIn);
  EXPECT_EQ(a->StateCopy().Installation, installation);
}

// Without a customer there is no session to end, so no request is sent. Running calls are
// cancelled all the same, and the error left behind lasts only until the next good sync.
TEST_F(AgentTest, SignOutOnANodeThatIsNoCustomer) {
  auto a = Enrolled();
  RunningCall call(a);
  size_t seen = server_->Requests().size();
  ASSERT_TRUE(a->SignOut(Ctx()));
  EXPECT_TRUE(Is(call.result.get().Err, kCanceled));
  EXPECT_EQ(server_->Requests().size(), seen);
  EXPECT_EQ(a->Snapshot().error, "ZEK_IDENTITY_LOGIN_REQUIRED");
  ASSERT_TRUE(a->Sync(Ctx()));
  EXPECT_EQ(a->Snapshot().error, "");
}

// A node enrolled with a code refuses a customer sign-in before anything
// changes: its stored address stays, so requests stay refused while it
// differs from the address this build fixes.
TEST_F(AgentTest, CodeEnrolledNodeRefusesASignIn) {
  auto st = store::Store::Open(tmp_ / "zek.db");
  ASSERT_TRUE(st) << st.error().Text();
  auto store = std::move(*st);
  auto storage = std::make_shared<SettingsStorage<store::Store>>(*store);
  {
    // The block lets go of the first agent before a second one opens on the same storage.
    auto a = *Agent::Open(storage, Opts());
    ASSERT_TRUE(a->Configure(Ctx(), server_->URL(), "CODE-1"));
    ASSERT_TRUE(a->Sync(Ctx()));
  }
  auto o = Opts();
  // Differs from the address stored by the first agent, which is what causes the mismatch.
  o.FixedURL = "https://manage.example.com/api/zek/v1";
  auto a = *Agent::Open(storage, o);
  EXPECT_EQ(a->Snapshot().error, "ZEK_MANAGEMENT_ENDPOINT_MISMATCH");

  // Reads the row with the sqlite3 program, outside the agent and the store. The update time is
  // read too, so a save of an unchanged value can be noticed.
  auto row = [&] {
    std::string out;
    auto p = platform::Process::Start(
        {.Program = "sqlite3",
         .Args = {tmp_ / "zek.db", "SELECT value, updated_at FROM settings WHERE key = 'management.runtime.v1'"}});
    EXPECT_TRUE(p);
    auto done = (*p)->Wait(Ctx(), {.OnStdout = [&](std::string_view s) { out += s; }});
    EXPECT_FALSE(done.Err) << done.Err.Text();
    return out;
  };
  std::string before = row();
  // Makes sure the row was really read; two empty outputs would also compare equal below.
  ASSERT_NE(before.find(server_->URL()), std::string::npos);
  size_t seen = server_->Requests().size();
  EXPECT_EQ(CodeOf(a->SignIn(Ctx())), "ZEK_IDENTITY_LEGACY_DEVICE");
  EXPECT_EQ(row(), before);
  EXPECT_EQ(server_->Requests().size(), seen);
  EXPECT_EQ(a->Snapshot().error, "ZEK_MANAGEMENT_ENDPOINT_MISMATCH");
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_MANAGEMENT_ENDPOINT_MISMATCH");
  // Neither the refused sign-in nor the refused sync reached the server.
  EXPECT_EQ(server_->Requests().size(), seen);
}

}  // namespace
}  // namespace zek::management
