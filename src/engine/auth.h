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
#include "engine/cli.h"
#include "engine/clitable.h"
#include "engine/engine.h"

namespace zek::engine {

// The limit of one status command.
inline constexpr Duration kStatusTimeout = std::chrono::seconds(45);
// The limit of one sign-in session.
inline constexpr Duration kLoginTimeout = std::chrono::minutes(10);
// Most bytes of a status command's output kept.
inline constexpr size_t kStatusOutputCap = 65536;

// A probe or sign-in found the account's private home busy with a sign-in.
inline const Sentinel ErrLoginRunning{"engine: sign-in in progress"};

// The sign-in operations are those of CLIRunner (cli.h), over its driver
// table, data directory, program search and proxy; any number of threads may
// call them at once:
//
// AuthStatus runs the vendor's status command in the account's private home
// (created 0700 when the driver names a home variable) and decides from its
// exit code: 0 "logged_in", 1 "logged_out"; every other outcome is a state
// with a detail, never an error. The combined output is kept up to 64 KiB
// (AuthProbe::Output). Probes of one home run one at a time; while a sign-in
// runs in the home a probe answers "unknown" at once.
//
// CLIInfo says what is known of the vendor's CLI now (located afresh).
// LoginHint gives "<homeEnv>=<home> <bin> <loginArgs>", or "<bin>   #
// <note>" without sign-in arguments, empty without a driver; the home is
// quoted when a shell would read it otherwise. RemoveHome removes an
// account's private home with everything in it, following no link; the
// empty id (the shared "_default" home) and a missing folder are no error.
// StartLogin is in login.h.

// The driver of a vendor; null without one or with an empty bin.
const VendorCLI* DriverOf(const CLITable& table, std::string_view vendor);
// The key of the home lock of an account's CLI configuration: its private
// home, or the CLI's own configuration that every account of a vendor
// without home variable shares.
std::string HomeLockKey(const CLIRunner& runner, std::string_view vendor, std::string_view account_id);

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
  static Result<HomeLock> Acquire(const Ctx& ctx, const std::string& key, Use use);
  void Release();

 private:
  std::string key_;
  bool held_ = false;
};

}  // namespace zek::engine
