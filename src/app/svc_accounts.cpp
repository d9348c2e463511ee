// AccountService: vendor accounts, their model choices and order, and the
// pay-as-you-go key of an "api" account (stored protected, shown only as a
// hint, checked against the vendor's model list); and ModelService, the
// user models registered on accounts, with the catalogue view.
#include <algorithm>
#include <set>

#include "app/accounts.h"
#include "app/core.h"
#include "app/service.h"
#include "base/cleanup.h"
#include "base/codec.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/auth.h"
#include "engine/cli.h"
#include "engine/probe.h"
#include "provider/catalog.h"
#include "secret/secret.h"
#include "store/accounts.h"
#include "store/store.h"

namespace zek::app {

namespace {

// What the page sends to Save. An empty ID asks for a new account, any other for an update; Vendor
// and Channel stay plain text until Save has parsed them.
struct AccountInput {
  std::string ID;
  std::string Name;
  std::string Vendor;
  std::string Channel;
  std::string Plan;
  int64_t Order = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &AccountInput::ID),         json::F("name", &AccountInput::Name),
                      json::F("vendor", &AccountInput::Vendor), json::F("channel", &AccountInput::Channel),
                      json::F("plan", &AccountInput::Plan),     json::F("order", &AccountInput::Order)};
  }
};

// The full choice for one account, not a change to it: SetModels writes both defaults and the
// disabled list together. An empty default means none is chosen.
struct ModelsInput {
  std::string AccountID;
  std::string DefaultModel;
  std::string DefaultSpeed;
  std::vector<std::string> Disabled;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("accountId", &ModelsInput::AccountID),
                      json::F("defaultModel", &ModelsInput::DefaultModel),
                      json::F("defaultSpeed", &ModelsInput::DefaultSpeed), json::F("disabled", &ModelsInput::Disabled)};
  }
};

// A catalogue vendor with what the add dialogs need to know.
struct VendorStatus {
  provider::Vendor ID;
  std::string Name;
  std::string Color;
  std::string CLI;
  engine::CLIInfo CLIInfo;
  int64_t Accounts = 0;
  // Reason stays empty while CanAdd is true; otherwise it holds the first obstacle Vendors met.
  bool CanAdd = false;
  std::string Reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &VendorStatus::ID),           json::F("name", &VendorStatus::Name),
                      json::F("color", &VendorStatus::Color),     json::F("cli", &VendorStatus::CLI),
                      json::F("cliInfo", &VendorStatus::CLIInfo), json::F("accounts", &VendorStatus::Accounts),
                      json::F("canAdd", &VendorStatus::CanAdd),   json::F("reason", &VendorStatus::Reason)};
  }
};

struct ModelInput {
  std::string ID;
  std::string AccountID;
  std::string Alias;
  std::string ModelID;
  std::vector<std::string> Speeds;
  int64_t Order = 0;
  int64_t ContextK = 0;
  std::string PriceNote;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &ModelInput::ID),
                      json::F("accountId", &ModelInput::AccountID),
                      json::F("alias", &ModelInput::Alias),
                      json::F("modelId", &ModelInput::ModelID),
                      json::F("speeds", &ModelInput::Speeds),
                      json::F("order", &ModelInput::Order),
                      json::F("contextK", &ModelInput::ContextK),
                      json::F("priceNote", &ModelInput::PriceNote)};
  }
};

struct CatalogView {
  bool Sample = false;
  std::vector<provider::VendorInfo> Vendors;
  std::vector<provider::Model> Models;
  std::vector<std::string> Speeds;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("sample", &CatalogView::Sample), json::F("vendors", &CatalogView::Vendors),
                      json::F("models", &CatalogView::Models), json::F("speeds", &CatalogView::Speeds)};
  }
};

zek::Error Invalid(std::string message) { return CodeError(kInvalidArgument, std::move(message)); }

std::string CheckedNow(Core& c) { return c.Now().FormatRFC3339(); }

// Callers emit this after their write, so a listener that reads the accounts again finds the new
// state. An empty id stands for no single account, as after a reorder.
void AccountChanged(Core& c, std::string_view id) { c.EmitJSON("accounts:changed", std::string(id)); }

