/*
 * Checks when a managed call may run, what audit event it leaves, and how those events chain
 * together. A test puts a state into storage, opens an agent on it and asks the gate directly or
 * through a runner, whose engine either returns a canned outcome or holds its calls until they are
 * released. A finished managed call becomes a pending event in the agent's state, which Sync
 * uploads to the test server. The order of steps matters throughout: state must be stored before
 * the agent is opened, and held calls must be seen running before a test counts or cancels them.
 */
#include "management/runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "base/codec.h"
#include "management/fixture_test.h"
#include "platform/process.h"

#include <re2/re2.h>

namespace zek::management {
namespace {

using testing::AgentTest;
using testing::Claude;
using testing::CodeOf;
using testing::FixedEngine;
using testing::HeldEngine;
using testing::MemStorage;

// A parse failure is recorded without stopping the test, because a function that returns a value
// cannot use the fatal ASSERT form.
Policy PolicyOf(std::string_view text) {
  Policy p;
  EXPECT_TRUE(json::Read(text, p));
  return p;
}

// Numbers the events from 1 but leaves their times and hashes unset, so they do not form a valid
// chain. They serve where just the length of the queue counts; n = 0 gives an empty list.
json::List<AuditEvent> Events(int n) {
  json::List<AuditEvent> out = json::List<AuditEvent>::Empty();
  for (int i = 1; i <= n; ++i) out.push_back(AuditEvent{.seq = i, .type = "runtime.call", .data = json::Raw{"{}"}});
  return out;
}

// Starts n managed calls that wait in the held engine; Finish releases and
// joins them.
class Calls {
 public:
  // Returns once the engine reports n running calls, so a gate check made afterwards sees exactly
  // that load. The calls pass the gate themselves: with a limit of 2, the second one starts while
  // one is running.
  Calls(std::shared_ptr<Agent> a, int n) : engine_(std::make_shared<HeldEngine>()) {
    Runner r(std::move(a), engine_);
    for (int i = 0; i < n; ++i) {
      // The runner is captured by value because r dies with the constructor while the threads live
      // on. The copies share one engine, which is what lets a single WaitRunning and a single
      // Release cover them together.
      threads_.emplace_back([r]() mutable { (void)r.Run(Ctx(), Claude(), {}, {}); });
    }
    engine_->WaitRunning(n);
  }
  // Release has to come before the joins: a held call does not return by itself, so joining first
  // would block forever.
  ~Calls() {
    engine_->Release();
    for (auto& t : threads_) t.join();
  }

 private:
  // Shared with the runner copies inside the threads, and kept here so that the destructor can
  // release them.
  std::shared_ptr<HeldEngine> engine_;
  std::vector<std::thread> threads_;
};

// ------------------------------------------------------------ the gate

// A node enrolled at `url` in the given state.
State Node(const std::string& url, std::string status, std::optional<Policy> policy = std::nullopt,
           int64_t required = 0, int pending = 0) {
  // Fields that are not set here keep their defaults. With pending at 0 the event list is left
  // untouched, and an absent policy stays absent rather than becoming an empty one.
  State s;
  s.URL = url;
  s.Node = "node-1";
  s.Status = std::move(status);
  s.Policy = std::move(policy);
  s.RequiredRevision = required;
  if (pending > 0) s.Pending = Events(pending);
  return s;
}

// Several rows break two rules at once, and the expected code shows which is tested first.
// "address mismatch" is also pending, "save failed" also has a full queue, "queue full" also lacks
// its required policy, and "m1 off" also asks for a vendor that is not allowed.
TEST_F(AgentTest, GateRulesInOrder) {
  const std::string url = server_->URL();
  const std::string other = "https://other.example.com/api/zek/v1";
  // Google is listed but not allowed and xai is not listed, so the two ways of denying a vendor
  // get separate rows. Revision 2 meets a required 2 but not a required 3.
  const Policy all = PolicyOf(R"({"revision":2,"vendors":{
      "anthropic":{"allowed":true,"channels":["api","subscription"]},
      "openai":{"allowed":true,"channels":["api"]},"google":{"allowed":false,"channels":["api"]}},
      "workMode":{"m1Enabled":false,"maxConcurrency":2}})");
  // An M1 switch that is unset counts as on, unlike one set to false, and a concurrency of 0 means
  // no limit rather than no calls. Both copies differ from the base policy in that one field.
  Policy m1_unset = all, unlimited = all;
  m1_unset.workMode.m1Enabled.reset();
  unlimited.workMode.maxConcurrency = 0;
  State customer = Node(url, "approved");
  customer.Customer = true;
  customer.Session = "dpapi:x";
  // The URL stays empty, which is what makes this state unmanaged. Its status and policy would
  // refuse the M1 call to google in the table, so the pass proves that neither is consulted.
  State unmanaged;
  unmanaged.Status = "revoked";
  unmanaged.Policy = all;

