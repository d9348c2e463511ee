/*
 * Keeps one device registered with a management server and in step with it: it enrols the device,
 * sends heartbeats, takes over new policies and uploads queued audit events. A device joins
 * through Configure, with a code, or through SignIn, with a customer identity; both leave a node
 * id and a protected token in the state s_, which Request turns into headers. A sync then runs
 * identity check, heartbeat, policy and audit in that order, and a failed step stops the rest.
 * tick_ lets one enrolment, sync or sign-out run at a time across network calls, while mu_ guards
 * the state and is released before Request, which takes it itself. Changes to s_ are written to
 * storage through Persist, so that a restart resumes from them.
 */
#include "management/agent.h"

#include <algorithm>
#include <utility>

#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "management/protocol.h"
#include "net/url.h"
#include "secret/secret.h"

#ifndef ZEK_MANAGEMENT_URL
// A build may define this beforehand. OpenDesktop passes the value as FixedURL, so it has to
// satisfy ValidateURL or opening fails.
#define ZEK_MANAGEMENT_URL "https://manage.zekdesktop.com/api/zek/v1"
#endif
#ifndef ZEK_IDENTITY_ISSUER
#define ZEK_IDENTITY_ISSUER "https://id.zekdesktop.com"
#endif

namespace zek::management {

namespace p = protocol;

namespace {

// The first two are set only on this side; the other three are the node states accepted from a
// heartbeat. They are saved in the state as text, so a changed spelling would no longer match what
// is already stored.
constexpr std::string_view kStatusEnrolling = "enrolling";
constexpr std::string_view kStatusEnrollmentFailed = "enrollment_failed";
constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusApproved = "approved";
constexpr std::string_view kStatusRevoked = "revoked";

// Used when the client options give no positive timeout.
constexpr Duration kRequestTimeout = std::chrono::seconds(15);
constexpr Duration kDefaultInterval = std::chrono::seconds(30);
constexpr Duration kCustomerInterval = std::chrono::seconds(10);
// Also the largest batch a policy may ask for; see UploadAudit.
constexpr int64_t kDefaultBatch = 50;

// Releases a CtxMutex at the end of a scope.
class TickGuard {
 public:
  // Takes over a mutex that is already locked. Locking can fail when the context ends, so the
  // caller does that first and makes the guard only on success.
  explicit TickGuard(CtxMutex& m) : m_(m) {}
  ~TickGuard() { m_.Unlock(); }
  TickGuard(const TickGuard&) = delete;
  TickGuard& operator=(const TickGuard&) = delete;

 private:
  CtxMutex& m_;
};

template <typename T>
zek::Status Decode(std::string_view text, T& out) {
  return json::Read(text, out, json::Mode::kLenient);
}

// The node id comes from the server, so it is escaped to stay a single path segment.
std::string NodePath(const std::string& node, std::string_view rest) {
  return "/nodes/" + net::PathEscape(node) + std::string(rest);
}

// Tells error texts that are stable codes from free text, which Configure doesn't store.
bool IsCode(std::string_view text) { return text.starts_with("ZEK_"); }

}  // namespace

std::string_view BuiltinURL() { return ZEK_MANAGEMENT_URL; }
std::string_view BuiltinIssuer() { return ZEK_IDENTITY_ISSUER; }

// ------------------------------------------------------------ CtxMutex

zek::Status CtxMutex::Lock(const Ctx& ctx) {
  // Registered before m_ is taken and, being declared first, destroyed after m_ is released, so
  // the callback can get m_ in either case. The callback takes m_ so that its notice can't fall
  // between a waiter's test and its sleep, where it would be lost.
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(m_);
    cv_.notify_all();
  });
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return !held_ || ctx.Done(); });
  // The wait ends when the mutex is free or the context is done. If both hold, the lock is still
  // granted; the context's error is returned only while another holder remains.
  if (held_) return Fail(ctx.Err());
  held_ = true;
  return Ok();
}

void CtxMutex::Unlock() {
  {
    // Only the flag changes under m_. The notice follows after m_ is released, so a woken waiter
    // doesn't block on it at once.
    std::lock_guard l(m_);
    held_ = false;
  }
  cv_.notify_all();
}