void ModelChanged(Core& c, std::string_view id) { c.EmitJSON("models:changed", std::string(id)); }

// Stores a key check's verdict as the account's sign-in state; a failed
// write is logged and dropped.
void StoreVerdict(Core& c, const Ctx& ctx, std::string_view id, const engine::KeyCheck& check) {
  provider::Auth auth{check.State, check.Detail, CheckedNow(c), check.State == provider::kAuthLoggedIn};
  LogDropped(store::SetAccountAuth(c.Store(), ctx, id, auth), "accounts: store the key check");
}

// A model of the vendor, user models first.
bool VendorModel(const provider::Catalog& catalog, std::string_view id, std::string_view vendor) {
  auto m = catalog.FindModel(id);
  return m && m->Vendor == vendor;
}

Result<provider::Account> Save(Core& c, const Ctx& ctx, AccountInput in) {
  // All input is checked before anything is written, so a refused save leaves the account as it
  // was.
  std::string name(text::TrimSpace(in.Name));
  if (name.empty()) return Fail(Invalid("account name is required"));
  auto vendor = provider::ParseVendor(in.Vendor);
  if (!vendor) return Fail(Invalid(vendor.error().Text()));
  auto channel = provider::ParseChannel(in.Channel);
  if (!channel) return Fail(Invalid(channel.error().Text()));
  if (*channel == provider::kChannelSub && !provider::SupportsSubscription(*vendor)) {
    return Fail(Invalid(NoSubscription(*vendor)));
  }
  std::string plan(text::TrimSpace(in.Plan));
  std::string id = in.ID;
  if (!id.empty()) {
    auto stored = ZEK_TRY(store::GetAccount(c.Store(), ctx, id));
    // Delete cleans up by the stored channel, so letting a subscription account turn into an API
    // one would leave its CLI home behind.
    if (stored.Vendor != *vendor || stored.Channel != *channel) {
      return Fail(Invalid("vendor / channel of an existing account cannot change; delete and add again"));
    }
    // Only what the user edits: a sign-in finishing meanwhile keeps its
    // state, identity and pending flag.
    ZEK_TRY(store::UpdateAccountDetails(c.Store(), ctx, id, *vendor, *channel, name, plan, in.Order));
  } else {
    provider::Account a;
    a.Name = name;
    a.Vendor = *vendor;
    a.Channel = *channel;
    a.Plan = plan;
    a.Order = in.Order;
    a.Health = "ok";
    // A new API account starts logged out, with a detail saying why, until SetAPIKey stores a key
    // and a verdict. A subscription account keeps the default sign-in state.
    if (*channel == provider::kChannelAPI) {
      a.Auth.State = std::string(provider::kAuthLoggedOut);
      a.Auth.Detail = "no key yet";
    }
    // The ID was left empty, so from here on the id is the one the store hands back.
    id = ZEK_TRY(store::UpsertAccount(c.Store(), ctx, std::move(a))).ID;
  }
  // The save already stands at this point, so a failed audit entry is logged and does not turn the
  // call into an error.
  LogDropped(c.Store().Audit(ctx, "account.save", id, *vendor + "/" + *channel), "accounts: audit account.save");
  AccountChanged(c, id);
  return store::GetAccount(c.Store(), ctx, id);
}

Status Delete(Core& c, const Ctx& ctx, const std::string& id) {
  // Read first, since the channel is needed once the row is gone; a failed read also ends here
  // with nothing changed.
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, id));
  ZEK_TRY(store::DeleteAccount(c.Store(), ctx, id));
  // The home goes after the row: if the delete fails, the account remains and still has its CLI
  // home.
  if (a.Channel == provider::kChannelSub) RemoveCLIHome(c, ctx, id);
  LogDropped(c.Store().Audit(ctx, "account.delete", id, ""), "accounts: audit account.delete");
  // User models belong to accounts, so they are loaded again before listeners hear of the change.
  c.Accounts().ReloadUserModels(ctx);
  AccountChanged(c, id);
  return Ok();
}

