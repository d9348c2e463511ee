/*
 * Drives the management agent through its life: opening a stored record, enrolling, syncing
 * policy, uploading audit events and closing. Except for the policy rules, which are checked
 * directly, the cases use a fake server from the fixture: a test sets what the server reports or
 * scripts a reply, calls the agent, then compares the recorded requests, the snapshot and the
 * stored text. What is set on the server outlasts one agent, so tests that loop over several
 * agents give each its own storage and, where needed, put the server's settings back. Errors are
 * compared by their text, with an empty text for success.
 */
#include "management/agent.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/codec.h"
#include "management/fixture_test.h"
#include "management/protocol.h"
#include "secret/secret.h"

namespace zek::management {
namespace {

using testing::AgentTest;
using testing::Claude;
using testing::CodeOf;
using testing::HeldEngine;
using testing::MemStorage;

// The storage comparisons further down hold the agent's saves to this same writer, so a record
// built here opens like one the agent saved.
std::string StateText(const State& s) { return json::Write(s); }

// ------------------------------------------------------------ opening

TEST_F(AgentTest, FreshInstallationIsNotConfigured) {
  auto o = Opts();
  o.FixedURL = server_->URL();
  auto a = OpenAgent(o);
  EXPECT_EQ(a->Snapshot(), (AgentStatus{.url = server_->URL(), .state = "not_configured"}));
  // The exact text holds the member names and their order, and shows that empty members are
  // written too, not left out.
  EXPECT_EQ(json::Write(a->Snapshot()),
            R"({"personId":"","email":"","signedIn":false,"url":")" + server_->URL() +
                R"(","node":"","state":"not_configured","revision":0,"pending":0,"error":""})");
}