// ------------------------------------------------------------ checks

zek::Status ValidateURL(std::string_view url) {
  auto u = net::ParseUrl(url);
  // The raw text is searched for ? and #, so even an empty query or fragment is refused. The path
  // must match exactly, which is why Configure strips trailing slashes first. Request appends its
  // paths directly to this address.
  if (!u || u->scheme != "https" || u->host.empty() || u->has_user || url.find_first_of("?#") != std::string::npos ||
      u->path != kAPIPath) {
    return Fail(kHTTPSURLRequired);
  }
  return Ok();
}

// Refuses a policy that asks for something this agent doesn't support, rather than applying part
// of it. The first failed check decides the error, and SyncSteps sends its text to the server as
// the reason for the rejection.
zek::Status ValidatePolicy(const Policy& p) {
  if (p.revision <= 0 || !p.vendors || p.workMode.maxConcurrency < 0 || p.workMode.maxConcurrency > 64) {
    return Fail(kPolicyInvalid);
  }
  // Any budget cap is refused; 0 means that none is set.
  if (p.workMode.budgetCapUsdPerRound != 0) return Fail(kPolicyBudgetUnsupported);
  if (!p.gateway.mode.empty() && p.gateway.mode != "direct") return Fail(kPolicyGatewayUnsupported);
  // Locks are accepted only for these four settings, spelled exactly so.
  for (const auto& l : p.locked) {
    if (l != "vendors" && l != "workMode.m1Enabled" && l != "workMode.maxConcurrency" && l != "gateway.mode") {
      return Fail(kPolicyLockUnsupported);
    }
  }
  for (const auto& [name, v] : *p.vendors) {
    for (const auto& ch : v.channels) {
      if (ch != "subscription" && ch != "api") return Fail(kPolicyChannelInvalid);
    }
  }
  return Ok();
}

// ------------------------------------------------------------ opening

Result<std::shared_ptr<Agent>> Agent::Open(std::shared_ptr<Storage> storage, Options opts) {
  // Checked before the agent exists, so a bad fixed address fails without touching storage.
  if (!opts.FixedURL.empty()) ZEK_TRY(ValidateURL(opts.FixedURL));
  std::shared_ptr<Agent> a(new Agent());
  a->store_ = std::move(storage);
  if (opts.Client.timeout <= Duration(0)) opts.Client.timeout = kRequestTimeout;
  a->http_ = std::make_unique<net::HttpClient>(opts.Client);
  a->fixed_url_ = std::move(opts.FixedURL);
  a->default_url_ = opts.DefaultURL.empty() ? std::string(BuiltinURL()) : std::move(opts.DefaultURL);
  a->issuer_ = opts.Issuer.empty() ? std::string(BuiltinIssuer()) : std::move(opts.Issuer);
  a->version_ = std::move(opts.Version);
  a->login_ = std::move(opts.Login);
  a->now_ = std::move(opts.Now);

  std::string text = ZEK_TRY(a->store_->GetSetting(Ctx(), kStateKey, ""));
  // An empty text is a first start and leaves the default state. Text that can't be read is an
  // error instead of a fresh start, which would lose the node's registration.
  if (!text.empty() && !json::Read(text, a->s_, json::Mode::kLenient)) return Fail(kStateInvalid);
  if (!a->s_.URL.empty()) ZEK_TRY(ValidateURL(a->s_.URL));
  // Fills the cache of written events that StateText draws on, so that the first save needn't
  // write each one again.
  for (const auto& e : a->s_.Pending) a->event_text_.emplace(e.seq, json::Write(e));
  // A saved "enrolling" without a node means that the process ended before the registration was
  // stored. No request is running now, so it is shown as failed and can be tried again with the
  // same installation id.
  if (a->s_.Node.empty() && a->s_.Status == kStatusEnrolling) {
    a->s_.Status = kStatusEnrollmentFailed;
    a->s_.EnrollmentError = kEnrollmentFailed.Text();
  }
  return a;
}

