// The engine contract: every call of an AI engine (a vendor CLI, a vendor
// HTTP API, the scripted demo engine) goes through Runner::Run. Also the
// engine failure with its kind, the classification every caller shares,
// the sign-in interfaces and records, and the router by account channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"
#include "task/rounds.h"

namespace zek::engine {

// ------------------------------------------------------------ the contract

// The request of one engine call, built by the caller.
struct Input {
  std::string System;  // role and rules for the engine; may be empty
  std::string Prompt;
  std::string WorkDir;    // folder the engine works in (CLI runner); empty for none
  Duration Timeout{0};    // limit of the whole call when above zero
  bool ReadOnly = false;  // the engine must not change files (CLI runner)
  std::string SessionID;  // engine session to resume (CLI runner); empty for a new one
  // The caller's call tag: "chat:<task>", "lead:plan:<round>",
  // "lead:close:<round>", "lead:arbitrate:<round>", the bare subtask id of a
  // round's worker call (its hooks see "<subtask>:attempt:<n>"),
  // "phase2:<task>". Only the demo engine reads it.
  std::string Tag;
};

// Basis of a cost: "official", "local_est", "unknown"; empty when a runner
// reported no usage at all.
using Tier = std::string;
inline constexpr std::string_view kTierOfficial = "official";
inline constexpr std::string_view kTierLocalEst = "local_est";
inline constexpr std::string_view kTierUnknown = "unknown";

// Token usage and cost of one call.
struct Usage {
  bool Known = false;  // false: the four counts say nothing
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheRead = 0;
  int64_t CacheCreate = 0;
  double Amount = 0;     // in Currency; 0 when not reported
  std::string Currency;  // "USD" when a CLI reports its cost
  engine::Tier Tier;
  bool operator==(const Usage&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("known", &Usage::Known),
                      json::F("inputTokens", &Usage::InputTokens),
                      json::F("outputTokens", &Usage::OutputTokens),
                      json::F("cacheRead", &Usage::CacheRead),
                      json::F("cacheCreate", &Usage::CacheCreate),
                      json::F("amount", &Usage::Amount),
                      json::F("currency", &Usage::Currency),
                      json::F("tier", &Usage::Tier)};
  }
  ZEK_JSON_CODEC(Usage);
};

// The outcome of one engine call.
struct CallResult {
  std::string Text;
  engine::Usage Usage;
  std::string SessionID;   // a session a later call may resume; empty when none
  bool Compacted = false;  // the engine compacted its context (CLI runner)
  Duration Elapsed{0};
  // "sub" from the CLI runner, "api" from the API runner, empty from the
  // demo engine.
  provider::Channel Channel;
  json::List<std::string> Notes;  // remarks for the user on how the call ran
  bool operator==(const CallResult&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("text", &CallResult::Text),           json::F("usage", &CallResult::Usage),
                      json::F("sessionId", &CallResult::SessionID), json::F("compacted", &CallResult::Compacted),
                      json::F("elapsed", &CallResult::Elapsed),     json::F("Channel", &CallResult::Channel),
                      json::F("notes", &CallResult::Notes)};
  }
  ZEK_JSON_CODEC(CallResult);
};

using EventKind = std::string;
inline constexpr std::string_view kEventStarted = "started";  // once, when the work starts
inline constexpr std::string_view kEventLine = "line";        // per line of CLI output
inline constexpr std::string_view kEventDelta = "delta";      // per piece of streamed API text
inline constexpr std::string_view kEventDone = "done";        // once, on success: the whole answer

// One progress event of a call.
struct Event {
  EventKind Kind;
  std::string Text;
};

// The progress callback of a call; an empty function reports nothing. A
// runner calls it only while Run is in progress and never for two events of
// one call at the same time.
using EventFunc = std::function<void(const Event&)>;

// An engine failure with its failure kind. Converts to the error value
// Error, whose text is "engine: <kind>: <msg>" ("engine: <kind>" with an
// empty message) and which wraps Err, so identity checks (Is) and searches
// by type (As<EngineError>) see through it.
struct EngineError {
  task::FailureKind Kind;
  std::string Msg;  // for the user
  Error Err;        // the underlying error; may be absent

  std::string Text() const;
  Error Unwrap() const { return Err; }
  operator Error() const;  // NOLINT(google-explicit-constructor)
};

// The failure of a call as an error value (the same as converting an
// EngineError).
Error MakeError(task::FailureKind kind, std::string msg, Error err = {});

// Wrapped by every failure that means no engine can serve the binding.
inline const Sentinel ErrNotConnected{"engine: not connected"};

// What Run gives back: the result and the error (absent on success). The
// result beside a failure is empty unless the runner says otherwise.
struct Outcome {
  engine::CallResult Result;
  Error Err;
};

// One operation, Run. On success Err is absent, Result is complete and the
// last event was "done"; on failure Err is (or wraps) an EngineError
// whenever the runner decided the kind itself, or is the context's own
// error after a cancellation. The context bounds the call. Any number of
// calls may run at once.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) = 0;
  // Whether a later call of the binding can resume the session a call
  // returned (CallResult::SessionID, passed back as Input::SessionID). Where
  // it cannot, every call stands alone and a caller that keeps a
  // conversation sends it along.
  virtual bool Resumes(const provider::Binding& binding) const {
    (void)binding;
    return false;
  }
};