  struct Case {
    std::string name;
    State state;
    std::string fixed;  // the build's fixed address
    int running;        // managed calls running
    bool save_fails;    // a save failed before the check
    bool m1;
    std::string vendor;
    std::string channel;
    // Empty when the check must pass.
    std::string code;
  };
  // The queue rule adds running calls to pending events and refuses at 2000: 2000 + 0 and 1999 + 1
  // are full, while 1999 + 0 passes. A running call counts because it will leave an event of its
  // own. The concurrency rule compares running calls with the limit, so 1 of 2 passes and 2 of 2
  // is refused.
  const Case cases[] = {
      // 1: a customer without a lease, before anything else
      {"lease lapsed", customer, other, 0, false, false, "", "", "ZEK_IDENTITY_LOGIN_REQUIRED"},
      // 2: the stored address is not the fixed one
      {"address mismatch", Node(url, "pending"), other, 0, false, false, "", "", "ZEK_MANAGEMENT_ENDPOINT_MISMATCH"},
      // 3: unmanaged installations pass everything
      {"unmanaged", unmanaged, "", 0, false, true, "google", "api", ""},
      // 4: every state but approved
      {"pending", Node(url, "pending"), "", 0, false, false, "", "", "ZEK_MANAGEMENT_NOT_APPROVED"},
      {"enrolment failed", Node(url, "enrollment_failed"), "", 0, false, true, "", "", "ZEK_MANAGEMENT_NOT_APPROVED"},
      {"revoked", Node(url, "revoked"), url, 0, false, false, "", "", "ZEK_MANAGEMENT_NOT_APPROVED"},
      // 5: a failed save, before the queue
      {"save failed", Node(url, "approved", {}, 0, 2000), "", 0, true, false, "", "", "ZEK_MANAGEMENT_STORAGE_FAILED"},
      // 6: calls and events waiting for the server
      {"queue full", Node(url, "approved", {}, 3, 2000), "", 0, false, false, "", "",
       "ZEK_MANAGEMENT_REPORT_QUEUE_FULL"},
      {"queue full with a call", Node(url, "approved", {}, 0, 1999), "", 1, false, false, "", "",
       "ZEK_MANAGEMENT_REPORT_QUEUE_FULL"},
      {"queue not yet full", Node(url, "approved", {}, 0, 1999), "", 0, false, false, "", "", ""},
      // 7: the required policy is not in force
      {"no policy yet", Node(url, "approved", {}, 3), "", 0, false, true, "", "", "ZEK_POLICY_NOT_EFFECTIVE"},
      {"older policy", Node(url, "approved", all, 3), "", 0, false, true, "", "", "ZEK_POLICY_NOT_EFFECTIVE"},
      // 8: no policy, nothing required
      {"no policy", Node(url, "approved"), url, 0, false, true, "xai", "subscription", ""},
      // 9: M1 switched off
      {"m1 off", Node(url, "approved", all, 2), "", 0, false, true, "google", "api", "ZEK_POLICY_M1_DISABLED"},
      {"m1 unset", Node(url, "approved", m1_unset), "", 0, false, true, "anthropic", "api", ""},
      // 10: no vendor asked
      {"no vendor", Node(url, "approved", all), "", 0, false, false, "", "", ""},
      // 11: the vendor and channel must be allowed
      {"vendor unlisted", Node(url, "approved", all), "", 0, false, false, "xai", "api", "ZEK_POLICY_PROVIDER_DENIED"},
      {"vendor not allowed", Node(url, "approved", all), "", 0, false, false, "google", "api",
       "ZEK_POLICY_PROVIDER_DENIED"},
      {"channel not listed", Node(url, "approved", all), "", 0, false, false, "openai", "subscription",
       "ZEK_POLICY_PROVIDER_DENIED"},
      {"vendor allowed", Node(url, "approved", all), "", 1, false, false, "openai", "api", ""},
      // 12: the concurrency limit
      {"at the limit", Node(url, "approved", all), "", 2, false, false, "anthropic", "subscription",
       "ZEK_POLICY_CONCURRENCY_LIMIT"},
      {"no limit", Node(url, "approved", unlimited), "", 3, false, false, "anthropic", "subscription", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<MemStorage>();
    // Stored before Open, which loads the state. A new storage and agent per row keep a failed
    // save or a leftover event from reaching the next row.
    storage->Put(json::Write(c.state));
    auto o = Opts();
    o.FixedURL = c.fixed;
    auto a = *Agent::Open(storage, o);
    if (c.save_fails) {
      // Failing starts after Open, so the agent loads normally and then learns of the trouble
      // through an append that cannot be saved.
      storage->SetFailing(true);
      EXPECT_FALSE(a->AppendEvent("runtime.call", "{}"));
    }
    // Declared last so that it is destroyed first: the calls finish and record their events while
    // this row's storage is still in place.
    Calls running(a, c.running);
    EXPECT_EQ(CodeOf(a->CheckExecution(c.m1, c.vendor, c.channel)), c.code);
  }
}

// The empty vendor list denies whatever vendor is named, so CheckM1 can pass just because it names
// none. It still honours the M1 switch.
TEST_F(AgentTest, CheckM1NeverAsksAboutVendors) {
  State s =
      Node(server_->URL(), "approved", PolicyOf(R"({"revision":1,"vendors":{},"workMode":{"maxConcurrency":1}})"));
  storage_->Put(json::Write(s));
  auto a = OpenAgent();
  EXPECT_EQ(CodeOf(a->CheckExecution(true, "anthropic", "api")), "ZEK_POLICY_PROVIDER_DENIED");
  EXPECT_TRUE(a->CheckM1());
  s.Policy->workMode.m1Enabled = false;
  // The edited state is written straight to storage, so a new agent is opened to load it.
  storage_->Put(json::Write(s));
  EXPECT_EQ(CodeOf(OpenAgent()->CheckM1()), "ZEK_POLICY_M1_DISABLED");
  // The core's M0 calls still pass an M1 switch that is off.
  EXPECT_EQ(CodeOf(OpenAgent()->CheckExecution(false, "", "")), "");
}

// ------------------------------------------------------------ calls and their events

// The data of the newest pending event.
json::Value LastData(Agent& a) {
  // The early return keeps back() from being called on an empty list, since the expectation above
  // it does not stop the function. The caller then gets an empty value and its own checks fail as
  // well.
  State s = a.StateCopy();
  EXPECT_FALSE(s.Pending.empty());
  if (s.Pending.empty()) return {};
  return *json::Parse(s.Pending.back().data.bytes);
}

// Each row feeds a canned outcome through a runner and compares the recorded event as exact text.
// The caller must get the engine's result and error back unchanged, whatever the event says.
TEST_F(AgentTest, CallEventData) {
  auto a = Enrolled();
  // The positions matter: 10 input, 20 output, 3 cache read and 4 cache create tokens, then the
  // amount. The four counts differ, so a swapped pair would show up in the event.
  engine::Usage official{true, 10, 20, 3, 4, 0.0125, "USD", "official"};
  auto result = [](engine::Usage u) {
    engine::CallResult r;
    r.Text = "done";
    r.Usage = std::move(u);
    return r;
  };
  struct Case {
    std::string name;
    engine::Outcome out;
    provider::Binding binding;
    // What the channel look-up answers. "sub" is recorded as "subscription", while "api" and
    // "other" are recorded as they are.
    std::string account_channel;
    bool m1;
    std::string want;  // the data without callId and elapsedMs
  };
  // One character over the longest label that is kept; the last row uses 96 characters and keeps
  // its model name.
  const std::string long_model(97, 'm');
  // Unknown usage leaves out the token counts, amount and currency instead of writing zeros. A
  // known amount without a currency gets "unknown". A failure carries the engine error's own code,
  // here "auth", while a plain error becomes "tool". Vendor and model names that do not fit a
  // label are replaced by "unknown", which keeps free text out of the event.
  const Case cases[] = {
      {"known official usage",
       {result(official), {}},
       Claude(),
       "api",
       false,
       R"({"amount":0.0125,"cacheCreate":4,"cacheRead":3,"channel":"api","costSource":"official","currency":"USD","failure":"","inputTokens":10,"mode":"M0","model":"claude-sonnet-4-5","outputTokens":20,"schema":1,"status":"completed","usageKnown":true,"vendor":"anthropic"})"},
      {"unknown usage",
       {result({false, 0, 0, 0, 0, 0, "", "unknown"}), {}},
       Claude(),
       "sub",
       true,
       R"({"channel":"subscription","costSource":"unknown","failure":"","mode":"M1","model":"claude-sonnet-4-5","schema":1,"status":"completed","usageKnown":false,"vendor":"anthropic"})"},
      {"estimate without currency",
       {result({true, 1, 2, 0, 0, 1e-7, "", "local_est"}), {}},
       {"openai", "gpt 5", "std", "a"},
       "api",
       false,
       R"({"amount":1e-7,"cacheCreate":0,"cacheRead":0,"channel":"api","costSource":"local_est","currency":"unknown","failure":"","inputTokens":1,"mode":"M0","model":"unknown","outputTokens":2,"schema":1,"status":"completed","usageKnown":true,"vendor":"openai"})"},
      {"engine failure",
       {{}, engine::MakeError("auth", "not logged in")},
       {"<x>", long_model, "std", "a"},
       "other",
       false,
       R"({"channel":"other","costSource":"","failure":"auth","mode":"M0","model":"unknown","schema":1,"status":"failed","usageKnown":false,"vendor":"unknown"})"},
      {"plain failure",
       {{}, Error("exit status 2")},
       {"google", std::string(96, 'g'), "std", "a"},
       "api",
       false,
       R"({"channel":"api","costSource":"","failure":"tool","mode":"M0","model":")" + std::string(96, 'g') +
           R"(","schema":1,"status":"failed","usageKnown":false,"vendor":"google"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The look-up gives the row's channel only for the account named in the binding, so the "api"
    // and "other" rows also prove that the runner passes the right account ID.
    Runner r(
        a, std::make_shared<FixedEngine>(c.out),
        [&](std::string_view account) { return account == c.binding.AccountID ? c.account_channel : "sub"; }, c.m1);
    auto out = r.Run(Ctx(), c.binding, {}, {});
    EXPECT_EQ(out.Result, c.out.Result);
    EXPECT_EQ(CodeOf(out), c.out.Err ? c.out.Err.Text() : "");
    // The agent is shared by the rows and does not sync between them, so events pile up and the
    // newest one belongs to this row.
    std::string data = a->StateCopy().Pending.back().data.bytes;
    // Everything but the call id and the elapsed time exactly as written,
    // members sorted by name.
    EXPECT_EQ(RE2::GlobalReplace(&data, R"("callId":"[0-9a-f-]{36}",|"elapsedMs":[0-9]+,)", ""), 2);
    EXPECT_EQ(data, c.want);
  }
  // Without a channel look-up every account counts as a subscription.
  Runner plain(a, std::make_shared<FixedEngine>());
  (void)plain.Run(Ctx(), Claude(), {}, {});
  EXPECT_EQ(LastData(*a).GetString("channel"), "subscription");
}

// Ends a held call in three ways: by its caller's cancel, by a deadline, and by closing the agent.
// A cancel is recorded as status "cancelled", but a deadline as "failed" with the failure
// "timeout".
TEST_F(AgentTest, CancelledAndTimedOutCalls) {
  auto a = Enrolled();
  {
    auto engine = std::make_shared<HeldEngine>();
    Runner r(a, engine);
    auto [ctx, cancel] = WithCancel(Ctx());
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return r.Run(ctx, Claude(), {}, {}); });
    // Without this wait the cancel could arrive before the call reaches the engine, and the test
    // would no longer cover a running call.
    engine->WaitRunning(1);
    cancel();
    // get() waits for Run to return, so the event is in place before LastData reads it.
    EXPECT_TRUE(Is(call.get().Err, kCanceled));
    auto d = LastData(*a);
    EXPECT_EQ(d.GetString("status"), "cancelled");
    EXPECT_EQ(d.GetString("failure"), "cancelled");
  }
  {
    Runner r(a, std::make_shared<HeldEngine>());
    // The deadline has passed by the time the call starts, so the held engine gives up by itself
    // and no second thread or Release is needed.
    auto [ctx, cancel] = WithDeadline(Ctx(), std::chrono::steady_clock::now());
    auto out = r.Run(ctx, Claude(), {}, {});
    EXPECT_TRUE(Is(out.Err, kDeadlineExceeded));
    auto d = LastData(*a);
    EXPECT_EQ(d.GetString("status"), "failed");
    EXPECT_EQ(d.GetString("failure"), "timeout");
  }
  // Close cancels the calls still running.
  auto engine = std::make_shared<HeldEngine>();
  Runner r(a, engine);
  auto call = std::async(std::launch::async, [&] { return r.Run(Ctx(), Claude(), {}, {}); });
  engine->WaitRunning(1);
  a->Close();
  EXPECT_TRUE(Is(call.get().Err, kCanceled));
  // The state stays readable after Close, and the event of the cancelled call is in it.
  EXPECT_EQ(LastData(*a).GetString("status"), "cancelled");
}