Result<std::shared_ptr<Agent>> Agent::OpenDesktop(std::shared_ptr<Storage> storage, std::string version,
                                                  LoginFunc login) {
  // With the address fixed, Configure accepts no other, and a sign-in writes it into the state.
  return Open(std::move(storage),
              Options{.Version = std::move(version), .FixedURL = std::string(BuiltinURL()), .Login = std::move(login)});
}

// The sync thread uses this object, so it must be joined before the members go.
Agent::~Agent() { Close(); }

State Agent::StateCopy() const {
  std::lock_guard l(mu_);
  return s_;
}

AgentStatus Agent::Snapshot() const {
  std::lock_guard l(mu_);
  AgentStatus st;
  st.personId = s_.PersonID;
  st.email = s_.Email;
  // Being signed in takes both a customer device and a lease that hasn't run out. The lease is
  // kept in memory only, so after a restart this is false until an identity check succeeds.
  st.signedIn = s_.Customer && Now().UnixMilli() < identity_until_.load();
  st.url = fixed_url_.empty() ? s_.URL : fixed_url_;
  st.node = s_.Node;
  st.state = s_.Status.empty() ? "not_configured" : s_.Status;
  st.revision = s_.Policy ? s_.Policy->revision : 0;
  st.pending = static_cast<int64_t>(s_.Pending.size());
  // The latest fault comes before a stored enrolment error, and an address mismatch below replaces
  // both, since Request refuses to send anything while it lasts.
  st.error = fault_.empty() ? s_.EnrollmentError : fault_;
  if (!fixed_url_.empty() && !s_.URL.empty() && fixed_url_ != s_.URL) st.error = kEndpointMismatch.Text();
  return st;
}

// Call with mu_ held. Saves happen often and the list can be long, so only events without a kept
// text are written anew. It relies on the pending list being the last field of the written state
// and on events standing in ascending order of seq.
std::string Agent::StateText() {
  // The state with an empty list, then the pending events' kept texts in
  // place of "[]": the same bytes as writing the whole state.
  auto pending = std::move(s_.Pending);
  s_.Pending = json::List<AuditEvent>::Empty();
  std::string text = json::Write(s_);
  s_.Pending = std::move(pending);
  text.resize(text.size() - 3);  // "[]}"
  // A null list and an empty one are written differently, and the difference is kept.
  if (s_.Pending.IsNull()) {
    text += "null}";
    event_text_.clear();
    return text;
  }
  if (s_.Pending.empty()) {
    event_text_.clear();
  } else {
    // Drops the texts of events before the oldest pending one: if the list now starts at 51, those
    // up to 50 go. Should UploadAudit put events back after a failed save, try_emplace below
    // writes them again.
    event_text_.erase(event_text_.begin(), event_text_.lower_bound(s_.Pending.front().seq));
  }
  std::vector<const std::string*> parts;
  parts.reserve(s_.Pending.size());
  size_t size = text.size() + 3;
  for (const auto& e : s_.Pending) {
    auto [it, made] = event_text_.try_emplace(e.seq);
    if (made) it->second = json::Write(e);
    parts.push_back(&it->second);
    size += it->second.size() + 1;
  }
  text.reserve(size);
  text += '[';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += ',';
    text += *parts[i];
  }
  text += "]}";
  return text;
}

// Call with mu_ held, so that the text matches one moment of the state. A failure also becomes the
// visible fault; undoing the change in memory is left to the caller.
zek::Status Agent::Persist() {
  auto st = store_->SetSetting(Ctx(), kStateKey, StateText());
  if (!st) {
    fault_ = kStorageFailed.Text();
    return st;
  }
  return Ok();
}

// Call with mu_ held. The entries stay in active_, so a heartbeat still reports busy until they
// are removed.
void Agent::CancelActiveLocked() {
  for (auto& [id, cancel] : active_) cancel();
}

// ------------------------------------------------------------ requests

