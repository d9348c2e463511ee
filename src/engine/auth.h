// The sign-in side of the vendor CLI runner: status probes through the
// CLI's own status command, the manual sign-in hint, the description of a
// vendor's CLI, removal of an account's private CLI home, the identity taken
// out of a status output, and sign-in sessions (login.h).
//
// The sign-in state is learned only from the status command's exit code and
// output; nothing the CLI stores in a private home is ever read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/engine.h"
#include "provider/env.h"

namespace zek::engine {

// The proxy CLI children must use from now on, or none; asked once for
// every child that is prepared.
using ProxyFunc = std::function<std::optional<provider::ProxyEndpoint>()>;

// The limit of one status command.
inline constexpr Duration kStatusTimeout = std::chrono::seconds(45);
// The limit of one sign-in session.
inline constexpr Duration kLoginTimeout = std::chrono::minutes(10);
// The grace after a kill or after the command's exit (see platform::WaitOptions).
inline constexpr Duration kChildWaitDelay = std::chrono::seconds(3);
// Most bytes of a status command's output kept.
inline constexpr size_t kStatusOutputCap = 65536;

// A probe found the account's private home busy with a sign-in.
inline const Sentinel ErrLoginRunning{"engine: sign-in in progress"};

// The sign-in operations over the CLI runner's driver table, data directory,
// program search and proxy. The fields are set before the value is shared
// and never changed afterwards; every operation may run on any number of
// threads at once. The vendor CLI runner takes these fields and operations
// as its own.
class CLISignIn : public Authenticator {
 public:
  ProxyFunc ProxyFor;  // may be absent: Proxy applies
  CLITable Table;
  std::string DataDir;  // private homes lie in its folder "cli-home"
  std::optional<provider::ProxyEndpoint> Proxy;
  LookPathFunc LookPath;  // must be set

  // Runs the vendor's status command in the account's private home and
  // decides from its exit code: 0 "logged_in", 1 "logged_out"; every other
  // outcome is a state with a detail, never an error. Probes of one home run
  // one at a time; while a sign-in runs in the home the probe answers
  // "unknown" at once.
  AuthProbe AuthStatus(const Ctx& ctx, std::string_view vendor, std::string_view account_id) override;
  // What is known of the vendor's CLI now (located afresh).
  engine::CLIInfo CLIInfo(std::string_view vendor) override;
  // "<homeEnv>=<home> <bin> <loginArgs>", or "<bin>   # <note>" without
  // sign-in arguments; empty without a driver.
  std::string LoginHint(std::string_view vendor, std::string_view account_id) override;
  // Removes the account's private home with everything in it. The empty id
  // (the shared "_default" home) and a missing folder are no error.
  zek::Status RemoveHome(std::string_view account_id) override;
  // Starts the vendor's sign-in command (login.cpp).
  zek::Result<std::shared_ptr<LoginSession>> StartLogin(const Ctx& ctx, std::string_view vendor,
                                                        std::string_view account_id) override;

  // The driver's identity member names; empty without a driver.
  IdentitySpec IdentitySpecFor(std::string_view vendor) const;

  // The environment of status and sign-in commands: the driver's env, the
  // home variable naming the account's private home, then `extra` (each
  // replacing an earlier pair of the same name), laid over the cleaned
  // process environment with the proxy of the moment.
  std::vector<std::string> envWith(std::string_view vendor, std::string_view account_id,
                                   const std::vector<std::pair<std::string, std::string>>& extra = {}) const;

 protected:
  // The driver of a vendor; null without one or with an empty bin.
  const VendorCLI* Driver(std::string_view vendor) const;
  std::optional<provider::ProxyEndpoint> currentProxy() const;
  // The key of the home lock: the account's private home, or the CLI's own
  // configuration that every account of a vendor without home variable shares.
  std::string lockKey(std::string_view vendor, std::string_view account_id) const;
};

// The account's identity taken out of a status output.
struct Identity {
  std::string Email;
  std::string Plan;
  std::string Org;
  bool operator==(const Identity&) const = default;
};

// For format exactly "json": the text from the output's first "{" to its
// last "}" decoded as one JSON object, and the string members named by the
// three names, trimmed. Anything else (another format, no single object, an
// absent member, a value that is not a string, an empty name) gives empty
// texts.
Identity ParseIdentity(std::string_view format, std::string_view email_member, std::string_view plan_member,
                       std::string_view org_member, std::string_view output);

// One lock per private CLI home, process-wide, keyed by the home's path:
// status probes of a home run one at a time, and never while a sign-in runs
// there; a sign-in waits for a running probe. Released when destroyed.
class HomeLock {
 public:
  enum class Use { kProbe, kLogin };

  HomeLock() = default;
  HomeLock(HomeLock&& o) noexcept : key_(std::move(o.key_)), held_(std::exchange(o.held_, false)) {}
  HomeLock& operator=(HomeLock&& o) noexcept;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  ~HomeLock() { Release(); }

  // Waits until the home is free or the context ends (its error). Fails at
  // once with ErrLoginRunning when a sign-in holds the home.
  static zek::Result<HomeLock> Acquire(const Ctx& ctx, const std::string& key, Use use);
  void Release();

 private:
  std::string key_;
  bool held_ = false;
};

}  // namespace zek::engine