TEST_F(AgentTest, RefusedAndUnmanagedCallsLeaveNoEvent) {
  // Never enrolled: every call passes and nothing is written.
  auto fresh = OpenAgent();
  // Shared by both halves of the test, so its call counter shows which runs reached the engine.
  auto engine = std::make_shared<FixedEngine>(engine::Outcome{{.Text = "hi"}, {}});
  EXPECT_EQ(Runner(fresh, engine).Run(Ctx(), Claude(), {}, {}).Result.Text, "hi");
  EXPECT_EQ(storage_->Writes(), 0);
  EXPECT_EQ(fresh->Snapshot().pending, 0);

  // Pending: refused before the engine, nothing recorded.
  ASSERT_TRUE(fresh->Configure(Ctx(), server_->URL(), "CODE-1"));
  // Counted after Configure, so that saves made by enrolling are not blamed on the refused call.
  int writes = storage_->Writes();
  auto out = Runner(fresh, engine, {}, true).Run(Ctx(), Claude(), {}, {});
  EXPECT_EQ(CodeOf(out), "ZEK_MANAGEMENT_NOT_APPROVED");
  EXPECT_EQ(out.Result, engine::CallResult{});
  // The one call is the unmanaged run above; the refused run did not add to it.
  EXPECT_EQ(engine->calls.load(), 1);
  EXPECT_EQ(storage_->Writes(), writes);
}