zek::Status Agent::Request(const Ctx& ctx, std::string_view method, const std::string& path, const std::string& body,
                           std::string_view idempotency_key, std::string* reply) {
  std::string base, node, token, session;
  bool customer = false;
  {
    // Copies what the request needs, so that mu_ isn't held during the network call. Callers must
    // not hold mu_ here.
    std::lock_guard l(mu_);
    if (!fixed_url_.empty() && !s_.URL.empty() && fixed_url_ != s_.URL) return Fail(kEndpointMismatch);
    base = s_.URL;
    node = s_.Node;
    token = s_.Token;
    session = s_.Session;
    customer = s_.Customer;
  }
  auto req = net::NewRequest(method, base + path, body);
  if (!req) return Fail(kUnreachable);
  req->headers.Set("Content-Type", "application/json");
  if (customer && !session.empty()) {
    auto clear = secret::Unprotect(session);
    // An unreadable session is reported as a needed sign-in, because a new sign-in replaces it. An
    // unreadable node token further down returns its own error.
    if (!clear) return Fail(kIdentityLoginRequired);
    req->headers.Set(p::kSessionHeader, *clear);
    Wipe(*clear);
  }
  req->headers.Set(p::kVersionHeader, version_);
  // Before registration or first sign-in there is no token, and the request goes out without node
  // headers.
  if (!token.empty()) {
    auto clear = ZEK_TRY(secret::Unprotect(token));
    req->headers.Set("Authorization", "Bearer " + clear);
    req->headers.Set(p::kNodeHeader, node);
    Wipe(clear);
  }
  if (!idempotency_key.empty()) req->headers.Set(p::kIdempotencyHeader, idempotency_key);

  auto resp = http_->Do(ctx, *req);
  if (!resp) return Fail(kUnreachable);
  // Asking for one byte more than allowed tells a reply of exactly kMaxReply bytes, which is
  // accepted, from a longer one.
  auto got = (*resp)->ReadAll(kMaxReply + 1);
  if (!got || got->size() > kMaxReply) return Fail(kResponseInvalid);
  int status = (*resp)->status;
  if (status >= 200 && status <= 299) {
    if (reply) *reply = std::move(*got);
    return Ok();
  }
  p::ErrorReply er;
  // An error body needn't be JSON. If it can't be read, er.error matches none of the codes below
  // and the status decides: 503 gives ZEK_MANAGEMENT_HTTP_503.
  LogDropped(Decode(*got, er), "management: read error reply");
  if (er.error == "NODE_REVOKED") return Fail(kRevoked);
  if (er.error == "ZEK_ENROLLMENT_CODE_INVALID") return Fail(kCodeInvalid);
  if (er.error == "ZEK_NODE_ALREADY_REGISTERED") return Fail(kAlreadyRegistered);
  return Fail(NewError("ZEK_MANAGEMENT_HTTP_{}", status));
}

// ------------------------------------------------------------ enrolment

zek::Status Agent::Configure(const Ctx& ctx, std::string_view url_in, std::string_view code) {
  // Trimmed before the comparison, so that a trailing slash doesn't make the fixed address look
  // like another one. Failures up to the lock leave the state as it was.
  std::string url(text::TrimSpace(url_in));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!fixed_url_.empty() && url != fixed_url_) return Fail(kEndpointLocked);
  ZEK_TRY(ValidateURL(url));
  ZEK_TRY(tick_.Lock(ctx));
  TickGuard g(tick_);
  auto st = ConfigureLocked(ctx, url, code);
  if (!st) {
    std::lock_guard l(mu_);
    // Only a device without a node is marked as failed; an attempt to enrol a registered one must
    // not overwrite its working status.
    if (s_.Node.empty()) {
      std::string text = st.error().Text();
      std::string failure = IsCode(text) ? text : std::string(kEnrollmentFailed.Text());
      s_.Status = kStatusEnrollmentFailed;
      s_.EnrollmentError = failure;
      fault_ = failure;
      LogDropped(Persist(), "management: save enrolment failure");
    }
  }
  return st;
}