Result<int64_t> DeleteVendor(Core& c, const Ctx& ctx, std::string vendor, std::string channel) {
  if (auto v = provider::ParseVendor(vendor); !v) return Fail(Invalid(v.error().Text()));
  if (auto ch = provider::ParseChannel(channel); !ch) return Fail(Invalid(ch.error().Text()));
  auto accounts = ZEK_TRY(store::ListAccounts(c.Store(), ctx));
  int64_t n = 0;
  for (const auto& a : accounts) {
    if (a.Vendor != vendor || a.Channel != channel) continue;
    // Each account takes the full path through Delete, with its own audit entry and event. An
    // error stops the loop: if the second of three fails, the first stays deleted, the third is
    // untouched and no summary is written.
    ZEK_TRY(Delete(c, ctx, a.ID));
    ++n;
  }
  LogDropped(c.Store().Audit(ctx, "account.delete_vendor", vendor + "/" + channel, fmt::format("{} accounts", n)),
             "accounts: audit account.delete_vendor");
  return n;
}

Result<std::vector<VendorStatus>> Vendors(Core& c, const Ctx& ctx, std::string channel) {
  auto vendors = ZEK_TRY(provider::Vendors());
  // A failed account listing does not fail the view; the counts then stay at 0. A failed vendor
  // list above does fail it.
  auto accounts = store::ListAccounts(c.Store(), ctx);
  engine::Authenticator* auth = c.Engine().Authenticator();
  std::vector<VendorStatus> out;
  for (const auto& v : vendors) {
    VendorStatus s{v.ID, v.Name, v.Color, v.CLI, {}, 0, false, ""};
    if (accounts) {
      s.Accounts = std::count_if(accounts->begin(), accounts->end(), [&](const provider::Account& a) {
        return a.Vendor == v.ID && a.Channel == channel && !a.Pending;
      });
    }
    // An API account needs no CLI, so it can be added with no engine attached. Any other channel
    // text is handled as a subscription. The tests then go from the vendor to the engine, the
    // driver, the program on PATH and its login, and the first that fails gives the reason.
    if (channel == provider::kChannelAPI) {
      s.CanAdd = true;
    } else if (!provider::SupportsSubscription(v.ID)) {
      s.Reason = "no subscription channel";
    } else if (auth == nullptr) {
      s.Reason = EngineNotConnected(c);
    } else {
      s.CLIInfo = auth->CLIInfo(v.ID);
      if (s.CLIInfo.Bin.empty()) {
        s.Reason = "no CLI driver yet";
      } else if (!s.CLIInfo.Available) {
        s.Reason = s.CLIInfo.Bin + " not found on PATH";
      } else if (s.CLIInfo.CanLogin) {
        s.CanAdd = true;
      } else {
        s.Reason = s.CLIInfo.Note;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<provider::Account> SetModels(Core& c, const Ctx& ctx, ModelsInput in) {
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, in.AccountID));
  const std::string unknown = "unknown model for this vendor: ";
  // The checks all come before the single write at the end, so one bad id leaves the stored choice
  // whole.
  for (const auto& id : in.Disabled) {
    if (!VendorModel(c.Catalog(), id, a.Vendor)) return Fail(Invalid(unknown + id));
  }
  if (!in.DefaultSpeed.empty()) {
    if (auto sp = provider::ParseSpeed(in.DefaultSpeed); !sp) return Fail(Invalid(sp.error().Text()));
  }
  if (!in.DefaultModel.empty()) {
    auto m = c.Catalog().FindModel(in.DefaultModel);
    if (!m || m->Vendor != a.Vendor) return Fail(Invalid(unknown + in.DefaultModel));
    if (std::find(in.Disabled.begin(), in.Disabled.end(), in.DefaultModel) != in.Disabled.end()) {
      return Fail(Invalid("default model cannot be disabled"));
    }
    // A default speed without a default model is accepted on its own; the pairing can be checked
    // only when both are given.
    if (!in.DefaultSpeed.empty() && !m->SupportsSpeed(in.DefaultSpeed)) {
      return Fail(Invalid("speed not supported by model"));
    }
  }
  ZEK_TRY(store::SetAccountModels(c.Store(), ctx, a.ID, in.DefaultModel, in.DefaultSpeed, in.Disabled));
  // Clearing everything is recorded as "default=/ disabled=0": both names are empty and the list
  // has no entries.
  LogDropped(
      c.Store().Audit(ctx, "account.models", a.ID,
                      fmt::format("default={}/{} disabled={}", in.DefaultModel, in.DefaultSpeed, in.Disabled.size())),
      "accounts: audit account.models");
  AccountChanged(c, a.ID);
  return store::GetAccount(c.Store(), ctx, a.ID);
}

Result<provider::Account> SetAPIKey(Core& c, const Ctx& ctx, std::string id, std::string key) {
  // key is this function's own copy, and the clean-up runs on every return below, the ZEK_TRY ones
  // included. The trimmed copy needs its own, since wiping one string leaves the other in memory.
  Cleanup wipe([&] { Wipe(key); });
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, id));
  if (a.Channel != provider::kChannelAPI) {
    return Fail(Invalid("only API accounts take a key; subscription accounts log in through the vendor CLI"));
  }
  std::string trimmed(text::TrimSpace(key));
  Cleanup wipe_trimmed([&] { Wipe(trimmed); });
  if (trimmed.empty()) return Fail(Invalid("key is empty"));
  auto sealed = ZEK_TRY(secret::Protect(trimmed));
  // The store gets the sealed form and the hint, not the key itself. This comes before the vendor
  // is asked, so the key stays registered whatever the check says.
  ZEK_TRY(store::SetAccountSecret(c.Store(), ctx, id, sealed, secret::Hint(trimmed)));
  LogDropped(c.Store().Audit(ctx, "account.key_set", id, "backend=" + std::string(secret::Backend())),
             "accounts: audit account.key_set");
  // The verdict, good or bad, becomes the sign-in state. A rejected key is not an error of this
  // call, so the page reads the outcome from the returned account.
  StoreVerdict(c, ctx, id, c.Engine().Prober()->VerifyAPIKey(ctx, a.Vendor, trimmed));
  AccountChanged(c, id);
  return store::GetAccount(c.Store(), ctx, id);
}

