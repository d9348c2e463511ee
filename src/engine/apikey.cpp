/*
 * Tries an API key against a vendor's model-list URL and turns the HTTP answer into a KeyCheck.
 * VerifyAPIKey takes the vendor's row from the APIEndpoints table, sends a GET with the key in
 * that row's header, and hands a 200 body to ListModels together with the row's List member. The
 * state starts as unknown, and each early return sets a detail line. Models is filled only after a
 * 200.
 */
#include "engine/apikey.h"
#include "engine/apikey_internal.h"
#include "engine/probe.h"

#include "base/codec.h"
#include "base/text.h"
#include "engine/api.h"
#include "net/proxy.h"

namespace zek::engine {
namespace {

// The default diagnostic client, made once.
std::shared_ptr<const net::HttpClient> DefaultProbeClient() {
  // Initialization of a function-local static is thread-safe, so probers created at the same time
  // without a client end up sharing one.
  static const std::shared_ptr<const net::HttpClient> client = [] {
    net::HttpClientOptions o;
    o.timeout = std::chrono::seconds(20);
    o.proxy = net::ProxyFromEnvironment();
    return std::make_shared<const net::HttpClient>(std::move(o));
  }();
  return client;
}

std::string TrimmedSite(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Prober::Prober(ProbeOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Client) opts_.Client = DefaultProbeClient();
  // The list holds pointers, so the loop rewrites the members of opts_ in place.
  for (std::string* site : {&opts_.Sites.AnthropicLogin, &opts_.Sites.OpenAILogin, &opts_.Sites.Trace}) {
    *site = TrimmedSite(std::move(*site));
  }
}

std::map<provider::Vendor, APIEndpoint> APIEndpoints(const std::map<provider::Vendor, std::string>& overrides) {
  auto bases = APIBasesWith(overrides);
  auto at = [&](std::string_view v) { return bases[std::string(v)]; };
  std::map<provider::Vendor, APIEndpoint> t;
  t[std::string(provider::kAnthropic)] = {
      at(provider::kAnthropic) + "/v1/models", "x-api-key", "", {{"anthropic-version", "2023-06-01"}}, "data"};
  t[std::string(provider::kOpenAI)] = {at(provider::kOpenAI) + "/v1/models", "Authorization", "Bearer ", {}, "data"};
  t[std::string(provider::kDeepSeek)] = {at(provider::kDeepSeek) + "/models", "Authorization", "Bearer ", {}, "data"};
  t[std::string(provider::kXAI)] = {at(provider::kXAI) + "/v1/models", "Authorization", "Bearer ", {}, "data"};
  t[std::string(provider::kGoogle)] = {at(provider::kGoogle) + "/v1beta/models", "x-goog-api-key", "", {}, "models"};
  return t;
}

json::List<std::string> ListModels(std::string_view body, std::string_view member) {
  // Empty rather than null: after a 200 with an unreadable body, Models still differs from that of
  // a check that got no 200.
  json::List<std::string> none = json::List<std::string>::Empty();
  std::map<std::string, json::Raw> top;
  if (!json::Read(body, top)) return none;
  auto it = top.find(std::string(member));
  if (it == top.end()) return none;
  json::List<json::Value> items;
  if (!json::Read(it->second.bytes, items)) return none;
  json::List<std::string> ids = json::List<std::string>::Empty();
  for (const auto& item : items) {
    // A null entry is skipped, but any other non-object discards the ids already gathered:
    // [{"id":"a"},1] yields an empty list.
    if (item.IsNull()) continue;
    if (!item.IsObject()) return none;
    std::string id(item.GetString("id"));
    // An empty "id" counts as missing: {"id":"","name":"models/b"} gives "b".
    if (id.empty()) {
      const json::Value* name = item.Get("name");
      if (name != nullptr && name->IsString()) {
        id = name->AsString();
        if (text::HasPrefix(id, "models/")) id = id.substr(7);
      }
    }
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

KeyCheck Prober::VerifyAPIKey(const Ctx& ctx, std::string_view vendor, std::string_view key) const {
  KeyCheck out;
  out.Vendor = std::string(vendor);
  out.State = std::string(kAuthUnknown);
  auto table = APIEndpoints(opts_.APIBases);
  auto it = table.find(out.Vendor);
  if (it == table.end()) {
    out.Detail = "no API endpoint known for vendor " + out.Vendor;
    return out;
  }
  const APIEndpoint& ep = it->second;
  std::string trimmed(text::TrimSpace(key));
  // The destructor runs at each return from here on, so the trimmed copy is wiped on the early
  // exits too.
  struct WipeKey {
    std::string& k;
    ~WipeKey() { Wipe(k); }
  } wipe_key{trimmed};
  if (trimmed.empty()) {
    out.State = std::string(kAuthLoggedOut);
    out.Detail = "empty key";
    return out;
  }
  // A line break or another control byte would change the request's head.
  if (!net::ValidHeaderValue(trimmed)) {
    out.State = std::string(kAuthLoggedOut);
    out.Detail = "key contains a line break or another control character";
    return out;
  }
  auto req = net::NewRequest("GET", ep.URL);
  if (!req) {
    out.Detail = req.error().Text();
    return out;
  }
  req->headers.Set(ep.Header, ep.Prefix + trimmed);
  for (const auto& [k, v] : ep.Extra) req->headers.Set(k, v);
  auto resp = opts_.Client->Do(ctx, *req);
  if (!resp) {
    out.Detail = "request failed: " + resp.error().Text();
    return out;
  }
  net::HttpResponse& r = **resp;
  // At most 1 MiB is read. A longer answer is cut mid-JSON, so it gives 0 models while the state
  // is still logged_in.
  std::string body = r.ReadPrefix(1 << 20);
  r.Close();
  if (r.status == 200) {
    out.State = std::string(kAuthLoggedIn);
    out.Models = ListModels(body, ep.List);
    out.Detail = fmt::format("HTTP 200 · {} models", out.Models.size());
  } else if (r.status == 401 || r.status == 403) {
    out.State = std::string(kAuthLoggedOut);
    out.Detail = fmt::format("HTTP {} · key rejected", r.status);
  } else {
    // Statuses such as 429 or 500 do not settle whether the key is good, so the state stays
    // unknown.
    out.Detail = fmt::format("HTTP {}", r.status);
  }
  return out;
}

ZEK_JSON_CODEC_DEFINE(KeyCheck)

}  // namespace zek::engine
