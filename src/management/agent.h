// The management agent: joins this installation to an organisation's
// management server, by an enrolment code or by a customer's sign-in; keeps
// the node's identity, the policy in force and the hash-chained audit log in
// one persisted record; runs the sync task (heartbeats, policy, receipts,
// audit uploads); and holds the policy gate that every engine call passes
// (see runner.h for the managed runner).
//
// Errors returned to callers are bare code texts ("ZEK_MANAGEMENT_…",
// "ZEK_POLICY_…", "ZEK_IDENTITY_…"), except storage, decoding and
// secret-protection errors, which keep their own texts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "management/chain.h"
#include "net/http.h"

namespace zek::management {

// ------------------------------------------------------------ codes

inline const Sentinel kCodeRequired{"ZEK_MANAGEMENT_CODE_REQUIRED"};
inline const Sentinel kStateInvalid{"ZEK_MANAGEMENT_STATE_INVALID"};
inline const Sentinel kHTTPSURLRequired{"ZEK_MANAGEMENT_HTTPS_URL_REQUIRED"};
inline const Sentinel kEndpointLocked{"ZEK_MANAGEMENT_ENDPOINT_LOCKED"};
inline const Sentinel kEndpointMismatch{"ZEK_MANAGEMENT_ENDPOINT_MISMATCH"};
inline const Sentinel kAlreadyRegistered{"ZEK_MANAGEMENT_ALREADY_REGISTERED"};
inline const Sentinel kCodeInvalid{"ZEK_MANAGEMENT_CODE_INVALID"};
inline const Sentinel kRegisterInvalid{"ZEK_MANAGEMENT_REGISTER_INVALID"};
inline const Sentinel kEnrollmentFailed{"ZEK_MANAGEMENT_ENROLLMENT_FAILED"};
inline const Sentinel kUnreachable{"ZEK_MANAGEMENT_UNREACHABLE"};
inline const Sentinel kResponseInvalid{"ZEK_MANAGEMENT_RESPONSE_INVALID"};
inline const Sentinel kRevoked{"ZEK_MANAGEMENT_REVOKED"};
inline const Sentinel kStatusInvalid{"ZEK_MANAGEMENT_STATUS_INVALID"};
inline const Sentinel kPolicyRollback{"ZEK_MANAGEMENT_POLICY_ROLLBACK"};
inline const Sentinel kPolicyRevisionChanged{"ZEK_MANAGEMENT_POLICY_REVISION_CHANGED"};
inline const Sentinel kAuditNotAccepted{"ZEK_MANAGEMENT_AUDIT_NOT_ACCEPTED"};
inline const Sentinel kStorageFailed{"ZEK_MANAGEMENT_STORAGE_FAILED"};
inline const Sentinel kNotApproved{"ZEK_MANAGEMENT_NOT_APPROVED"};
inline const Sentinel kReportQueueFull{"ZEK_MANAGEMENT_REPORT_QUEUE_FULL"};

inline const Sentinel kPolicyInvalid{"ZEK_POLICY_INVALID"};
inline const Sentinel kPolicyBudgetUnsupported{"ZEK_POLICY_BUDGET_ENFORCEMENT_UNSUPPORTED"};
inline const Sentinel kPolicyGatewayUnsupported{"ZEK_POLICY_GATEWAY_UNSUPPORTED"};
inline const Sentinel kPolicyLockUnsupported{"ZEK_POLICY_LOCK_UNSUPPORTED"};
inline const Sentinel kPolicyChannelInvalid{"ZEK_POLICY_CHANNEL_INVALID"};
inline const Sentinel kPolicyNotEffective{"ZEK_POLICY_NOT_EFFECTIVE"};
inline const Sentinel kPolicyM1Disabled{"ZEK_POLICY_M1_DISABLED"};
inline const Sentinel kPolicyProviderDenied{"ZEK_POLICY_PROVIDER_DENIED"};
inline const Sentinel kPolicyConcurrencyLimit{"ZEK_POLICY_CONCURRENCY_LIMIT"};

inline const Sentinel kIdentityLoginFailed{"ZEK_IDENTITY_LOGIN_FAILED"};
inline const Sentinel kIdentityLegacyDevice{"ZEK_IDENTITY_LEGACY_DEVICE"};
inline const Sentinel kIdentityLoginRequired{"ZEK_IDENTITY_LOGIN_REQUIRED"};

// ------------------------------------------------------------ constants

// The settings key of the persisted state.
inline constexpr std::string_view kStateKey = "management.runtime.v1";
// The path every management base address has.
inline constexpr std::string_view kAPIPath = "/api/zek/v1";
// Replies are read up to this size; a longer one is refused.
inline constexpr size_t kMaxReply = 2 << 20;
// Calls running plus events not yet accepted by the server, at most.
inline constexpr size_t kQueueLimit = 2000;
// The longest identity lease accepted.
inline constexpr Duration kMaxLease = std::chrono::seconds(35);

// The management server's base address and the identity issuer of this
// build (build settings).
std::string_view BuiltinURL();
std::string_view BuiltinIssuer();

// ------------------------------------------------------------ records

// The settings interface the agent keeps its state through (the store
// implements it). Called only with a never-cancelled context and the key
// kStateKey.
class Storage {
 public:
  virtual ~Storage() = default;
  // The stored text, or `def` when the key is absent.
  virtual Result<std::string> GetSetting(const Ctx& ctx, std::string_view key, std::string_view def) = 0;
  virtual zek::Status SetSetting(const Ctx& ctx, std::string_view key, std::string_view value) = 0;
};

// The policy as the server sends it and as it is stored.
struct Policy {
  struct Vendor {
    bool allowed = false;
    json::List<std::string> channels;  // "subscription", "api"
    bool operator==(const Vendor&) const = default;
    static constexpr auto JsonFields() {
      return std::tuple{json::F("allowed", &Vendor::allowed), json::F("channels", &Vendor::channels)};
    }
  };
  struct WorkMode {
    std::optional<bool> m1Enabled;  // absent: not set
    int64_t maxConcurrency = 0;     // 0: no limit
    double budgetCapUsdPerRound = 0;
    bool operator==(const WorkMode&) const = default;
    static constexpr auto JsonFields() {
      return std::tuple{json::F("m1Enabled", &WorkMode::m1Enabled),
                        json::F("maxConcurrency", &WorkMode::maxConcurrency),
                        json::F("budgetCapUsdPerRound", &WorkMode::budgetCapUsdPerRound)};
    }
  };
  struct Gateway {
    std::string mode;
    bool operator==(const Gateway&) const = default;
    static constexpr auto JsonFields() { return std::tuple{json::F("mode", &Gateway::mode)}; }
  };
  struct Audit {
    int64_t batchSeconds = 0;  // the sync interval when 1 to 29
    int64_t maxBatch = 0;      // the upload batch size when 1 to 50
    bool operator==(const Audit&) const = default;
    static constexpr auto JsonFields() {
      return std::tuple{json::F("batchSeconds", &Audit::batchSeconds), json::F("maxBatch", &Audit::maxBatch)};
    }
  };