// A save that fails after the engine has answered must not lose the answer: the result and the
// storage error come back together, and the event waits in memory.
TEST_F(AgentTest, UnsavedEventComesBackWithTheResult) {
  auto a = Enrolled();
  auto engine = std::make_shared<FixedEngine>(engine::Outcome{{.Text = "answer"}, {}});
  Runner r(a, engine);
  // Set after enrolment, so the first call still passes the gate and the failure strikes when its
  // event is saved.
  storage_->SetFailing(true);
  auto out = r.Run(Ctx(), Claude(), {}, {});
  EXPECT_EQ(out.Result.Text, "answer");
  EXPECT_EQ(CodeOf(out), "store: disk I/O error");
  EXPECT_EQ(a->Snapshot().error, "ZEK_MANAGEMENT_STORAGE_FAILED");
  EXPECT_EQ(a->Snapshot().pending, 1);  // kept in memory
  // Later calls are refused until a save goes through again.
  EXPECT_EQ(CodeOf(r.Run(Ctx(), Claude(), {}, {})), "ZEK_MANAGEMENT_STORAGE_FAILED");
  EXPECT_EQ(engine->calls.load(), 1);
  storage_->SetFailing(false);
  // The sync must come before the next call: it saves again, which lifts the refusal, and uploads
  // the waiting event.
  ASSERT_TRUE(a->Sync(Ctx()));
  EXPECT_EQ(CodeOf(r.Run(Ctx(), Claude(), {}, {})), "");
  // Just the first call's event was there to upload. The refused call left none, and the last call
  // ran after the sync.
  EXPECT_EQ(server_->Events().size(), 1u);
}

