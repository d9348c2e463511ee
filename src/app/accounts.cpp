/*
 * Looks up what the engine and services need to know about an account, and prepares the account
 * data while the core opens. APIKey and ChannelOf read the store on each call and keep nothing
 * here. OpenCore runs ReloadUserModels and then CleanupPending, before any engine is attached.
 */
#include "app/accounts.h"

#include <vector>

#include "app/core.h"
#include "base/log.h"
#include "engine/cli.h"
#include "provider/catalog.h"
#include "secret/secret.h"
#include "store/accounts.h"
#include "store/store.h"

namespace zek::app {

Result<std::string> AccountService::APIKey(const Ctx& ctx, std::string_view account_id) {
  auto stored = ZEK_TRY(store::AccountSecret(core_.Store(), ctx, account_id));
  // An account without a key is a success with an empty string, so callers must test for empty as
  // well as for an error.
  if (stored.empty()) return std::string();
  return secret::Unprotect(stored);
}

provider::Channel AccountService::ChannelOf(std::string_view account_id) {
  auto a = store::GetAccount(core_.Store(), Ctx::Background(), account_id);
  if (a && !a->Channel.empty()) return a->Channel;
  return std::string(provider::kChannelSub);
}

void AccountService::ReloadUserModels(const Ctx& ctx) {
  auto models = store::ListModels(core_.Store(), ctx);
  if (!models) return;
  core_.Catalog().SetUserModels(std::vector<provider::Model>(models->begin(), models->end()));
}

void AccountService::CleanupPending() {
  const Ctx bg;
  store::Store& st = core_.Store();
  auto pending = store::PendingAccounts(st, bg);
  if (!pending) return;
  // The homes lie where the CLI runner keeps them; no engine is attached yet.
  engine::CLIRunner homes;
  homes.DataDir = core_.DataDir();
  for (const auto& a : *pending) {
    // A failed step goes to LogDropped and the next still runs, so one stubborn account does not
    // hold up the others.
    LogDropped(store::DeleteAccount(st, bg, a.ID), "accounts: remove a pending account");
    LogDropped(homes.RemoveHome(a.ID), "accounts: remove a pending account home");
    LogDropped(st.Audit(bg, "account.wizard_cleanup", a.ID, a.Vendor), "accounts: audit account.wizard_cleanup");
  }
}

}  // namespace zek::app
