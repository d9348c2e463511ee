/*
 * Builds the start-up document from the settings table, the built-in tables and the engine
 * attached at that moment. Preferences and the schema version have fallbacks, while a missing
 * dictionary or compatibility set fails the whole call. The start time is kept apart from the
 * document, under its own lock.
 */
#include "app/bootstrap.h"

#include "app/core.h"
#include "provider/catalog.h"
#include "secret/secret.h"
#include "store/store.h"
#include "task/task.h"

namespace zek::app {

// The match is exact, case included: "dark" is known, "Dark" is not.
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
  // The object is put together by hand, so a dictionary of 3 entries gives {"(omitted)":"3 keys"}.
  w.Raw("{\"(omitted)\":");
  w.String(std::to_string(d.Dict.size()) + " keys");
  w.Raw('}');
}

Time AppService::Started() const {
  std::lock_guard l(started_mu_);
  return started_;
}

// Started may be read on another thread while the time is replaced, so both take the lock.
void AppService::SetStarted(Time t) {
  std::lock_guard l(started_mu_);
  started_ = t;
}

Result<Bootstrap> AppService::Bootstrap(const Ctx& ctx) {
  store::Store& st = core_.Store();
  // Qualified because inside this method the plain name means the method itself, not the struct.
  app::Bootstrap b;
  // Unreadable or unknown preferences fall back to the defaults: the page
  // must start whatever the settings table holds.
  auto locale = st.GetSetting(ctx, kLocaleKey, i18n::kZh);
  b.Locale = i18n::Parse(locale ? *locale : std::string_view(i18n::kZh));
  auto theme = st.GetSetting(ctx, kThemeKey, kDefaultTheme);
  // A stored theme that is no longer in kThemes is replaced in the answer only; the setting keeps
  // its value.
  b.Theme = theme && KnownTheme(*theme) ? *theme : std::string(kDefaultTheme);
  // Needs the locale settled above, so that the dictionary and HTMLLang speak the same language.
  b.Dict.Dict = ZEK_TRY(i18n::Dict(b.Locale));
  b.CompatSet = ZEK_TRY(version::BuiltIn());
  // An unreadable schema version shows as 0.
  if (auto v = st.SchemaVersion(ctx)) b.SchemaVersion = *v;
  // A catalogue that fails to load is reported where models are listed, not
  // here.
  (void)core_.Catalog().Models();
  b.CatalogSample = provider::CatalogIsSample();
  b.UIDiagnostics = ui_diagnostics_;
  b.AppVersion = std::string(version::kVersion);
  b.HTMLLang = std::string(i18n::HTMLLang(b.Locale));
  b.Locales = json::List<LocaleInfo>::Empty();
  for (const auto& [id, name] : i18n::LocaleNames) b.Locales.push_back(LocaleInfo{std::string(id), std::string(name)});
  b.Themes = json::List<std::string>(kThemes.begin(), kThemes.end());
  b.SecretBackend = std::string(secret::Backend());
  b.DataDir = core_.DataDir();
  b.Platform = "linux";
  // Before an engine is attached the kind is kEngineNone, and the page still gets a full document.
  const EngineChain& engine = core_.Engine();
  b.EngineKind = engine.Kind();
  b.EngineVendors = json::List<std::string>(engine.Vendors().begin(), engine.Vendors().end());
  b.WorkModes = json::List<std::string>(task::AllWorkModes.begin(), task::AllWorkModes.end());
  b.Routes = json::List<std::string>(task::AllRoutes.begin(), task::AllRoutes.end());
  b.MaxConcurrency = task::kMaxConcurrency;
  b.DefaultConcurrency = 2;
  return b;
}

ZEK_JSON_CODEC_DEFINE(LocaleInfo)

}  // namespace zek::app