Result<provider::Account> ClearAPIKey(Core& c, const Ctx& ctx, std::string id) {
  // Empty sealed text is how VerifyAPIKey recognises an account without a key.
  ZEK_TRY(store::SetAccountSecret(c.Store(), ctx, id, "", ""));
  provider::Auth auth{std::string(provider::kAuthLoggedOut), "key cleared", CheckedNow(c), false};
  LogDropped(store::SetAccountAuth(c.Store(), ctx, id, auth), "accounts: store the cleared key state");
  LogDropped(c.Store().Audit(ctx, "account.key_clear", id, ""), "accounts: audit account.key_clear");
  AccountChanged(c, id);
  return store::GetAccount(c.Store(), ctx, id);
}

// ---- user models and the catalogue view

// The CLI's model names by catalogue model id for a vendor; empty unless
// the engine is the vendor CLI runner and has a driver for the vendor.
const engine::DriverMap<std::string>* CLIModelNames(Core& c, std::string_view vendor) {
  engine::CLIRunner* cli = c.Engine().CLIRunner();
  if (cli == nullptr) return nullptr;
  const engine::VendorCLI* driver = engine::DriverOf(cli->Table, vendor);
  // Points into the driver's own table, not to a copy, so use it at once and do not keep it beyond
  // the runner.
  return driver == nullptr ? nullptr : &driver->ModelArg;
}

Result<CatalogView> Catalog(Core& c) {
  auto models = ZEK_TRY(c.Catalog().Models());
  auto vendors = ZEK_TRY(provider::Vendors());
  for (auto& m : models) {
    // User models and catalogue entries that already have a ModelID are left alone. The rest get
    // the CLI's name for them, in this result alone; where the CLI has none, the field stays
    // empty.
    if (m.Custom || !m.ModelID.empty()) continue;
    if (const auto* names = CLIModelNames(c, m.Vendor)) {
      if (auto it = names->find(m.ID); it != names->end()) m.ModelID = it->second;
    }
  }
  return CatalogView{provider::CatalogIsSample(), std::move(vendors), std::move(models),
                     std::vector<std::string>(provider::AllSpeeds.begin(), provider::AllSpeeds.end())};
}

