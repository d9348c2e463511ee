// Interface texts in every supported language: one dictionary per locale,
// compiled into the program and decoded once per process, on first use.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zek::i18n {

// A language of the user interface: one of AllLocales.
using Locale = std::string;

inline constexpr std::string_view kZh = "zh";  // the default
inline constexpr std::string_view kJa = "ja";
inline constexpr std::string_view kEn = "en";
// The fixed locale order every locale list keeps.
inline constexpr std::array<std::string_view, 3> AllLocales{kZh, kJa, kEn};
// Display name of each locale, in AllLocales order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> LocaleNames{{
    {kZh, "中文"},
    {kJa, "日本語"},
    {kEn, "English"},
}};

// One locale's texts: key → text, keys kept in document order. A cheap
// handle on shared, read-only data.
class Dictionary {
 public:
  Dictionary();
  // The text of key, or nullptr when the dictionary has none.
  const std::string* Find(std::string_view key) const;
  // The text of key; "" when the dictionary has none.
  std::string_view operator[](std::string_view key) const;
  std::size_t size() const;
  // The keys in document order.
  const std::vector<const std::string*>& Keys() const;
  // Key → text, in key order.
  const std::map<std::string, std::string, std::less<>>& Texts() const;

  // Decodes one document: a JSON object whose members are all texts. A
  // repeated key keeps its first position and its last text.
  static Result<Dictionary> Decode(std::string_view document);

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// Written as a JSON object with the keys in sorted order (the map form).
void JsonWrite(json::Writer& w, const Dictionary& d);

// The dictionaries of all locales, loaded from one source of documents.
class Dictionaries {
 public:
  // Reads one document by name ("locales/zh.json").
  using Source = std::function<Result<std::string_view>(std::string_view name)>;

  // Loads "locales/<locale>.json" for each locale of AllLocales in order and
  // stops at the first failure: a read error as it is, a decoding error as
  // "i18n: <locale>: <error>". Dictionaries loaded before it stay loaded.
  static Dictionaries Load(const Source& source);

  // The dictionary of the locale ("zh" for any other text), or the load
  // error once any load failed.
  Result<Dictionary> Get(std::string_view locale) const;
  const Error& Err() const { return err_; }

 private:
  std::array<std::optional<Dictionary>, AllLocales.size()> dicts_;
  Error err_;
};

// The compiled-in folder of locale documents: the bytes of "locales/zh.json",
// "locales/ja.json" or "locales/en.json"; any other name is a read error.
Result<std::string_view> ReadDocument(std::string_view name);

// The shared dictionary of the locale ("zh" for an unknown locale), from the
// compiled-in documents loaded once per process; or the load error, on every
// call once loading failed. Callers only read it.
Result<Dictionary> Dict(std::string_view locale);
// The locale equal to s byte for byte, else "zh".
Locale Parse(std::string_view s);
// The HTML language tag: "en", "ja", else "zh-CN".
std::string_view HTMLLang(std::string_view locale);

// The placeholder names a text holds ("{n}" gives "n"), sorted, each once.
std::vector<std::string> Placeholders(std::string_view text);

// How many times this process has loaded the compiled-in dictionaries: 0
// before the first Dict, 1 after.
int LoadCount();

}  // namespace zek::i18n
