// The start-up document the page fetches first, and the interface
// preferences it holds (language and theme, kept in the settings table).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace zek::app {

// Settings keys and defaults.
inline constexpr std::string_view kLocaleKey = "ui.locale";
inline constexpr std::string_view kThemeKey = "ui.theme";
inline constexpr std::string_view kDefaultTheme = "konjo";

// The colour themes, in order.
inline constexpr std::array<std::string_view, 10> kThemes{"konjo",  "hakuji", "shinsui", "fuji",         "tensei",
                                                          "yonagi", "dark",   "shakudo", "highcontrast", "sumi"};
bool KnownTheme(std::string_view id);

// One language of the interface.
struct LocaleInfo {
  std::string ID;
  std::string Name;
  bool operator==(const LocaleInfo&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &LocaleInfo::ID), json::F("name", &LocaleInfo::Name)};
  }
  ZEK_JSON_CODEC(LocaleInfo);
};

// The dictionary member: the dictionary itself, or, when Omitted, only its
// size ({"(omitted)": "<n> keys"}) as the printed start-up document shows it.
struct BootstrapDict {
  i18n::Dictionary Dict;
  bool Omitted = false;
};
void JsonWrite(json::Writer& w, const BootstrapDict& d);

struct Bootstrap {
  bool UIDiagnostics = false;
  std::string AppVersion;
  std::string Locale;
  std::string HTMLLang;
  json::List<LocaleInfo> Locales;
  std::string Theme;
  json::List<std::string> Themes;
  BootstrapDict Dict;
  version::CompatSet CompatSet;
  bool CatalogSample = false;
  std::string SecretBackend;
  std::string DataDir;
  int64_t SchemaVersion = 0;
  std::string Platform;
  std::string EngineKind;
  json::List<std::string> EngineVendors;
  json::List<std::string> WorkModes;
  json::List<std::string> Routes;
  int64_t MaxConcurrency = 0;
  int64_t DefaultConcurrency = 0;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("uiDiagnostics", &Bootstrap::UIDiagnostics),
                      json::F("appVersion", &Bootstrap::AppVersion),
                      json::F("locale", &Bootstrap::Locale),
                      json::F("htmlLang", &Bootstrap::HTMLLang),
                      json::F("locales", &Bootstrap::Locales),
                      json::F("theme", &Bootstrap::Theme),
                      json::F("themes", &Bootstrap::Themes),
                      json::F("dict", &Bootstrap::Dict),
                      json::F("compatSet", &Bootstrap::CompatSet),
                      json::F("catalogSample", &Bootstrap::CatalogSample),
                      json::F("secretBackend", &Bootstrap::SecretBackend),
                      json::F("dataDir", &Bootstrap::DataDir),
                      json::F("schemaVersion", &Bootstrap::SchemaVersion),
                      json::F("platform", &Bootstrap::Platform),
                      json::F("engineKind", &Bootstrap::EngineKind),
                      json::F("engineVendors", &Bootstrap::EngineVendors),
                      json::F("workModes", &Bootstrap::WorkModes),
                      json::F("routes", &Bootstrap::Routes),
                      json::F("maxConcurrency", &Bootstrap::MaxConcurrency),
                      json::F("defaultConcurrency", &Bootstrap::DefaultConcurrency)};
  }
};

class Core;

// The application service's object: the start-up document, the sample
// data, when the process started and the lock of the interface timing log.
class AppService {
 public:
  // `started`: the opening time, until the desktop program sets the process
  // creation time. `ui_diagnostics`: the interface timing log is kept.
  AppService(Core& core, Time started, bool ui_diagnostics)
      : core_(core), ui_diagnostics_(ui_diagnostics), started_(started) {}

  // The start-up document.
  Result<app::Bootstrap> Bootstrap(const Ctx& ctx);
  // Fills an empty database (no project) with the sample accounts,
  // projects, tasks and conversation; false when projects existed.
  Result<bool> SeedSample(const Ctx& ctx);

  // When the process started.
  Time Started() const;
  void SetStarted(Time t);

  // Appends one interface timing to the data directory's timing log (kinds
  // and bounds in svc_app.cpp); nothing while diagnostics are off.
  Status RecordTiming(std::string kind, double ms);

 private:
  Core& core_;
  const bool ui_diagnostics_;
  mutable std::mutex started_mu_;
  Time started_;
  // Serialises the size check, the open and the write of one report.
  std::mutex timing_mu_;
};

}  // namespace zek::app
