// The account service's object and the account helpers shared by the
// account and sign-in services. Internal to src/app.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "engine/apikey.h"
#include "provider/provider.h"

namespace zek::app {

class Core;

// What the engine and the services ask of the accounts: keys, channels, the
// user models and the clean-up at opening.
class AccountService {
 public:
  explicit AccountService(Core& core) : core_(core) {}

  // The API key of an account: its stored protected key, unprotected; empty
  // when none is stored.
  Result<std::string> APIKey(const Ctx& ctx, std::string_view account_id);
  // The account's channel; "sub" when it cannot be read or is empty.
  provider::Channel ChannelOf(std::string_view account_id);
  // Makes the stored user models the core's catalog's user models; a failed
  // read leaves them as they were.
  void ReloadUserModels(const Ctx& ctx);
  // Deletes the accounts a sign-in wizard left pending, with their CLI
  // homes (audit "account.wizard_cleanup"); failures are ignored.
  void CleanupPending();

 private:
  Core& core_;
};

// "engine is not connected (<engine kind>)".
std::string EngineNotConnected(const Core& c);
// "vendor <vendor> has no subscription channel".
std::string NoSubscription(std::string_view vendor);
// Checks the account's stored key with its vendor and stores the verdict
// as its sign-in state ("accounts:changed" after a check that ran).
Result<engine::KeyCheck> VerifyAPIKey(Core& c, const Ctx& ctx, const std::string& id);
// Removes the account's private CLI home through the engine's sign-in side
// (nothing without one); a failure is recorded as
// "account.home_remove_failed".
void RemoveCLIHome(Core& c, const Ctx& ctx, const std::string& id);

}  // namespace zek::app