// The failure kind of any error: the empty kind for no error; the kind of
// the outermost EngineError found; "timeout" for a deadline; "tool" for
// ErrNotConnected; otherwise ClassifyText of the error's text.
task::FailureKind Classify(const Error& err);
// Keyword classification of a failure text (lower-cased, substrings):
// rate, auth, budget, timeout, tool, else "other".
task::FailureKind ClassifyText(std::string_view text);

// The placeholder runner held while no engine is attached: every call fails
// with kind "tool", wrapping ErrNotConnected.
class NotConnected : public Runner {
 public:
  explicit NotConnected(std::string reason = {}) : Reason(std::move(reason)) {}
  Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) override;

  std::string Reason;
};

// ------------------------------------------------------------ sign-in records

// Outcome of a sign-in status probe.
// "unknown", "no_cli", "logged_in" or "logged_out": the texts an account's
// stored sign-in state takes.
using AuthState = std::string;
using provider::kAuthLoggedIn;
using provider::kAuthLoggedOut;
using provider::kAuthNoCLI;
using provider::kAuthUnknown;

// The result of one sign-in status probe.
struct AuthProbe {
  provider::Vendor Vendor;
  std::string AccountID;
  std::string HomeDir;  // the private CLI home used; empty without one
  AuthState State;
  std::string Detail;  // one line for the user
  std::string Output;  // the status command's output (first 64 KiB); never serialised
  bool operator==(const AuthProbe&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &AuthProbe::Vendor), json::F("accountId", &AuthProbe::AccountID),
                      json::F("homeDir", &AuthProbe::HomeDir), json::F("state", &AuthProbe::State),
                      json::F("detail", &AuthProbe::Detail)};
  }
  ZEK_JSON_CODEC(AuthProbe);
};

// One vendor's CLI as the engine sees it now.
struct CLIInfo {
  provider::Vendor Vendor;
  std::string Bin;   // the driver's program name; empty without a driver
  std::string Path;  // the program started, or the entry script of an npm package; empty when not found
  bool Available = false;
  bool CanLogin = false;
  bool CanStatus = false;
  bool Isolated = false;  // every account has a private home
  std::string Note;
  bool operator==(const CLIInfo&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &CLIInfo::Vendor),     json::F("bin", &CLIInfo::Bin),
                      json::F("path", &CLIInfo::Path),         json::F("available", &CLIInfo::Available),
                      json::F("canLogin", &CLIInfo::CanLogin), json::F("canStatus", &CLIInfo::CanStatus),
                      json::F("isolated", &CLIInfo::Isolated), json::F("note", &CLIInfo::Note)};
  }
  ZEK_JSON_CODEC(CLIInfo);
};

// The vendor's CLI cannot sign in from the program.
inline const Sentinel ErrNoLoginCommand{"engine: this CLI has no login subcommand"};

class LoginSession;  // engine/login.h

// The sign-in status of an account, as the round orchestration asks it.
class AuthProber {
 public:
  virtual ~AuthProber() = default;
  virtual AuthProbe AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) = 0;
};

// The sign-in operations of an engine.
class Authenticator : public virtual AuthProber {
 public:
  virtual engine::CLIInfo CLIInfo(std::string_view vendor) = 0;
  // A command line with which the user could sign in by hand.
  virtual std::string LoginHint(std::string_view vendor, std::string_view account_id) = 0;
  virtual Status RemoveHome(std::string_view account_id) = 0;
  virtual Result<std::shared_ptr<LoginSession>> StartLogin(const Ctx& ctx, std::string_view vendor,
                                                           std::string_view account_id) = 0;
};

// ------------------------------------------------------------ router

// The channel of an account; must be safe for concurrent calls.
using ChannelFunc = std::function<provider::Channel(std::string_view account_id)>;

// Sends each call by the account's channel: exactly "api" to API, anything
// else to CLI; forwards the sign-in operations to the CLI side when it has
// them. Holds no state and is never changed after it is built.
class Router : public Runner, public Authenticator {
 public:
  Router(std::shared_ptr<Runner> cli, std::shared_ptr<Runner> api, ChannelFunc channel_of = {})
      : CLI(std::move(cli)), API(std::move(api)), ChannelOf(std::move(channel_of)) {}

  const std::shared_ptr<Runner> CLI;  // "sub" and every account not "api"; may be absent
  const std::shared_ptr<Runner> API;  // "api"; may be absent
  const ChannelFunc ChannelOf;        // may be absent: every call goes to CLI

  Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) override;
  // The answer of the runner the binding's account goes to.
  bool Resumes(const provider::Binding& binding) const override;
  AuthProbe AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) override;
  engine::CLIInfo CLIInfo(std::string_view vendor) override;
  std::string LoginHint(std::string_view vendor, std::string_view account_id) override;
  Status RemoveHome(std::string_view account_id) override;
  Result<std::shared_ptr<LoginSession>> StartLogin(const Ctx& ctx, std::string_view vendor,
                                                   std::string_view account_id) override;

 private:
  Authenticator* CLIAuth() const;
  // Whether a call of the account goes to API.
  bool ToAPI(std::string_view account_id) const;
};

}  // namespace zek::engine
