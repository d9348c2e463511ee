// The scripted demo engine: a Runner and Authenticator that records every
// call, waits a fixed delay and answers through a replaceable script, so the
// whole system runs without any vendor CLI, key or network. Its sign-ins
// need no process and last as long as the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/time.h"
#include "engine/engine.h"

namespace zek::engine {

// One recorded call of FakeRunner::Run.
struct FakeCall {
  int64_t N = 0;  // place in the record, from 1
  provider::Binding Binding;
  engine::Input Input;
  Time At;       // when the call was recorded
  zek::Ctx Ctx;  // the call's context
};

// Makes the answer of a call.
using ScriptFunc = std::function<Outcome(const FakeCall&)>;

class FakeRunner : public Runner, public Authenticator {
 public:
  explicit FakeRunner(ScriptFunc script = {}, Duration delay = Duration(0))
      : script_(std::move(script)), delay_(delay) {}

  // Records the call, sends "started" ("fake"), waits the delay (or until
  // the context ends: an empty result and the context's error), then
  // answers with the script (and "done" on success); without a script,
  // "echo: " and the prompt, without "done".
  Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) override;
  // The scripted engine plays along with every session it hands out.
  bool Resumes(const provider::Binding&) const override { return true; }

  // Recorded calls whose tag equals `tag` exactly.
  int64_t CallsFor(std::string_view tag) const;
  // A copy of every recorded call, in arrival order.
  std::vector<FakeCall> Snapshot() const;
  // Calls in progress now, and the most that ever overlapped.
  int64_t Concurrent() const;
  int64_t MaxConcurrent() const;

  void SetScript(ScriptFunc script);
  void SetDelay(Duration delay);
  // Every later fake sign-in ends as cancelled by the user.
  void SetLoginFails(bool fails);

  // "unknown" until the account finished a fake sign-in, then "logged_in"
  // with an imitation of the vendor CLI's status output.
  AuthProbe AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) override;
  engine::CLIInfo CLIInfo(std::string_view vendor) override;
  std::string LoginHint(std::string_view vendor, std::string_view account_id) override;
  // Forgets the account's fake sign-in; never fails.
  Status RemoveHome(std::string_view account_id) override;
  // A session without process: prints a sign-in link, and after half a
  // second ends signed in (or, with SetLoginFails, with "exit status 1").
  Result<std::shared_ptr<LoginSession>> StartLogin(const Ctx& ctx, std::string_view vendor,
                                                   std::string_view account_id) override;

 private:
  mutable std::mutex mu_;
  std::vector<FakeCall> calls_;
  ScriptFunc script_;
  Duration delay_;
  int64_t concurrent_ = 0;
  int64_t max_concurrent_ = 0;
  bool login_fails_ = false;
};

// The address a fake sign-in prints for an account.
std::string FakeLoginURL(std::string_view account_id);

}  // namespace zek::engine