  int64_t revision = 0;
  std::optional<std::map<std::string, Vendor>> vendors;  // required; may be empty
  Policy::WorkMode workMode;
  Policy::Gateway gateway;
  json::List<std::string> locked;
  Policy::Audit audit;
  bool operator==(const Policy&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("revision", &Policy::revision), json::F("vendors", &Policy::vendors),
                      json::F("workMode", &Policy::workMode), json::F("gateway", &Policy::gateway),
                      json::F("locked", &Policy::locked),     json::F("audit", &Policy::audit)};
  }
};

// The first rule the policy breaks, as its code; none when it is valid.
zek::Status ValidatePolicy(const Policy& p);

// The persisted state (setting kStateKey), members in this order, all
// always written.
struct State {
  bool Customer = false;
  std::string PersonID;
  std::string Email;
  std::string Session;  // protected
  int64_t RequiredRevision = 0;
  std::string EnrollmentError;
  std::string URL;
  std::string Installation;
  std::string Node;
  std::string Token;   // protected
  std::string Status;  // "", "enrolling", "enrollment_failed", "pending", "approved", "revoked"
  std::optional<management::Policy> Policy;
  int64_t Seq = 0;
  std::string Hash;
  json::List<AuditEvent> Pending;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("Customer", &State::Customer),
                      json::F("PersonID", &State::PersonID),
                      json::F("Email", &State::Email),
                      json::F("Session", &State::Session),
                      json::F("RequiredRevision", &State::RequiredRevision),
                      json::F("EnrollmentError", &State::EnrollmentError),
                      json::F("URL", &State::URL),
                      json::F("Installation", &State::Installation),
                      json::F("Node", &State::Node),
                      json::F("Token", &State::Token),
                      json::F("Status", &State::Status),
                      json::F("Policy", &State::Policy),
                      json::F("Seq", &State::Seq),
                      json::F("Hash", &State::Hash),
                      json::F("Pending", &State::Pending)};
  }
};

// The agent's view for the page.
struct AgentStatus {
  std::string personId;
  std::string email;
  bool signedIn = false;
  std::string url;
  std::string node;
  std::string state;
  int64_t revision = 0;
  int64_t pending = 0;
  std::string error;
  bool operator==(const AgentStatus&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("personId", &AgentStatus::personId), json::F("email", &AgentStatus::email),
                      json::F("signedIn", &AgentStatus::signedIn), json::F("url", &AgentStatus::url),
                      json::F("node", &AgentStatus::node),         json::F("state", &AgentStatus::state),
                      json::F("revision", &AgentStatus::revision), json::F("pending", &AgentStatus::pending),
                      json::F("error", &AgentStatus::error)};
  }
};

// What the identity sign-in hands back.
struct Identity {
  std::string Subject;
  std::string Email;
  std::string AccessToken;
};

// The identity sign-in: (context, issuer, product word) → the signed-in
// person, or an error. It runs the browser sign-in against the issuer.
using LoginFunc = std::function<Result<Identity>(const Ctx&, std::string_view issuer, std::string_view product)>;

// The wall clock the agent reads.
using Clock = std::function<Time()>;

