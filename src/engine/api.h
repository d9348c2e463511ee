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
#include "provider/provider.h"

namespace zek::engine {

// The vendors' API base addresses (scheme and host, no path): a setting of
// the process, set at start before any call (tests point them at loopback
// servers). Chat and model-list endpoints are built on them.
std::map<provider::Vendor, std::string> DefaultAPIBases();
std::map<provider::Vendor, std::string> APIBases();
// Replaces the base addresses of the vendors named; the others keep theirs.
void SetAPIBases(const std::map<provider::Vendor, std::string>& bases);

// One vendor's chat endpoint.
struct apiChat {
  std::string URL;                           // may hold "{model}", replaced by the model name
  std::string Header;                        // the header that carries the key
  std::string Prefix;                        // put before the key in that header
  std::map<std::string, std::string> Extra;  // further headers on every request
  std::string Style;                         // "anthropic", "openai" or "gemini"
  int64_t MaxToks = 0;                       // answer token limit; 4096 when 0 or less
};

// The built-in chat table on the current base addresses.
std::map<provider::Vendor, apiChat> APIChats();

// Gives the API key of an account.
using KeyFunc = std::function<zek::Result<std::string>(const Ctx& ctx, std::string_view account_id)>;

class APIRunner : public Runner {
 public:
  KeyFunc Key;                                  // may be absent
  std::shared_ptr<const net::HttpClient> HTTP;  // absent: the default chat client (180 s per request)
  std::map<provider::Vendor, apiChat> Chats;    // a vendor without an entry has no API channel

  Outcome Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) override;
  // HTTP when set, else the default chat client.
  const net::HttpClient& client() const;
};

// The process-wide chat client: 180 seconds per request (connecting,
// sending and reading the whole stream), proxy from the environment.
const net::HttpClient& defaultAPIClient();

// The model name sent to the vendor and the notes for the user: the
// catalog's vendor model id, else the model id itself (with a note when the
// catalog knows the model but not its vendor name).
std::pair<std::string, json::List<std::string>> ModelNameFor(const provider::Binding& binding);

// The request body of a chat call (compact JSON, members in lexical order).
zek::Result<std::string> buildAPIBody(const apiChat& chat, std::string_view model, const Input& in);

// Reads a response body: up to n bytes into buf, 0 at its end.
using ReadFunc = std::function<zek::Result<size_t>(char* buf, size_t n)>;

// Reads server-sent events of the style: text pieces (sent as "delta"
// events) and usage. The outcome carries what was gathered, also beside a
// failure: a vendor "error" event (kind "tool"), a broken stream or a line
// of 4 MiB or more (apiNetworkFailure "读流中断"), nothing at all (kind "tool").
Outcome readAPIStream(std::string_view style, const ReadFunc& body, const EventFunc& on);

// Folds one usage report into u (see the runner's rules: the input count
// replaced when above 0, the output count kept at its largest, cache
// counts when above 0; nothing when both counts are 0). Counts beyond the
// 64-bit range are clamped.
void applyUsage(Usage& u, const json::Value& v, std::string_view input_member, std::string_view output_member);

// A failure without an answer: kind "timeout" for a deadline or a network
// time-out, else "other"; the message is the label, "：" and the error's text.
zek::Error apiNetworkFailure(std::string_view label, const zek::Error& err);
// A failure answer: the trimmed body cut at 400 bytes (then "…"), with the
// kind of the status (401/403 "auth", 429 "rate", below 500 "tool", else
// "other").
zek::Error apiHTTPFail(int status, std::string_view body);

}  // namespace zek::engine