zek::Status Agent::ConfigureLocked(const Ctx& ctx, const std::string& url, std::string_view code) {
  std::string installation;
  {
    std::lock_guard l(mu_);
    if (!s_.Node.empty()) return Fail(kAlreadyRegistered);
    if (!s_.URL.empty() && s_.URL != url) return Fail(kEndpointLocked);
    // Saved before the request. If the reply is lost, the next attempt sends the same installation
    // id, also as idempotency key, so the server can recognise it. From here on another address is
    // refused.
    s_.URL = url;
    if (s_.Installation.empty()) s_.Installation = NewUUIDv4();
    s_.EnrollmentError.clear();
    fault_.clear();
    s_.Status = kStatusEnrolling;
    ZEK_TRY(Persist());
    installation = s_.Installation;
  }
  p::RegisterRequest body{version_, "stable", std::string(code), installation, "zek"};
  std::string text;
  ZEK_TRY(Request(ctx, "POST", "/nodes/register", json::Write(body), installation, &text));
  p::RegisterReply reply;
  ZEK_TRY(Decode(text, reply));
  if (reply.nodeId.empty() || reply.nodeToken.empty() ||
      (reply.status != kStatusPending && reply.status != kStatusApproved)) {
    return Fail(kRegisterInvalid);
  }
  // The plain token is wiped before the result is looked at, so it is cleared on failure too.
  auto token = secret::Protect(reply.nodeToken);
  Wipe(reply.nodeToken);
  if (!token) return Fail(token.error());
  std::lock_guard l(mu_);
  s_.Node = reply.nodeId;
  s_.Token = std::move(*token);
  s_.Status = kStatusPending;  // approval arrives with a heartbeat
  return Persist();
}

// ------------------------------------------------------------ sync

zek::Status Agent::Sync(const Ctx& ctx) {
  ZEK_TRY(tick_.Lock(ctx));
  TickGuard g(tick_);
  return SyncLocked(ctx);
}

// Call with tick_ held. Without a node there is nothing to sync and an existing fault stays;
// otherwise the fault always reflects the latest run.
zek::Status Agent::SyncLocked(const Ctx& ctx) {
  {
    std::lock_guard l(mu_);
    if (s_.Node.empty()) return Ok();
  }
  auto st = SyncSteps(ctx);
  std::lock_guard l(mu_);
  if (st) {
    fault_.clear();
  } else {
    fault_ = st.error().Text();
  }
  return st;
}

zek::Status Agent::SyncSteps(const Ctx& ctx) {
  bool customer;
  {
    std::lock_guard l(mu_);
    customer = s_.Customer;
  }
  if (customer) {
    // Without a confirmed identity nothing else is sent, the lease ends at once and running work
    // is cancelled.
    if (auto st = CheckIdentity(ctx); !st) {
      identity_until_.store(0);
      std::lock_guard l(mu_);
      CancelActiveLocked();
      return st;
    }
  }

  p::HeartbeatRequest hb;
  std::string node;
  {
    std::lock_guard l(mu_);
    hb.appVersion = version_;
    hb.at = Now().FormatRFC3339Nano();
    hb.busy = !active_.empty();
    hb.effective.policyRevision = s_.Policy ? s_.Policy->revision : 0;
    node = s_.Node;
  }
  std::string text;
  ZEK_TRY(Request(ctx, "POST", NodePath(node, "/heartbeat"), json::Write(hb), "", &text));
  p::HeartbeatReply reply;
  ZEK_TRY(Decode(text, reply));
  if (reply.nodeStatus != kStatusApproved && reply.nodeStatus != kStatusPending && reply.nodeStatus != kStatusRevoked) {
    return Fail(kStatusInvalid);
  }

  const int64_t required = reply.policyRevision;
  int64_t current = 0;
  {
    std::lock_guard l(mu_);
    // Revocation sticks: a later heartbeat can't lift it. A new customer sign-in sets the status
    // back to pending.
    if (s_.Status == kStatusRevoked && reply.nodeStatus != kStatusRevoked) return Fail(kRevoked);
    s_.Status = reply.nodeStatus;
    s_.RequiredRevision = required;
    // A pending or revoked node may not work, so its running work is cancelled and neither policy
    // nor audit is exchanged.
    if (reply.nodeStatus != kStatusApproved) {
      CancelActiveLocked();
      return Persist();
    }
    ZEK_TRY(Persist());
    current = s_.Policy ? s_.Policy->revision : 0;
  }

  // With revision 5 in use, a required 4 is a rollback and refused, 5 only sends the receipt
  // again, and 6 is fetched, checked, stored and then confirmed. Zero or less means that no policy
  // is required.
  if (required > 0) {
    if (required < current) return Fail(kPolicyRollback);
    if (required > current) {
      ZEK_TRY(Request(ctx, "GET", NodePath(node, "/policy"), "null", "", &text));
      Policy policy;
      ZEK_TRY(Decode(text, policy));
      // The policy may have changed since the heartbeat. Taking it would confirm a revision that
      // wasn't asked for, so the next sync starts afresh.
      if (policy.revision != required) return Fail(kPolicyRevisionChanged);
      if (auto valid = ValidatePolicy(policy); !valid) {
        // The old policy stays in force. As its revision is unchanged, the next sync fetches and
        // rejects the new one again until the server offers another.
        ZEK_TRY(SendReceipt(ctx, required, "rejected", valid.error().Text()));
        return valid;
      }
      std::lock_guard l(mu_);
      // Running work was started under the old policy, so it is cancelled before the new one takes
      // its place.
      CancelActiveLocked();
      auto old = std::move(s_.Policy);
      s_.Policy = std::move(policy);
      if (auto st = Persist(); !st) {
        // Memory must not run ahead of storage: the old policy returns, so the next sync sees a
        // higher required revision and tries again. No receipt has been sent yet.
        s_.Policy = std::move(old);
        return st;
      }
    }
    ZEK_TRY(SendReceipt(ctx, required, "effective", ""));
  }
  return UploadAudit(ctx);
}