struct Options {
  std::string Version;            // the application's version, sent with every request
  net::HttpClientOptions Client;  // copied; a time-out that is not positive becomes 15 s
  std::string FixedURL;           // the only base address accepted; empty: any valid one
  std::string DefaultURL;         // a customer node's address when none is fixed or stored; empty: BuiltinURL()
  std::string Issuer;             // the identity provider; empty: BuiltinIssuer()
  LoginFunc Login;                // the identity sign-in; absent: every sign-in fails
  Clock Now;                      // absent: Time::Now
};

// A lock whose waiters give up when their context ends.
class CtxMutex {
 public:
  zek::Status Lock(const Ctx& ctx);
  void Unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
};

class Runner;

class Agent {
 public:
  // An agent over `storage`: reads and checks the stored state.
  // Fails with the storage's read error, kStateInvalid or the address
  // check's code.
  static Result<std::shared_ptr<Agent>> Open(std::shared_ptr<Storage> storage, Options opts);
  // Open with the management server of this build as the fixed address.
  static Result<std::shared_ptr<Agent>> OpenDesktop(std::shared_ptr<Storage> storage, std::string version,
                                                    LoginFunc login);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  AgentStatus Snapshot() const;
  // Enrols this node with an enrolment code.
  zek::Status Configure(const Ctx& ctx, std::string_view url, std::string_view code);
  // Starts the sync task once; after Close it does nothing.
  void Start();
  // Stops the sync task, cancels every running managed call and waits for
  // the task to end.
  void Close();
  // Runs one sync now.
  zek::Status Sync(const Ctx& ctx);
  // Signs a customer in through the identity provider.
  zek::Status SignIn(const Ctx& ctx);
  // Signs the customer out; the local sign-out happens even when the
  // server cannot be told.
  zek::Status SignOut(const Ctx& ctx);

  // The gate before M1 work starts, and before one engine call.
  zek::Status CheckM1();
  zek::Status CheckExecution(bool m1, std::string_view vendor, std::string_view channel);

  // Turns a verified access token into a customer node and runs the first
  // sync.
  zek::Status AcceptIdentity(const Ctx& ctx, std::string_view access_token);
  // Renews the identity lease.
  zek::Status CheckIdentity(const Ctx& ctx);
  // Adds one event to the audit chain and saves the state. Takes the
  // agent's lock.
  zek::Status AppendEvent(std::string_view type, const std::string& data);

  // A copy of the state (tests, tools).
  State StateCopy() const;

 private:
  friend class Runner;
  Agent() = default;
  Time Now() const { return now_ ? now_() : Time::Now(); }

  // With mu_ held.
  zek::Status Persist();
  std::string StateText();
  zek::Status Check(bool m1, std::string_view vendor, std::string_view channel) const;
  void CancelActiveLocked();
  zek::Status AppendEventLocked(std::string_view type, const std::string& data);

  // With tick_ held.
  zek::Status SyncSteps(const Ctx& ctx);
  zek::Status SyncLocked(const Ctx& ctx);
  zek::Status SendReceipt(const Ctx& ctx, int64_t revision, std::string_view state, std::string_view reason);
  zek::Status UploadAudit(const Ctx& ctx);
  zek::Status ConfigureLocked(const Ctx& ctx, const std::string& url, std::string_view code);

  // One exchange with the server. `body` is the JSON text sent; `reply`,
  // when given, receives the successful answer's body.
  zek::Status Request(const Ctx& ctx, std::string_view method, const std::string& path, const std::string& body,
                      std::string_view idempotency_key, std::string* reply);

  void SyncTask(Ctx ctx);
  Duration SyncInterval() const;

  std::atomic<int64_t> identity_until_{0};
  std::mutex life_;
  mutable std::mutex mu_;
  CtxMutex tick_;

  std::shared_ptr<Storage> store_;
  std::unique_ptr<net::HttpClient> http_;
  std::string fixed_url_;
  std::string default_url_;
  std::string issuer_;
  std::string version_;
  LoginFunc login_;
  Clock now_;

  State s_;
  // The written text of each pending event, by sequence number: events never
  // change once made, and every save rewrites all of them.
  std::map<int64_t, std::string> event_text_;
  std::string fault_;
  std::map<std::string, std::function<void()>> active_;

  CancelFunc cancel_;
  std::thread task_;
  bool started_ = false;
  bool closed_ = false;
};

// The address check of base addresses: https, a host, no user information,
// no query, no fragment, the path exactly "/api/zek/v1".
zek::Status ValidateURL(std::string_view url);

// The Storage of a store: its settings table.
template <typename S>
class SettingsStorage : public Storage {
 public:
  explicit SettingsStorage(S& s) : s_(s) {}
  Result<std::string> GetSetting(const Ctx& ctx, std::string_view key, std::string_view def) override {
    return s_.GetSetting(ctx, key, def);
  }
  zek::Status SetSetting(const Ctx& ctx, std::string_view key, std::string_view value) override {
    return s_.SetSetting(ctx, key, value);
  }

 private:
  S& s_;
};

}  // namespace zek::management
