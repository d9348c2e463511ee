// i18n dict, i18n keys: the interface dictionaries; compat: the compatibility
// set.
#include <string>

#include "base/json.h"
#include "i18n/i18n.h"
#include "version/version.h"
#include "zekdev.h"

namespace {

// The dictionary of --locale (Chinese for any other) as one JSON object,
// members in document order.
int DictCmd(zekdev::Args& a) {
  auto dict = zek::i18n::Dict(a.Require("locale"));
  if (!dict) return zekdev::Fail(dict.error().Text());
  std::string out;
  zek::json::Writer w(out);
  w.Raw('{');
  for (const std::string* key : dict->Keys()) {
    if (out.size() > 1) w.Raw(',');
    w.String(*key);
    w.Raw(':');
    w.String((*dict)[*key]);
  }
  w.Raw('}');
  zekdev::PrintLine(out);
  return 0;
}

// One line per key: the placeholders its text holds in each locale.
int KeysCmd(zekdev::Args&) {
  std::vector<zek::i18n::Dictionary> dicts;
  for (std::string_view locale : zek::i18n::AllLocales) {
    auto d = zek::i18n::Dict(locale);
    if (!d) return zekdev::Fail(d.error().Text());
    dicts.push_back(*d);
  }
  for (const std::string* key : dicts[0].Keys()) {
    std::string out;
    zek::json::Writer w(out);
    w.Raw("{\"key\":");
    w.String(*key);
    for (std::size_t i = 0; i < dicts.size(); ++i) {
      w.Raw(',');
      w.String(zek::i18n::AllLocales[i]);
      w.Raw(':');
      zek::json::WriteValue(w, zek::i18n::Placeholders(dicts[i][*key]));
    }
    w.Raw('}');
    zekdev::PrintLine(out);
  }
  return 0;
}

int CompatCmd(zekdev::Args&) {
  auto set = zek::version::BuiltIn();
  if (!set) return zekdev::Fail(set.error().Text());
  zekdev::PrintLine(zek::json::Write(*set));
  return 0;
}

ZEKDEV_COMMAND("i18n dict", "--locale zh|ja|en", DictCmd);
ZEKDEV_COMMAND("i18n keys", "", KeysCmd);
ZEKDEV_COMMAND("compat", "", CompatCmd);

}  // namespace