TEST_F(AgentTest, OpeningReadsTheStoredState) {
  struct Case {
    std::string name;
    std::string stored;
    // Empty means Open must succeed, and the state and error below are compared; otherwise no
    // agent exists to take a snapshot of.
    std::string open_error;
    std::string state;
    std::string error;
  };
  // An enrolment cut off half way leaves "enrolling" in the record. Opening turns that into a
  // failed enrolment with the general code, a state from which a new attempt is possible.
  State enrolling;
  enrolling.URL = server_->URL();
  enrolling.Status = "enrolling";
  State bad_url;
  // The stored address goes through the address check at opening, so a plain http one fails Open
  // as a whole.
  bad_url.URL = "http://example.com/api/zek/v1";
  // The lenient record has lower-case member names and an unknown member, and is still read. A
  // number where Status needs text fails the open just as bytes that are no JSON do; no part of
  // such a record is used.
  const Case cases[] = {
      {"interrupted enrolment", StateText(enrolling), "", "enrollment_failed", "ZEK_MANAGEMENT_ENROLLMENT_FAILED"},
      {"lenient names", R"({"status":"pending","node":"n-1","url":")" + server_->URL() + R"(","Extra":1})", "",
       "pending", ""},
      {"undecodable", R"({"Status":7})", "ZEK_MANAGEMENT_STATE_INVALID", "", ""},
      {"not JSON", "\xff{", "ZEK_MANAGEMENT_STATE_INVALID", "", ""},
      {"stored plain http", StateText(bad_url), "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<MemStorage>();
    storage->Put(c.stored);
    auto a = Agent::Open(storage, Opts());
    if (!c.open_error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.open_error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->Snapshot().state, c.state);
    EXPECT_EQ((*a)->Snapshot().error, c.error);
  }
}

TEST_F(AgentTest, StateIsWrittenWithEveryMemberInOrder) {
  auto a = Enrolled();
  // The agent keeps the written text of each pending event and reuses it at every save. The "<" in
  // the data would show up any difference in escaping between those kept texts and a plain write
  // of the whole state.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->AppendEvent("runtime.call", R"({"i":")" + std::to_string(i) + R"(<"})"));
  std::string text = storage_->Get();
  EXPECT_EQ(text, json::Write(a->StateCopy()));
  const char* members[] = {"Customer",        "PersonID", "Email",        "Session", "RequiredRevision",
                           "EnrollmentError", "URL",      "Installation", "Node",    "Token",
                           "Status",          "Policy",   "Seq",          "Hash",    "Pending"};
  // Each search starts where the last member was found, so a member written only before its
  // predecessor is not found. This checks the order as well as the presence.
  size_t at = 0;
  for (const char* m : members) {
    size_t found = text.find("\"" + std::string(m) + "\":", at);
    ASSERT_NE(found, std::string::npos) << m << " in " << text;
    at = found;
  }
  State s = a->StateCopy();
  ASSERT_TRUE(s.Token.starts_with("dpapi:"));
  auto token = secret::Unprotect(s.Token);
  ASSERT_TRUE(token);
  // The whole record is searched, so a plain copy of the token in some other member would fail
  // here too.
  EXPECT_EQ(text.find(*token), std::string::npos);
}

// ------------------------------------------------------------ enrolment

TEST_F(AgentTest, AddressCheck) {
  struct Case {
    std::string url;
    std::string code;
  };
  const std::string base = server_->URL();
  const Case cases[] = {
      {"  " + base + "/ ", ""},
      {base + "//", ""},
      {"http" + base.substr(5), "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
      {base + "?x=1", "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
      {base + "?", "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
      {base + "#top", "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
      {base + "/x", "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
      {"https://user@" + base.substr(8), "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
      {"https:///api/zek/v1", "ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Fresh storage for each address: after a success the node is registered, and a further
    // Configure on the same record would answer ALREADY_REGISTERED whatever the address.
    auto storage = std::make_shared<MemStorage>();
    auto a = *Agent::Open(storage, Opts());
    EXPECT_EQ(CodeOf(a->Configure(Ctx(), c.url, "CODE-1")), c.code);
  }
  // With a fixed address any other address is locked out before it is
  // checked.
  size_t seen = server_->Requests().size();
  auto o = Opts();
  o.FixedURL = "https://manage.example.com/api/zek/v1";
  auto a = OpenAgent(o);
  EXPECT_EQ(CodeOf(a->Configure(Ctx(), "http://elsewhere", "CODE-1")), "ZEK_MANAGEMENT_ENDPOINT_LOCKED");
  EXPECT_EQ(CodeOf(a->Configure(Ctx(), base, "CODE-1")), "ZEK_MANAGEMENT_ENDPOINT_LOCKED");
  // A locked address is turned away before anything is sent, and it leaves no failed enrolment in
  // the state, unlike an attempt the server refuses.
  EXPECT_EQ(server_->Requests().size(), seen);
  EXPECT_EQ(a->Snapshot().state, "not_configured");
}

TEST_F(AgentTest, EnrolmentStaysPendingUntilAHeartbeat) {
  auto a = OpenAgent();
  ASSERT_TRUE(a->Configure(Ctx(), server_->URL(), "CODE-1"));
  auto reg = server_->Requests("register");
  ASSERT_EQ(reg.size(), 1u);
  State s = a->StateCopy();
  EXPECT_EQ(reg[0].headers.Get("Idempotency-Key"), s.Installation);
  EXPECT_EQ(reg[0].headers.Get("X-ZEK-Version"), "1.4.0-test");
  EXPECT_EQ(reg[0].headers.Get("Content-Type"), "application/json");
  // The node has no token before it is registered; the enrolment code in the body takes its place.
  EXPECT_FALSE(reg[0].headers.Has("Authorization"));
  // Request bodies have their members in alphabetical order, unlike the state record, and
  // comparing the exact text holds them to it.
  EXPECT_EQ(reg[0].body, R"({"appVersion":"1.4.0-test","channel":"stable","enrollment":"CODE-1","installationId":")" +
                             s.Installation + R"(","product":"zek"})");
  // The server said "approved"; the node waits for its first heartbeat.
  EXPECT_EQ(a->Snapshot().state, "pending");
  EXPECT_EQ(a->Snapshot().node, "node-1");
  // A successful registration alone does not open the gate: while the node is pending, work is
  // refused.
  EXPECT_EQ(CodeOf(a->CheckM1()), "ZEK_MANAGEMENT_NOT_APPROVED");

  ASSERT_TRUE(a->Sync(Ctx()));
  EXPECT_EQ(a->Snapshot().state, "approved");
  auto hb = server_->Requests("heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].path, "/nodes/node-1/heartbeat");
  EXPECT_EQ(hb[0].headers.Get("X-ZEK-Node"), "node-1");
  EXPECT_TRUE(hb[0].headers.Get("Authorization").starts_with("Bearer "));
  // No policy has been taken over yet, so policyRevision is 0. The expected time is read after the
  // sync, so the fixture's clock must stand still for the texts to match.
  EXPECT_EQ(hb[0].body, R"({"appVersion":"1.4.0-test","at":")" + clock_.Now().FormatRFC3339Nano() +
                            R"(","busy":false,"effective":{"manifestRevision":0,"policyRevision":0}})");

  // An enrolled node refuses a second code and stays approved. The same code text from a 409 reply
  // to a first attempt ends in "enrollment_failed" instead, as the next test shows.
  EXPECT_EQ(CodeOf(a->Configure(Ctx(), server_->URL(), "CODE-2")), "ZEK_MANAGEMENT_ALREADY_REGISTERED");
  EXPECT_EQ(a->Snapshot().state, "approved");
}

TEST_F(AgentTest, FailedEnrolments) {
  struct Case {
    std::string name;
    fake::Reply reply;
    std::string code;
  };
  // Known error names in a reply become the agent's own codes; other statuses become
  // ZEK_MANAGEMENT_HTTP_ and the number, so 503 gives HTTP_503 and a redirect is reported as 302,
  // not followed. A 200 without a token or with an unexpected status is refused as well. The
  // oversized body is 2097153 bytes, one more than kMaxReply.
  const Case cases[] = {
      {"code refused", {400, R"({"error":"ZEK_ENROLLMENT_CODE_INVALID"})"}, "ZEK_MANAGEMENT_CODE_INVALID"},
      {"already there", {409, R"({"error":"ZEK_NODE_ALREADY_REGISTERED"})"}, "ZEK_MANAGEMENT_ALREADY_REGISTERED"},
      {"revoked", {403, R"({"error":"NODE_REVOKED"})"}, "ZEK_MANAGEMENT_REVOKED"},
      {"other status", {503, "down for maintenance"}, "ZEK_MANAGEMENT_HTTP_503"},
      {"no token", {200, R"({"nodeId":"n","status":"pending"})"}, "ZEK_MANAGEMENT_REGISTER_INVALID"},
      {"odd status", {200, R"({"nodeId":"n","nodeToken":"t","status":"revoked"})"}, "ZEK_MANAGEMENT_REGISTER_INVALID"},
      {"oversized", {200, std::string(kMaxReply + 1, ' ')}, "ZEK_MANAGEMENT_RESPONSE_INVALID"},
      {"redirect", {302, ""}, "ZEK_MANAGEMENT_HTTP_302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto storage = std::make_shared<MemStorage>();
    auto a = *Agent::Open(storage, Opts());
    // The scripted reply answers one registration. The retry at the end of the loop body relies on
    // getting the server's ordinary answer again.
    server_->Script("register", c.reply);
    EXPECT_EQ(CodeOf(a->Configure(Ctx(), server_->URL(), "CODE-1")), c.code);
    EXPECT_EQ(a->Snapshot().state, "enrollment_failed");
    EXPECT_EQ(a->Snapshot().error, c.code);
    // Saved so, and a retry is allowed.
    auto again = *Agent::Open(storage, Opts());
    EXPECT_EQ(again->Snapshot().error, c.code);
    EXPECT_TRUE(again->Configure(Ctx(), server_->URL(), "CODE-1"));
  }
  // A decoding failure of a successful reply is not a code.
  auto a = *Agent::Open(std::make_shared<MemStorage>(), Opts());
  server_->Script("register", {200, "[]"});
  EXPECT_FALSE(a->Configure(Ctx(), server_->URL(), "CODE-1"));
  // The caller receives the decoder's own text, so above only the failure is checked; the snapshot
  // shows the general code in its place.
  EXPECT_EQ(a->Snapshot().error, "ZEK_MANAGEMENT_ENROLLMENT_FAILED");

  // Unreachable.
  std::string url = server_->URL();
  // This has to come last, as everything above needs the server. With no reply there is no status
  // to report, hence a code of its own.
  server_->Close();
  auto b = *Agent::Open(std::make_shared<MemStorage>(), Opts());
  EXPECT_EQ(CodeOf(b->Configure(Ctx(), url, "CODE-1")), "ZEK_MANAGEMENT_UNREACHABLE");
  EXPECT_EQ(b->Snapshot().state, "enrollment_failed");
}

// ------------------------------------------------------------ sync and policy

TEST_F(AgentTest, PolicyRevisionIsAcknowledgedAtEverySync) {
  auto a = Enrolled();
  server_->SetRevision(7);
  ASSERT_TRUE(a->Sync(Ctx()));
  ASSERT_TRUE(a->Sync(Ctx()));
  // Two syncs fetch the policy once, because the second finds revision 7 already in force, but
  // each sends a receipt. Both receipts carry the key "policy-7-effective", which marks the second
  // as a repeat of the first.
  EXPECT_EQ(server_->Requests("policy").size(), 1u);
  auto receipts = server_->Requests("receipt");
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& r : receipts) {
    EXPECT_EQ(r.headers.Get("Idempotency-Key"), "policy-7-effective");
    EXPECT_EQ(r.body,
              R"({"at":")" + clock_.Now().FormatRFC3339Nano() + R"(","reason":"","revision":7,"state":"effective"})");
  }
  EXPECT_EQ(a->Snapshot().revision, 7);
  EXPECT_TRUE(a->CheckM1());

  // A required revision of 0 skips the policy and the receipts.
  server_->SetRevision(0);
  ASSERT_TRUE(a->Sync(Ctx()));
  EXPECT_EQ(server_->Requests("receipt").size(), 2u);
}

TEST_F(AgentTest, RejectedPolicyKeepsTheOldOneAndClosesTheGate) {
  auto a = Enrolled();
  server_->SetRevision(1);
  ASSERT_TRUE(a->Sync(Ctx()));
  server_->SetRevision(2);
  server_->SetPolicy(
      R"({"revision":2,"vendors":{},"workMode":{"budgetCapUsdPerRound":0.5},"gateway":{"mode":""},"locked":[]})");
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_POLICY_BUDGET_ENFORCEMENT_UNSUPPORTED");
  auto receipts = server_->Requests("receipt");
  // The first receipt is for revision 1. The second reports the refusal of revision 2 and is sent
  // although the sync itself ends in an error.
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[1].headers.Get("Idempotency-Key"), "policy-2-rejected");
  protocol::Receipt r;
  ASSERT_TRUE(json::Read(receipts[1].body, r));
  EXPECT_EQ(r.state, "rejected");
  EXPECT_EQ(r.reason, "ZEK_POLICY_BUDGET_ENFORCEMENT_UNSUPPORTED");
  EXPECT_EQ(a->Snapshot().revision, 1);
  EXPECT_EQ(a->Snapshot().error, "ZEK_POLICY_BUDGET_ENFORCEMENT_UNSUPPORTED");
  // The node still holds revision 1 while the server requires 2. It does not carry on under the
  // old rules: M1 work and, with false below, calls outside M1 are both held back.
  EXPECT_EQ(CodeOf(a->CheckM1()), "ZEK_POLICY_NOT_EFFECTIVE");
  EXPECT_EQ(CodeOf(a->CheckExecution(false, "openai", "api")), "ZEK_POLICY_NOT_EFFECTIVE");
}

TEST_F(AgentTest, SyncFailures) {
  struct Case {
    std::string name;
    std::function<void(fake::Server&)> setup;
    std::string code;
  };
  // Each case starts from revision 3. Requiring 2 is a step back; requiring 4 while the policy
  // itself says 5 means the two answers disagree; revision 4 without vendors breaks a policy rule.
  // In the receipt case the revision in force is already right and just the acknowledgement fails.
  const Case cases[] = {
      {"odd node status", [](fake::Server& s) { s.SetNodeStatus("sleeping"); }, "ZEK_MANAGEMENT_STATUS_INVALID"},
      {"rollback", [](fake::Server& s) { s.SetRevision(2); }, "ZEK_MANAGEMENT_POLICY_ROLLBACK"},
      {"revision changed",
       [](fake::Server& s) {
         s.SetRevision(4);
         s.SetPolicy(R"({"revision":5,"vendors":{}})");
       },
       "ZEK_MANAGEMENT_POLICY_REVISION_CHANGED"},
      {"policy invalid",
       [](fake::Server& s) {
         s.SetRevision(4);
         s.SetPolicy(R"({"revision":4})");
       },
       "ZEK_POLICY_INVALID"},
      {"receipt refused",
       [](fake::Server& s) {
         s.SetRevision(3);
         s.Script("receipt", {500, "{}"});
       },
       "ZEK_MANAGEMENT_HTTP_500"},
      {"heartbeat as revoked node",
       [](fake::Server& s) {
         s.Script("heartbeat", {403, R"({"error":"NODE_REVOKED"})"});
       },
       "ZEK_MANAGEMENT_REVOKED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record makes Enrolled start over, and the next three lines undo what the previous case
    // set on the shared server. Without them the agent would not begin at revision 3.
    storage_ = std::make_shared<MemStorage>();
    server_->SetNodeStatus("approved");
    server_->SetRevision(3);
    server_->SetPolicy(R"({"revision":3,"vendors":{}})");
    auto a = Enrolled();
    ASSERT_EQ(a->Snapshot().revision, 3);
    c.setup(*server_);
    EXPECT_EQ(CodeOf(a->Sync(Ctx())), c.code);
    EXPECT_EQ(a->Snapshot().error, c.code);
    EXPECT_EQ(a->Snapshot().revision, 3);
    // A later good sync clears the fault.
    server_->SetNodeStatus("approved");
    // The policy text may still be the one a case set, say revision 5. That does no harm, since
    // the agent already holds revision 3 and does not fetch it again.
    server_->SetRevision(3);
    // This holds for the NODE_REVOKED reply too: an error reply to a heartbeat is a passing fault,
    // while a heartbeat that answers with status "revoked" is final, as the next test shows.
    ASSERT_TRUE(a->Sync(Ctx()));
    EXPECT_EQ(a->Snapshot().error, "");
  }
}

TEST_F(AgentTest, RevokedNodeStaysRevoked) {
  auto a = Enrolled();
  server_->SetNodeStatus("revoked");
  // Learning of the revocation counts as a successful sync; it is the following one that fails.
  ASSERT_TRUE(a->Sync(Ctx()));
  EXPECT_EQ(a->Snapshot().state, "revoked");
  EXPECT_EQ(CodeOf(a->CheckM1()), "ZEK_MANAGEMENT_NOT_APPROVED");
  server_->SetNodeStatus("approved");
  // A server that says "approved" again does not bring the node back, and opening the record anew
  // gives the same state, so the revocation is saved.
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_MANAGEMENT_REVOKED");
  EXPECT_EQ(a->Snapshot().state, "revoked");
  auto reopened = OpenAgent();
  EXPECT_EQ(reopened->Snapshot().state, "revoked");
}

TEST_F(AgentTest, PendingEventsGoUpInBatches) {
  auto a = Enrolled();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(a->AppendEvent("runtime.call", R"({"n":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(a->Sync(Ctx()));
  auto batches = server_->Requests("audit");
  ASSERT_EQ(batches.size(), 3u);
  // Without a batch size from the policy, 50 events go up at a time: 120 events make 1 to 50, 51
  // to 100 and 101 to 120. The first and last sequence numbers form the batch id, which is also
  // the idempotency key.
  const char* ids[] = {"runtime-1-50", "runtime-51-100", "runtime-101-120"};
  for (size_t i = 0; i < 3; ++i) {
    protocol::AuditBatch b;
    ASSERT_TRUE(json::Read(batches[i].body, b));
    EXPECT_EQ(b.batchId, ids[i]);
    EXPECT_EQ(batches[i].headers.Get("Idempotency-Key"), ids[i]);
    EXPECT_EQ(b.nodeId, "node-1");
  }
  EXPECT_EQ(a->Snapshot().pending, 0);
  EXPECT_EQ(server_->Events().size(), 120u);

  // A smaller batch size from the policy.
  server_->SetRevision(1);
  server_->SetPolicy(R"({"revision":1,"vendors":{},"audit":{"maxBatch":7}})");
  // These are events 121 to 130. The sync takes over the new policy before it uploads, so the
  // limit of 7 applies at once: one batch of 7 and one of 3, five batches in all.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a->AppendEvent("runtime.call", "{}"));
  ASSERT_TRUE(a->Sync(Ctx()));
  batches = server_->Requests("audit");
  ASSERT_EQ(batches.size(), 5u);
  EXPECT_EQ(batches[3].headers.Get("Idempotency-Key"), "runtime-121-127");
  EXPECT_EQ(batches[4].headers.Get("Idempotency-Key"), "runtime-128-130");
  EXPECT_EQ(storage_->Get(), json::Write(a->StateCopy()));
}

TEST_F(AgentTest, UnacceptedBatchStaysPending) {
  auto a = Enrolled();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->AppendEvent("runtime.call", "{}"));
  server_->SetAuditSkew(-1);
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_MANAGEMENT_AUDIT_NOT_ACCEPTED");
  EXPECT_EQ(a->Snapshot().pending, 3);
  server_->SetAuditSkew(0);
  // lastSeq covers the whole batch, yet one rejected number is enough to refuse it. All three
  // events stay pending, not just event 2.
  server_->Script("audit", {200, R"({"lastSeq":3,"rejected":[2]})"});
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "ZEK_MANAGEMENT_AUDIT_NOT_ACCEPTED");
  EXPECT_EQ(a->Snapshot().pending, 3);
  // A failed save after an accepted batch puts it back (the heartbeat's save
  // goes through, the upload's fails).
  storage_->FailAfter(1);
  EXPECT_EQ(CodeOf(a->Sync(Ctx())), "store: disk I/O error");
  EXPECT_EQ(a->Snapshot().pending, 3);
  storage_->SetFailing(false);
  // This append saves successfully again, so the stored text must hold the three events put back
  // and the new one, with the kept text of each event still in place.
  ASSERT_TRUE(a->AppendEvent("runtime.call", "{}"));
  EXPECT_EQ(storage_->Get(), json::Write(a->StateCopy()));
  // The first three events go up a second time, now together with the fourth, and the server has
  // to accept the repeat.
  ASSERT_TRUE(a->Sync(Ctx()));
  EXPECT_EQ(a->Snapshot().pending, 0);
  EXPECT_EQ(storage_->Get(), json::Write(a->StateCopy()));
}

TEST_F(AgentTest, EventsMadeDuringAnUploadStayPending) {
  auto a = Enrolled();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(a->AppendEvent("runtime.call", "{}"));
  // The server keeps the upload unanswered until Release, so the sync runs on a thread of its own.
  // The append below must finish in the meantime; if the agent held its state lock across the
  // request, the test would hang there.
  server_->Hold("audit");
  auto sync = std::async(std::launch::async, [&] { return a->Sync(Ctx()); });
  ASSERT_TRUE(server_->WaitRequests("audit", 1));
  // While the batch is on its way, a call ends and leaves its event.
  ASSERT_TRUE(a->AppendEvent("runtime.call", R"({"late":true})"));
  server_->Release();
  ASSERT_TRUE(sync.get());
  // It stayed behind the batch and went up next.
  auto batches = server_->Requests("audit");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].headers.Get("Idempotency-Key"), "runtime-1-2");
  EXPECT_EQ(batches[1].headers.Get("Idempotency-Key"), "runtime-3-3");
  // One Sync call sent both batches: it goes on uploading until nothing is pending.
  EXPECT_EQ(a->Snapshot().pending, 0);
  EXPECT_EQ(server_->Events().size(), 3u);
}

TEST(Policy, Validation) {
  struct Case {
    std::string json;
    std::string code;
  };
  // Missing and null vendors are refused, an empty map is not. maxConcurrency may be 0 to 64; with
  // 65 and a budget cap together the range error wins, as it is checked first. Audit values
  // outside their ranges, such as 900 and -3, do not make a policy invalid.
  const Case cases[] = {
      {R"({"revision":1,"vendors":{}})", ""},
      {R"({"revision":1,"vendors":{"openai":{"allowed":true,"channels":["api","subscription"]}},
           "workMode":{"m1Enabled":false,"maxConcurrency":64},"gateway":{"mode":"direct"},
           "locked":["vendors","workMode.m1Enabled","workMode.maxConcurrency","gateway.mode"],
           "audit":{"batchSeconds":900,"maxBatch":-3}})",
       ""},
      {R"({"revision":0,"vendors":{}})", "ZEK_POLICY_INVALID"},
      {R"({"revision":1})", "ZEK_POLICY_INVALID"},
      {R"({"revision":1,"vendors":null})", "ZEK_POLICY_INVALID"},
      {R"({"revision":1,"vendors":{},"workMode":{"maxConcurrency":65}})", "ZEK_POLICY_INVALID"},
      {R"({"revision":1,"vendors":{},"workMode":{"maxConcurrency":-1}})", "ZEK_POLICY_INVALID"},
      {R"({"revision":1,"vendors":{},"workMode":{"maxConcurrency":65,"budgetCapUsdPerRound":1}})",
       "ZEK_POLICY_INVALID"},
      {R"({"revision":1,"vendors":{},"workMode":{"budgetCapUsdPerRound":0.5}})",
       "ZEK_POLICY_BUDGET_ENFORCEMENT_UNSUPPORTED"},
      {R"({"revision":1,"vendors":{},"gateway":{"mode":"vyr"}})", "ZEK_POLICY_GATEWAY_UNSUPPORTED"},
      {R"({"revision":1,"vendors":{},"locked":["audit"]})", "ZEK_POLICY_LOCK_UNSUPPORTED"},
      {R"({"revision":1,"vendors":{"x":{"allowed":true,"channels":["sub"]}}})", "ZEK_POLICY_CHANNEL_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Policy p;
    // Every text decodes, so a refusal comes from the policy rules and not from reading the JSON.
    ASSERT_TRUE(json::Read(c.json, p));
    EXPECT_EQ(CodeOf(ValidatePolicy(p)), c.code);
  }
}

// ------------------------------------------------------------ no lock across a request

TEST_F(AgentTest, StatusAndCallsDoNotWaitForASlowServer) {
  auto a = Enrolled();
  // Holding starts after Enrolled, whose own heartbeat needs an answer. That heartbeat is the
  // first of the two awaited below; the second is the sync task's.
  server_->Hold();
  a->Start();  // the first sync runs at once
  ASSERT_TRUE(server_->WaitRequests("heartbeat", 2));

  // The sync task's heartbeat is held at the server: the status and a whole
  // call go on meanwhile.
  EXPECT_EQ(a->Snapshot().state, "approved");
  auto engine = std::make_shared<testing::FixedEngine>(engine::Outcome{{.Text = "ok"}, {}});
  Runner runner(a, engine);
  auto out = runner.Run(Ctx(), Claude(), {}, {});
  EXPECT_EQ(CodeOf(out), "");
  EXPECT_EQ(out.Result.Text, "ok");
  // The finished call left its audit event, which cannot go up while the sync is stuck in its
  // heartbeat.
  EXPECT_EQ(a->Snapshot().pending, 1);

  // Close cancels the held exchange instead of waiting for the server.
  auto closed = std::async(std::launch::async, [&] { a->Close(); });
  // Close runs on another thread so that waiting for the server would show as a time-out here;
  // Release afterwards lets it finish in either case.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server_->Release();
  a->Start();  // after Close: nothing
  EXPECT_EQ(server_->Requests("heartbeat").size(), 2u);
}

}  // namespace
}  // namespace zek::management
