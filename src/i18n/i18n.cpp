/*
 * Decodes the compiled-in JSON documents into dictionaries and hands them out by locale. The first
 * call of Dict runs the load behind a function-local static; later calls get a copy of a small
 * handle that shares the same read-only data. A locale is turned into an array index in one place,
 * so an unknown one falls back to index 0 both for lookup and for parsing. A failed load is kept
 * as well and is not tried again.
 */
#include "i18n/i18n.h"

#include <atomic>
#include <set>
#include <unordered_map>

namespace zek::i18n {

extern const std::string_view kZhDocument;
extern const std::string_view kJaDocument;
extern const std::string_view kEnDocument;

// The key pointers stay valid because map nodes don't move on insertion. A copied Data would still
// point into the old map, so it is built in place and shared by pointer.
struct Dictionary::Data {
  std::map<std::string, std::string, std::less<>> texts;
  std::vector<const std::string*> keys;  // into texts, document order
};

// Starts with empty data instead of a null pointer, so the accessors need no check.
Dictionary::Dictionary() : data_(std::make_shared<const Data>()) {}

const std::string* Dictionary::Find(std::string_view key) const {
  auto it = data_->texts.find(key);
  return it == data_->texts.end() ? nullptr : &it->second;
}

std::string_view Dictionary::operator[](std::string_view key) const {
  const std::string* t = Find(key);
  return t == nullptr ? std::string_view() : std::string_view(*t);
}

std::size_t Dictionary::size() const { return data_->texts.size(); }

const std::vector<const std::string*>& Dictionary::Keys() const { return data_->keys; }

const std::map<std::string, std::string, std::less<>>& Dictionary::Texts() const { return data_->texts; }

Result<Dictionary> Dictionary::Decode(std::string_view document) {
  auto data = std::make_shared<Data>();
  json::Reader r(document, json::Mode::kLenient);
  if (!r.ConsumeNull()) {
    ZEK_TRY(r.EnterObject());
    std::string key;
    for (;;) {
      bool more = ZEK_TRY(r.NextKey(key));
      if (!more) break;
      std::string text;
      ZEK_TRY(r.ReadString(text));
      // A repeated key overwrites the text in its existing node; fresh is then false and no second
      // position is added.
      auto [it, fresh] = data->texts.insert_or_assign(key, std::move(text));
      if (fresh) data->keys.push_back(&it->first);
    }
  }
  ZEK_TRY(r.Finish());
  Dictionary d;
  d.data_ = std::move(data);
  return d;
}

void JsonWrite(json::Writer& w, const Dictionary& d) { json::WriteValue(w, d.Texts()); }

namespace {

std::size_t IndexOf(std::string_view locale) {
  for (std::size_t i = 0; i < AllLocales.size(); ++i) {
    if (AllLocales[i] == locale) return i;
  }
  return 0;  // "zh"
}

std::atomic<int> g_loads{0};

const Dictionaries& Loaded() {
  // Initialization of a local static runs once even with concurrent first callers; the others wait
  // for it.
  static const Dictionaries loaded = [] {
    g_loads.fetch_add(1, std::memory_order_relaxed);
    return Dictionaries::Load(ReadDocument);
  }();
  return loaded;
}

}  // namespace

Dictionaries Dictionaries::Load(const Source& source) {
  Dictionaries out;
  for (std::size_t i = 0; i < AllLocales.size(); ++i) {
    std::string_view locale = AllLocales[i];
    auto doc = source("locales/" + std::string(locale) + ".json");
    if (!doc) {
      out.err_ = doc.error();
      break;
    }
    auto dict = Dictionary::Decode(*doc);
    if (!dict) {
      out.err_ = Errorf("i18n: {}: {}", locale, dict.error());
      break;
    }
    out.dicts_[i] = std::move(*dict);
  }
  return out;
}

Result<Dictionary> Dictionaries::Get(std::string_view locale) const {
  // Must come before the lookup: after a failed load, the slots from the failing locale on are
  // empty.
  if (err_) return Fail(err_);
  return *dicts_[IndexOf(locale)];
}

Result<std::string_view> ReadDocument(std::string_view name) {
  if (name == "locales/zh.json") return kZhDocument;
  if (name == "locales/ja.json") return kJaDocument;
  if (name == "locales/en.json") return kEnDocument;
  return Fail(NewError("open {}: file does not exist", name));
}

Result<Dictionary> Dict(std::string_view locale) { return Loaded().Get(locale); }

Locale Parse(std::string_view s) { return std::string(AllLocales[IndexOf(s)]); }

std::string_view HTMLLang(std::string_view locale) {
  if (locale == kEn) return "en";
  if (locale == kJa) return "ja";
  return "zh-CN";
}

std::vector<std::string> Placeholders(std::string_view text) {
  std::set<std::string, std::less<>> names;
  // The search resumes just after the last brace, so "{{n}" still yields "n". Names are ASCII
  // letters, so "{}" and "{a1}" yield nothing.
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    std::size_t end = open + 1;
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= 'A' && text[end] <= 'Z'))) {
      ++end;
    }
    if (end > open + 1 && end < text.size() && text[end] == '}') names.emplace(text.substr(open + 1, end - open - 1));
  }
  return {names.begin(), names.end()};
}

int LoadCount() { return g_loads.load(std::memory_order_relaxed); }

}  // namespace zek::i18n
