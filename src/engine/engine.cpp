/*
 * Turns engine failures into a small set of kinds and routes calls to one of two runners by
 * account channel. A failure made by MakeError carries its kind, which Classify reads back through
 * wrapping; other errors are judged by sentinel and then by their text. Router looks the channel
 * up for each run, and sends sign-in requests to the CLI side only, with a neutral answer or an
 * error when that side cannot take them.
 */
#include "engine/engine.h"

#include <array>

#include "base/text.h"

namespace zek::engine {

// ------------------------------------------------------------ failures

std::string EngineError::Text() const {
  std::string s = "engine: " + Kind;
  if (!Msg.empty()) {
    s += ": ";
    s += Msg;
  }
  return s;
}

EngineError::operator Error() const { return Error::Typed(*this, Text(), Err); }

Error MakeError(task::FailureKind kind, std::string msg, Error err) {
  return EngineError{std::move(kind), std::move(msg), std::move(err)};
}

task::FailureKind Classify(const Error& err) {
  if (!err) return {};
  // A carried kind is looked for before the sentinels, so a "tool" failure that wraps a deadline
  // stays "tool".
  if (const auto* e = err.As<EngineError>()) return e->Kind;
  if (Is(err, kDeadlineExceeded)) return std::string(task::kFailTimeout);
  if (Is(err, ErrNotConnected)) return std::string(task::kFailTool);
  return ClassifyText(err.Text());
}

task::FailureKind ClassifyText(std::string_view msg) {
  struct Group {
    std::vector<std::string_view> keywords;
    std::string_view kind;
  };
  // The order of the groups is the priority: "login timed out" matches auth and never reaches
  // timeout. Keywords must be lower case, as they are sought in lowered text.
  static const std::array<Group, 5> kGroups = {{
      {{"rate limit", "rate_limit", "429", "too many requests", "overloaded"}, task::kFailRate},
      // "api_key_invalid": the reason Google's APIs give a refused key (with
      // HTTP 400, which names no refusal).
      {{"unauthorized", "authentication", "not logged in", "invalid api key", "api_key_invalid", "401", "403", "login"},
       task::kFailAuth},
      {{"quota", "budget", "insufficient", "usage limit", "credit"}, task::kFailBudget},
      {{"timeout", "timed out", "deadline"}, task::kFailTimeout},
      {{"executable file not found", "no such file", "not found", "exit status"}, task::kFailTool},
  }};
  const std::string lower = text::ToLower(msg);
  for (const auto& g : kGroups) {
    for (auto kw : g.keywords) {
      if (lower.find(kw) != std::string::npos) return std::string(g.kind);
    }
  }
  return std::string(task::kFailOther);
}

Outcome NotConnected::Run(const Ctx&, const provider::Binding& binding, const Input&, const EventFunc&) {
  std::string msg = Reason.empty() ? "no CLI available for " + binding.Vendor : Reason;
  return {{}, MakeError(std::string(task::kFailTool), std::move(msg), ErrNotConnected)};
}

// ------------------------------------------------------------ router

bool Router::ToAPI(std::string_view account_id) const {
  // The first test is needed because calling an empty std::function throws. The match is exact, so
  // "API" goes to the CLI side.
  return ChannelOf && ChannelOf(account_id) == provider::kChannelAPI;
}

Outcome Router::Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) {
  if (ToAPI(binding.AccountID)) {
    // A missing side is an error, not a reason to try the other one, and it does not wrap
    // ErrNotConnected as NotConnected does.
    if (!API) return {{}, MakeError(std::string(task::kFailTool), "API 通道驱动未装配")};
    return API->Run(ctx, binding, in, on);
  }
  if (!CLI) return {{}, MakeError(std::string(task::kFailTool), "执行端未接入")};
  return CLI->Run(ctx, binding, in, on);
}

bool Router::Resumes(const provider::Binding& binding) const {
  const std::shared_ptr<Runner>& to = ToAPI(binding.AccountID) ? API : CLI;
  return to && to->Resumes(binding);
}

// The cast of a null pointer is null, so an absent CLI side and one without sign-in operations
// look the same to callers.
Authenticator* Router::CLIAuth() const { return dynamic_cast<Authenticator*>(CLI.get()); }

namespace {
constexpr std::string_view kNoCLIRunner = "no CLI runner";
}  // namespace

AuthProbe Router::AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->AuthStatus(ctx, vendor, account_id);
  AuthProbe p;
  p.Vendor = std::string(vendor);
  p.AccountID = std::string(account_id);
  p.State = std::string(kAuthUnknown);
  p.Detail = std::string(kNoCLIRunner);
  return p;
}

engine::CLIInfo Router::CLIInfo(std::string_view vendor) {
  if (auto* a = CLIAuth()) return a->CLIInfo(vendor);
  engine::CLIInfo info;
  info.Vendor = std::string(vendor);
  info.Note = std::string(kNoCLIRunner);
  return info;
}

std::string Router::LoginHint(std::string_view vendor, std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->LoginHint(vendor, account_id);
  return {};
}

Status Router::RemoveHome(std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->RemoveHome(account_id);
  // With no sign-in side this counts as success, while StartLogin reports an error.
  return Ok();
}

Result<std::shared_ptr<LoginSession>> Router::StartLogin(const Ctx& ctx, std::string_view vendor,
                                                         std::string_view account_id) {
  if (auto* a = CLIAuth()) return a->StartLogin(ctx, vendor, account_id);
  // This is not an EngineError, so Classify goes by its words and yields "other".
  return Fail(Error("engine: no CLI runner"));
}

ZEK_JSON_CODEC_DEFINE(CallResult)
ZEK_JSON_CODEC_DEFINE(Usage)

ZEK_JSON_CODEC_DEFINE(AuthProbe)
ZEK_JSON_CODEC_DEFINE(CLIInfo)

}  // namespace zek::engine