zek::Status Agent::SendReceipt(const Ctx& ctx, int64_t revision, std::string_view state, std::string_view reason) {
  std::string node;
  {
    std::lock_guard l(mu_);
    node = s_.Node;
  }
  p::Receipt body{Now().FormatRFC3339Nano(), std::string(reason), revision, std::string(state)};
  // The key depends only on revision and state, so repeated receipts share it, as in
  // policy-6-effective.
  return Request(ctx, "POST", NodePath(node, "/policy/receipt"), json::Write(body),
                 fmt::format("policy-{}-{}", revision, state), nullptr);
}

// Sends the oldest events first until none are left: 120 pending events with the default size go
// as 50, 50 and 20. Events are removed only after the server has accepted their whole batch.
zek::Status Agent::UploadAudit(const Ctx& ctx) {
  for (;;) {
    p::AuditBatch batch;
    {
      std::lock_guard l(mu_);
      if (s_.Pending.empty()) return Ok();
      int64_t n = kDefaultBatch;
      if (s_.Policy && s_.Policy->audit.maxBatch >= 1 && s_.Policy->audit.maxBatch <= 50) {
        n = s_.Policy->audit.maxBatch;
      }
      n = std::min<int64_t>(n, static_cast<int64_t>(s_.Pending.size()));
      batch.events = json::List<AuditEvent>(s_.Pending.begin(), s_.Pending.begin() + n);
      batch.nodeId = s_.Node;
    }
    const int64_t first = batch.events.front().seq;
    const int64_t last = batch.events.back().seq;
    // Built from the range, as in runtime-101-150, so a batch sent again with the same events has
    // the same id and idempotency key.
    batch.batchId = fmt::format("runtime-{}-{}", first, last);
    std::string text;
    ZEK_TRY(Request(ctx, "POST", "/audit/events", json::Write(batch), batch.batchId, &text));
    p::AuditReply reply;
    ZEK_TRY(Decode(text, reply));
    // A partly accepted batch counts as not accepted and stays queued whole.
    if (reply.lastSeq != last || !reply.rejected.empty()) return Fail(kAuditNotAccepted);

    // Events made meanwhile were appended behind the batch; remove exactly
    // the ones sent.
    std::lock_guard l(mu_);
    json::List<AuditEvent> sent = json::List<AuditEvent>::Empty();
    json::List<AuditEvent> kept = json::List<AuditEvent>::Empty();
    for (auto& e : s_.Pending) {
      ((e.seq >= first && e.seq <= last) ? sent : kept).push_back(std::move(e));
    }
    s_.Pending = std::move(kept);
    if (auto st = Persist(); !st) {
      // Puts the sent events back in front of the kept ones. The ascending order has to be
      // restored, as StateText and the batch range depend on it.
      sent.insert(sent.end(), std::make_move_iterator(s_.Pending.begin()), std::make_move_iterator(s_.Pending.end()));
      s_.Pending = std::move(sent);
      return st;
    }
  }
}

