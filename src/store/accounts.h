// Accounts and user models in the store (lists without rows are null
// lists).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/catalog.h"
#include "provider/provider.h"
#include "store/store.h"

namespace zek::store {

inline const Sentinel kModelIDRequired{"store: model id (real model name) is required"};

Result<json::List<provider::Account>> ListAccounts(Store& st, const Ctx& ctx);
Result<provider::Account> GetAccount(Store& st, const Ctx& ctx, std::string_view id);
Result<provider::Account> UpsertAccount(Store& st, const Ctx& ctx, provider::Account a);
// Changes name, plan and order of the account with this id, vendor and
// channel, and nothing else (kNotFound when there is none).
Status UpdateAccountDetails(Store& st, const Ctx& ctx, std::string_view id, std::string_view vendor,
                            std::string_view channel, std::string_view name, std::string_view plan, int64_t order);
Status SetAccountModels(Store& st, const Ctx& ctx, std::string_view id, std::string_view default_model,
                        std::string_view default_speed, const std::vector<std::string>& disabled);
Status FinishAccountLogin(Store& st, const Ctx& ctx, std::string_view id, std::string_view name, std::string_view plan,
                          std::string_view identity);
Result<json::List<provider::Account>> PendingAccounts(Store& st, const Ctx& ctx);
Status SetAccountAuth(Store& st, const Ctx& ctx, std::string_view id, const provider::Auth& auth);
// Stores the already protected key text and its hint (two empty texts
// forget the key).
Status SetAccountSecret(Store& st, const Ctx& ctx, std::string_view id, std::string_view protected_text,
                        std::string_view hint);
// The protected key text, empty when the account has none.
Result<std::string> AccountSecret(Store& st, const Ctx& ctx, std::string_view id);
Status ReorderAccounts(Store& st, const Ctx& ctx, const std::vector<std::string>& ids);
Status DeleteAccount(Store& st, const Ctx& ctx, std::string_view id);
Result<json::List<provider::Model>> ListModels(Store& st, const Ctx& ctx);
Result<provider::Model> UpsertModel(Store& st, const Ctx& ctx, provider::Model m);
Status DeleteModel(Store& st, const Ctx& ctx, std::string_view id);
Status ReorderModels(Store& st, const Ctx& ctx, const std::vector<std::string>& ids);

}  // namespace zek::store
