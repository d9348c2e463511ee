// Account helpers shared by the account and sign-in services. Internal to
// src/app.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "engine/apikey.h"

namespace zek::app {

class Core;

// "engine is not connected (<engine kind>)".
std::string engineNotConnected(const Core& c);
// "vendor <vendor> has no subscription channel".
std::string noSubscription(std::string_view vendor);
// Checks the account's stored key with its vendor and stores the verdict
// as its sign-in state ("accounts:changed" after a check that ran).
Result<engine::KeyCheck> verifyAPIKey(Core& c, const Ctx& ctx, const std::string& id);
// Removes the account's private CLI home through the engine's sign-in side
// (nothing without one); a failure is recorded as
// "account.home_remove_failed".
void removeCLIHome(Core& c, const Ctx& ctx, const std::string& id);

}  // namespace zek::app