// ------------------------------------------------------------ the sync task

void Agent::Start() {
  std::lock_guard l(life_);
  // One thread in the agent's life: neither a second call nor one after Close starts another.
  if (started_ || closed_) return;
  started_ = true;
  auto [ctx, cancel] = WithCancel(Ctx());
  cancel_ = std::move(cancel);
  task_ = std::thread([this, ctx = ctx] { SyncTask(ctx); });
}

void Agent::SyncTask(Ctx ctx) {
  for (;;) {
    // Syncs at once on start, then waits. A failed run is logged and doesn't end the task; only
    // the cancelled context does.
    LogDropped(Sync(ctx), "management: sync");
    if (ctx.WaitFor(SyncInterval())) return;
  }
}

// Read anew for each wait, so a new policy takes effect without a restart. Values outside 1 to 29
// seconds give the default of 30. A customer device waits at most 10, so its identity is checked
// more often: a policy's 20 becomes 10, while 5 stays 5.
Duration Agent::SyncInterval() const {
  std::lock_guard l(mu_);
  Duration d = kDefaultInterval;
  if (s_.Policy && s_.Policy->audit.batchSeconds >= 1 && s_.Policy->audit.batchSeconds <= 29) {
    d = std::chrono::seconds(s_.Policy->audit.batchSeconds);
  }
  if (s_.Customer) d = std::min(d, kCustomerInterval);
  return d;
}

void Agent::Close() {
  CancelFunc cancel;
  std::thread task;
  {
    std::lock_guard l(life_);
    closed_ = true;
    // Moved out under life_, so a second call finds no thread to join.
    cancel = std::move(cancel_);
    task = std::move(task_);
  }
  cancel();
  {
    // Work in active_ has its own cancel functions, apart from the sync task's context.
    std::lock_guard l(mu_);
    CancelActiveLocked();
  }
  // Joined without holding a lock, because the sync thread needs mu_ to finish.
  if (task.joinable()) task.join();
}

// ------------------------------------------------------------ customer identity

zek::Status Agent::SignIn(const Ctx& ctx) {
  if (!login_) return Fail(kIdentityLoginFailed);
  // Runs without tick_, so a person who takes long to sign in doesn't hold up syncing.
  auto id = login_(ctx, issuer_, "zek");
  if (!id) return Fail(kIdentityLoginFailed);
  std::string access = std::move(id->AccessToken);
  Wipe(id->Subject);
  Wipe(id->Email);
  auto st = AcceptIdentity(ctx, access);
  Wipe(access);
  return st;
}