// CLI names come first in alphabetical order, then the vendor's catalogue ids, each text once.
// With CLI names b, a, b and catalogue ids a, c, sorted holds a and b, seen drops the second a,
// and the result is a, b, c.
std::vector<std::string> Suggest(Core& c, std::string vendor) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) out.push_back(name);
  };
  if (const auto* names = CLIModelNames(c, vendor)) {
    std::set<std::string> sorted;
    for (const auto& [id, name] : *names) sorted.insert(name);
    for (const auto& name : sorted) add(name);
  }
  // If the catalogue cannot be read, the CLI names are still returned.
  if (auto models = c.Catalog().Models()) {
    for (const auto& m : *models) {
      if (!m.Custom && m.Vendor == vendor) add(m.ID);
    }
  }
  return out;
}

Result<provider::Model> SaveModel(Core& c, const Ctx& ctx, ModelInput in) {
  if (in.AccountID.empty()) return Fail(Invalid("account is required"));
  std::string model_id(text::TrimSpace(in.ModelID));
  if (model_id.empty()) return Fail(Invalid("model name is required"));
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, in.AccountID));
  json::List<provider::Speed> speeds(in.Speeds);
  // An empty list means every speed for an API account; an account on another channel has to name
  // at least one.
  if (speeds.empty()) {
    if (a.Channel != provider::kChannelAPI) return Fail(Invalid("pick at least one speed"));
    speeds = json::List<provider::Speed>(provider::AllSpeeds.begin(), provider::AllSpeeds.end());
  }
  provider::Model m;
  m.ID = in.ID;
  m.AccountID = in.AccountID;
  m.Name = std::string(text::TrimSpace(in.Alias));
  m.ModelID = model_id;
  m.Speeds = std::move(speeds);
  m.Order = in.Order;
  m.ContextK = in.ContextK;
  m.PriceNote = std::string(text::TrimSpace(in.PriceNote));
  auto saved = store::UpsertModel(c.Store(), ctx, std::move(m));
  if (!saved) {
    // A not-found from the store is reported as a missing account; its other errors reach the page
    // as invalid arguments.
    if (Is(saved.error(), store::kNotFound)) return Fail(CodeError(kNotFound, "account"));
    return Fail(Invalid(saved.error().Text()));
  }
  c.Accounts().ReloadUserModels(ctx);
  LogDropped(c.Store().Audit(ctx, "model.save", saved->ID, saved->AccountID + "/" + saved->ModelID),
             "accounts: audit model.save");
  ModelChanged(c, saved->ID);
  return saved;
}

}  // namespace

std::string EngineNotConnected(const Core& c) { return "engine is not connected (" + c.Engine().Kind() + ")"; }

std::string NoSubscription(std::string_view vendor) {
  return fmt::format("vendor {} has no subscription channel", vendor);
}

void RemoveCLIHome(Core& c, const Ctx& ctx, const std::string& id) {
  engine::Authenticator* auth = c.Engine().Authenticator();
  if (auth == nullptr) return;
  // A failed removal is audited and goes no further, because Delete calls this when the account's
  // row is already gone.
  if (auto st = auth->RemoveHome(id); !st) {
    LogDropped(c.Store().Audit(ctx, "account.home_remove_failed", id, st.error().Text()),
               "accounts: audit account.home_remove_failed");
  }
}

