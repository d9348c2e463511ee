#include "app/bootstrap.h"

#include <cstdlib>

#include "app/core.h"
#include "provider/catalog.h"
#include "secret/secret.h"
#include "store/store.h"
#include "task/task.h"

namespace zek::app {

bool KnownTheme(std::string_view id) {
  for (auto t : kThemes) {
    if (t == id) return true;
  }
  return false;
}

void JsonWrite(json::Writer& w, const BootstrapDict& d) {
  if (!d.Omitted) {
    JsonWrite(w, d.Dict);
    return;
  }
  w.Raw("{\"(omitted)\":");
  w.String(std::to_string(d.Dict.size()) + " keys");
  w.Raw('}');
}

bool UIDiagnosticsOn() {
  const char* v = std::getenv("ZEK_UI_DIAGNOSTICS");
  return v != nullptr && std::string_view(v) == "1";
}

Result<Bootstrap> Core::Bootstrap(const Ctx& ctx) {
  app::Bootstrap b;
  // 1-2. The preferences; unreadable or unknown ones fall back.
  auto locale = store_->GetSetting(ctx, kLocaleKey, i18n::kZh);
  b.Locale = i18n::Parse(locale ? *locale : std::string_view(i18n::kZh));
  auto theme = store_->GetSetting(ctx, kThemeKey, kDefaultTheme);
  b.Theme = theme && KnownTheme(*theme) ? *theme : std::string(kDefaultTheme);
  // 3-4. The built-in dictionary and compatibility set.
  b.Dict.Dict = ZEK_TRY(i18n::Dict(b.Locale));
  b.CompatSet = ZEK_TRY(version::BuiltIn());
  // 5. The schema version; 0 when unreadable.
  if (auto v = store_->SchemaVersion(ctx)) b.SchemaVersion = *v;
  // 6. The catalogue's sample flag (a load failure is not reported here).
  (void)provider::Models();
  b.CatalogSample = provider::CatalogIsSample();
  // 7. The rest.
  b.UIDiagnostics = UIDiagnosticsOn();
  b.AppVersion = std::string(version::kVersion);
  b.HTMLLang = std::string(i18n::HTMLLang(b.Locale));
  b.Locales = json::List<LocaleInfo>::Empty();
  for (const auto& [id, name] : i18n::LocaleNames) b.Locales.push_back(LocaleInfo{std::string(id), std::string(name)});
  b.Themes = json::List<std::string>(kThemes.begin(), kThemes.end());
  b.SecretBackend = std::string(secret::Backend());
  b.DataDir = dataDir_;
  b.Platform = "linux";
  b.EngineKind = engineKind_;
  b.EngineVendors = json::List<std::string>(engineVendors_.begin(), engineVendors_.end());
  b.WorkModes = json::List<std::string>(task::AllWorkModes.begin(), task::AllWorkModes.end());
  b.Routes = json::List<std::string>(task::AllRoutes.begin(), task::AllRoutes.end());
  b.MaxConcurrency = task::kMaxConcurrency;
  b.DefaultConcurrency = 2;
  return b;
}

}  // namespace zek::app