zek::Status Agent::AcceptIdentity(const Ctx& ctx, std::string_view access_token) {
  ZEK_TRY(tick_.Lock(ctx));
  TickGuard g(tick_);
  std::string installation;
  {
    std::lock_guard l(mu_);
    // A code-enrolled node keeps its address and its server: refused before
    // anything changes.
    if (!s_.Node.empty() && !s_.Customer) return Fail(kIdentityLegacyDevice);
    // A fixed address replaces a stored one, which also ends an address mismatch; the default is
    // used only where there is none.
    if (!fixed_url_.empty()) s_.URL = fixed_url_;
    if (s_.URL.empty()) s_.URL = default_url_;
    if (s_.Installation.empty()) s_.Installation = NewUUIDv4();
    ZEK_TRY(Persist());
    installation = s_.Installation;
  }
  p::LoginRequest body{std::string(access_token), version_, installation};
  std::string text;
  // The result is kept aside so that the access token is wiped before a failure returns.
  auto sent = Request(ctx, "POST", "/identity/login", json::Write(body), "", &text);
  Wipe(body.accessToken);
  ZEK_TRY(sent);
  p::LoginReply reply;
  ZEK_TRY(Decode(text, reply));
  Wipe(text);
  if (reply.nodeId.empty() || reply.nodeToken.empty() || reply.sessionToken.empty() || reply.personId.empty()) {
    return Fail(kIdentityLoginFailed);
  }
  auto token = secret::Protect(reply.nodeToken);
  Wipe(reply.nodeToken);
  // Skipped when protecting the node token failed, with an empty stand-by result, so that both
  // plain tokens are wiped before either error returns.
  auto session = token ? secret::Protect(reply.sessionToken) : Result<std::string>(std::string());
  Wipe(reply.sessionToken);
  if (!token) return Fail(token.error());
  if (!session) return Fail(session.error());
  {
    std::lock_guard l(mu_);
    s_.Customer = true;
    s_.PersonID = reply.personId;
    s_.Email = reply.email;
    s_.Node = reply.nodeId;
    s_.Token = std::move(*token);
    s_.Session = std::move(*session);
    s_.Status = kStatusPending;
    fault_.clear();
    s_.EnrollmentError.clear();
    if (auto st = Persist(); !st) {
      identity_until_.store(0);
      return st;
    }
  }
  // Runs a sync straight away, as its identity check is what grants the lease. It calls SyncSteps
  // because tick_ is already held and Sync would wait for it in vain.
  if (auto st = SyncSteps(ctx); !st) {
    identity_until_.store(0);
    return st;
  }
  return Ok();
}

zek::Status Agent::CheckIdentity(const Ctx& ctx) {
  std::string person;
  {
    std::lock_guard l(mu_);
    if (s_.Session.empty()) return Fail(kIdentityLoginRequired);
    person = s_.PersonID;
  }
  std::string text;
  ZEK_TRY(Request(ctx, "POST", "/identity/check", "{}", "", &text));
  p::CheckReply reply;
  ZEK_TRY(Decode(text, reply));
  Time t = Now();
  // The reply must name the same person and a lease that ends after now but no further ahead than
  // kMaxLease, which bounds how long one answer can keep the device signed in.
  if (reply.personId != person || !reply.validUntil.After(t) || reply.validUntil.Sub(t) > kMaxLease) {
    return Fail(kIdentityLoginRequired);
  }
  identity_until_.store(reply.validUntil.UnixMilli());
  return Ok();
}

zek::Status Agent::SignOut(const Ctx& ctx) {
  identity_until_.store(0);
  ZEK_TRY(tick_.Lock(ctx));
  TickGuard g(tick_);
  bool tell = false;
  {
    std::lock_guard l(mu_);
    CancelActiveLocked();
    tell = s_.Customer && !s_.Session.empty();
  }
  zek::Status told = Ok();
  // Sent before the session is cleared, since Request takes the session header from the state.
  if (tell) told = Request(ctx, "POST", "/identity/logout", "{}", "", nullptr);
  std::lock_guard l(mu_);
  // The session goes even if the server couldn't be told; that error is returned at the end. The
  // node and the customer mark stay, so later syncs stop at the identity check until someone signs
  // in again.
  s_.Session.clear();
  fault_ = kIdentityLoginRequired.Text();
  ZEK_TRY(Persist());
  return told;
}

}  // namespace zek::management

namespace zek::management::protocol {

// The JSON codecs of the messages exchanged above, defined in the namespace of their types.
ZEK_JSON_CODEC_DEFINE(RegisterRequest)
ZEK_JSON_CODEC_DEFINE(RegisterReply)
ZEK_JSON_CODEC_DEFINE(LoginRequest)
ZEK_JSON_CODEC_DEFINE(LoginReply)
ZEK_JSON_CODEC_DEFINE(CheckReply)
ZEK_JSON_CODEC_DEFINE(Effective)
ZEK_JSON_CODEC_DEFINE(HeartbeatRequest)
ZEK_JSON_CODEC_DEFINE(HeartbeatReply)
ZEK_JSON_CODEC_DEFINE(Receipt)
ZEK_JSON_CODEC_DEFINE(AuditBatch)
ZEK_JSON_CODEC_DEFINE(AuditReply)
ZEK_JSON_CODEC_DEFINE(ErrorReply)

}  // namespace zek::management::protocol