// ------------------------------------------------------------ the chain

TEST(Chain, LinksAndHashes) {
  auto storage = std::make_shared<MemStorage>();
  State s;
  s.URL = "https://m.example.com/api/zek/v1";
  s.Node = "n";
  s.Status = "approved";
  storage->Put(json::Write(s));
  // The start time has a quarter second, so 1500 ms later reads 01.75. The expected times also
  // show that trailing zeros of the fraction are dropped.
  testing::ManualClock clock{testing::kClockStart};
  zek::testing::TempDir tmp;
  auto a = *Agent::Open(storage, {.Now = clock.Fn()});
  // The odd spacing and the characters <&> show that data is compacted and escaped before it is
  // hashed and stored.
  ASSERT_TRUE(a->AppendEvent("runtime.call", R"({ "a" : "<&>" })"));
  clock.Advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(a->AppendEvent("runtime.call", R"({"b":1})"));
  State got = a->StateCopy();
  ASSERT_EQ(got.Pending.size(), 2u);
  const AuditEvent& first = got.Pending[0];
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.prevHash, "");
  EXPECT_EQ(first.at, "2027-01-15T08:00:00.25Z");
  // The hash covers the event's own JSON with the hash member present but empty, as it cannot
  // contain itself. Member order and escapes are part of the hashed bytes, so changing either
  // changes the hashes.
  std::string text =
      R"({"seq":1,"at":"2027-01-15T08:00:00.25Z","type":"runtime.call","prevHash":"","hash":"","data":{"a":"\u003c\u0026\u003e"}})";
  EXPECT_EQ(first.hash, Sha256Hex(text));
  EXPECT_EQ(first.data.bytes, R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(got.Pending[1].prevHash, first.hash);
  EXPECT_EQ(got.Pending[1].at, "2027-01-15T08:00:01.75Z");
  // The state keeps the number and hash of the newest event apart from the list, so the next event
  // can link to it.
  EXPECT_EQ(got.Seq, 2);
  EXPECT_EQ(got.Hash, got.Pending[1].hash);
  EXPECT_TRUE(VerifyChain(got.Pending));

  // Works on a copy, so each call starts from the intact chain and breaks one thing.
  auto broken = [&](std::function<void(json::List<AuditEvent>&)> f) {
    auto copy = got.Pending;
    f(copy);
    return CodeOf(VerifyChain(copy));
  };
  EXPECT_EQ(broken([](auto& e) { e[1].data.bytes = R"({"b":2})"; }),
            "audit chain: event 2: hash does not match its content");
  // Changing prevHash or seq also spoils the content hash, yet the link or the number is what gets
  // reported. Those two checks therefore come before the hash check.
  EXPECT_EQ(broken([](auto& e) { e[1].prevHash = e[1].hash; }),
            "audit chain: event 2: prevHash does not name the event before it");
  EXPECT_EQ(broken([](auto& e) { e[1].seq = 3; }), "audit chain: event 3: sequence number does not follow 1");
}

