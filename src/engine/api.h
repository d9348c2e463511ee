// The vendor HTTP API runner: the Runner of "api" accounts. One call looks
// the account's key up, sends one streaming chat request in the vendor's
// style ("anthropic", "openai", "gemini"), passes every streamed piece of
// text on as a "delta" event and returns the whole text with the token
// usage the vendor reported. It keeps no conversation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx.h"
#include "base/json.h"
#include "engine/engine.h"
#include "net/http.h"
#include "provider/catalog.h"
#include "provider/provider.h"

namespace zek::engine {

// The vendors' API base addresses (scheme and host, no path) as built in.
// Chat and model-list endpoints are built on base addresses.
std::map<provider::Vendor, std::string> DefaultAPIBases();
// The built-in addresses with those of the vendors named in `overrides`
// (trailing slashes dropped) in their place; tests point them at loopback
// servers.
std::map<provider::Vendor, std::string> APIBasesWith(const std::map<provider::Vendor, std::string>& overrides);

// One vendor's chat endpoint.
struct APIChat {
  std::string URL;                           // may hold "{model}", replaced by the model name
  std::string Header;                        // the header that carries the key
  std::string Prefix;                        // put before the key in that header
  std::map<std::string, std::string> Extra;  // further headers on every request
  std::string Style;                         // "anthropic", "openai" or "gemini"
  int64_t MaxToks = 0;                       // answer token limit; 4096 when 0 or less
};

// The built-in chat table on the base addresses (APIBasesWith(overrides)):
// what an APIRunner's Chats is built from.
std::map<provider::Vendor, APIChat> APIChats(const std::map<provider::Vendor, std::string>& overrides = {});

// Gives the API key of an account.
using KeyFunc = std::function<Result<std::string>(const Ctx& ctx, std::string_view account_id)>;

class APIRunner : public Runner {
 public:
  KeyFunc Key;                                  // may be absent
  std::shared_ptr<const net::HttpClient> HTTP;  // absent: the default chat client (180 s per request)
  std::map<provider::Vendor, APIChat> Chats;    // a vendor without an entry has no API channel
  // Where a model's vendor name is found; absent: the built-in catalog alone.
  std::shared_ptr<const provider::Catalog> Catalog;

  Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) override;

 private:
  // HTTP when set, else the default chat client.
  const net::HttpClient& Client() const;
};

}  // namespace zek::engine