Result<engine::KeyCheck> VerifyAPIKey(Core& c, const Ctx& ctx, const std::string& id) {
  auto a = ZEK_TRY(store::GetAccount(c.Store(), ctx, id));
  auto sealed = ZEK_TRY(store::AccountSecret(c.Store(), ctx, id));
  // Starts out as the verdict for an account without a key and is returned as it stands when
  // nothing is sealed. Its model list is empty, not null; the check after the prober's answer
  // keeps the same rule.
  engine::KeyCheck check{a.Vendor, std::string(provider::kAuthLoggedOut), "no key registered",
                         json::List<std::string>::Empty()};
  if (sealed.empty()) {
    StoreVerdict(c, ctx, id, check);
    return check;
  }
  auto key = secret::Unprotect(sealed);
  if (!key) {
    // Unknown, not logged out: a key is stored, but it cannot be opened here, so nothing can be
    // said about whether the vendor would accept it.
    check.State = std::string(provider::kAuthUnknown);
    check.Detail =
        fmt::format("stored key cannot be decrypted on this machine/user ({}); register it again", secret::Backend());
    StoreVerdict(c, ctx, id, check);
    return check;
  }
  Cleanup wipe([&] { Wipe(*key); });
  check = c.Engine().Prober()->VerifyAPIKey(ctx, a.Vendor, *key);
  if (check.Models.IsNull()) check.Models.SetEmpty();
  StoreVerdict(c, ctx, id, check);
  AccountChanged(c, id);
  return check;
}

// The names count: a method's id is a hash of its service and method name, and the page holds
// those numbers, so renaming one here breaks its calls. Lambdas wrap the functions whose
// parameters differ from the handler form of core, context and arguments by value.
void RegisterAccountService(ServiceBuilder& s) {
  s.Method("Catalog", [](Core& c, const Ctx&) { return Catalog(c); });
  s.Method("ClearAPIKey", ClearAPIKey);
  s.Method("Delete", [](Core& c, const Ctx& ctx, std::string id) { return Delete(c, ctx, id); });
  s.Method("DeleteVendor", DeleteVendor);
  s.Method("List", [](Core& c, const Ctx& ctx) -> Result<json::List<provider::Account>> {
    auto list = ZEK_TRY(store::ListAccounts(c.Store(), ctx));
    // Turns a null list into an empty one, so the page gets an array to walk through even when
    // there is no account.
    if (list.IsNull()) list.SetEmpty();
    return list;
  });
  s.Method("Reorder", [](Core& c, const Ctx& ctx, std::vector<std::string> ids) -> Status {
    ZEK_TRY(store::ReorderAccounts(c.Store(), ctx, ids));
    AccountChanged(c, "");
    return Ok();
  });
  s.Method("Save", Save);
  s.Method("SecretBackend", [](Core&, const Ctx&) { return std::string(secret::Backend()); });
  s.Method("SetAPIKey", SetAPIKey);
  s.Method("SetModels", SetModels);
  s.Method("Vendors", Vendors);
  s.Method("VerifyAPIKey", [](Core& c, const Ctx& ctx, std::string id) { return VerifyAPIKey(c, ctx, id); });
}

// Changes to models keep one order: write, reload the user models, then tell the listeners. With
// the event sent before the reload, a listener asking for the catalogue could still get the old
// set.
void RegisterModelService(ServiceBuilder& s) {
  s.Method("Delete", [](Core& c, const Ctx& ctx, std::string id) -> Status {
    ZEK_TRY(store::DeleteModel(c.Store(), ctx, id));
    c.Accounts().ReloadUserModels(ctx);
    LogDropped(c.Store().Audit(ctx, "model.delete", id, ""), "accounts: audit model.delete");
    ModelChanged(c, id);
    return Ok();
  });
  s.Method("List", [](Core& c, const Ctx& ctx) -> Result<json::List<provider::Model>> {
    auto list = ZEK_TRY(store::ListModels(c.Store(), ctx));
    if (list.IsNull()) list.SetEmpty();
    return list;
  });
  s.Method("Reorder", [](Core& c, const Ctx& ctx, std::vector<std::string> ids) -> Status {
    ZEK_TRY(store::ReorderModels(c.Store(), ctx, ids));
    c.Accounts().ReloadUserModels(ctx);
    ModelChanged(c, "");
    return Ok();
  });
  s.Method("Save", SaveModel);
  s.Method("Suggest", [](Core& c, const Ctx&, std::string vendor) { return Suggest(c, std::move(vendor)); });
}

}  // namespace zek::app