TEST(Chain, Labels) {
  EXPECT_EQ(label("claude-sonnet-4-5"), "claude-sonnet-4-5");
  EXPECT_EQ(label("models/gemini-2.5-pro:latest_v1"), "models/gemini-2.5-pro:latest_v1");
  EXPECT_EQ(label(std::string(96, 'a')), std::string(96, 'a'));
  // The explicit length in the last string keeps the bytes after the NUL; without it the string
  // would be just "a", a valid label.
  for (std::string bad : {std::string(97, 'a'), std::string("gpt 5"), std::string(""), std::string("-lead"),
                          std::string("a\n"), std::string("模型"), std::string("a\0b", 3)}) {
    EXPECT_EQ(label(bad), "unknown") << bad;
  }
}

// The events the server received re-hash and link from 1 across a restart,
// as an outside checker (Python's hashlib) sees them.
TEST_F(AgentTest, UploadedChainChecksOutside) {
  auto engine = std::make_shared<FixedEngine>(
      engine::Outcome{{.Text = "ok", .Usage = {true, 5, 6, 0, 0, 0.5, "USD", "official"}}, {}});
  {
    auto a = Enrolled();
    // Three events are uploaded by the first sync. The call after it leaves a fourth, which must
    // survive the restart in storage.
    for (int i = 0; i < 3; ++i) (void)Runner(a, engine).Run(Ctx(), Claude(), {}, {});
    ASSERT_TRUE(a->Sync(Ctx()));
    (void)Runner(a, engine, {}, true).Run(Ctx(), {"openai", "gpt-5<&>", "std", "b"}, {}, {});
    a->Close();
  }
  auto b = OpenAgent();  // the restart
  EXPECT_EQ(b->Snapshot().pending, 1);
  for (int i = 0; i < 2; ++i) {
    // Not a whole number of milliseconds, so the times being hashed carry longer fractions.
    clock_.Advance(std::chrono::nanoseconds(123456789));
    (void)Runner(b, engine).Run(Ctx(), Claude(), {}, {});
  }
  ASSERT_TRUE(b->Sync(Ctx()));
  auto events = server_->Events();
  // Three before the first sync, one carried over the restart and two after it.
  ASSERT_EQ(events.size(), 6u);

  auto check = [&](const std::vector<std::string>& lines) {
    std::string file = tmp_ / "events.jsonl";
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    zek::testing::WriteFile(file, all);
    auto p = platform::Process::Start(
        {.Program = "/usr/bin/python3", .Args = {std::string(ZEK_TESTDATA_DIR) + "/check_chain.py", file}});
    EXPECT_TRUE(p) << p.error().Text();
    std::string out;
    // Both streams go into one string, so a verdict is compared the same way whichever stream the
    // script writes it to.
    auto st = (*p)->Wait(
        Ctx(), {.OnStdout = [&](std::string_view s) { out += s; }, .OnStderr = [&](std::string_view s) { out += s; }});
    return std::make_pair(st.Code, out);
  };
  EXPECT_EQ(check(events), std::make_pair(0, std::string("ok: 6 events\n")));

  auto tampered = events;
  // Index 4 is event 5. Both words have nine letters, so the line stays valid JSON of the same
  // length and the hash alone gives the change away.
  tampered[4].replace(tampered[4].find("completed"), 9, "cancelled");
  EXPECT_EQ(check(tampered).second, "event 5: hash does not match its content\n");
  auto dropped = events;
  // Removing index 2 takes out event 3, so event 4 now follows event 2.
  dropped.erase(dropped.begin() + 2);
  EXPECT_EQ(check(dropped).second, "event 4: sequence number does not follow 2\n");
}

}  // namespace
}  // namespace zek::management
