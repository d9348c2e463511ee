// The API runner's parts, for its own files and tests: the default chat
// client, the request body, the stream readers and the failure texts.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "engine/api.h"
#include "engine/engine.h"
#include "net/http.h"
#include "provider/provider.h"

namespace zek::engine {

// The process-wide chat client: 180 seconds per request (connecting,
// sending and reading the whole stream), proxy from the environment.
const net::HttpClient& DefaultAPIClient();

// The model name sent to the vendor and the notes for the user: the
// catalog's vendor model id, else the model id itself (with a note when the
// catalog knows the model but not its vendor name).
std::pair<std::string, json::List<std::string>> ModelNameFor(const provider::Catalog& catalog,
                                                             const provider::Binding& binding);

// The request body of a chat call (compact JSON, members in lexical order).
Result<std::string> BuildAPIBody(const APIChat& chat, std::string_view model, const Input& in);

// Reads a response body: up to n bytes into buf, 0 at its end.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// The longest answer a stream may build, as the CLI runner's capture.
inline constexpr size_t kMaxAPIAnswer = 8 << 20;

// Reads server-sent events of the style: text pieces (sent as "delta"
// events) and usage. The outcome carries what was gathered, also beside a
// failure: a vendor "error" event (kind "tool"), a broken stream or a line
// of 4 MiB or more (APINetworkFailure "读流中断"), nothing at all (kind "tool"),
// an answer that would grow beyond kMaxAPIAnswer bytes (kind "tool"; the
// reading stops there and the text before the piece that crossed is kept).
Outcome ReadAPIStream(std::string_view style, const ReadFunc& body, const EventFunc& on);

// Folds one usage report into u (see the runner's rules: the input count
// replaced when above 0, the output count kept at its largest, cache
// counts when above 0; nothing when both counts are 0). Counts beyond the
// 64-bit range are clamped.
void ApplyUsage(Usage& u, const json::Value& v, std::string_view input_member, std::string_view output_member);

// A failure without an answer: kind "timeout" for a deadline or a network
// time-out, else "other"; the message is the label, "：" and the error's text.
Error APINetworkFailure(std::string_view label, const Error& err);
// A failure answer: the trimmed body cut at 400 bytes (then "…"), with the
// kind of the status (401/403 "auth", 429 "rate", below 500 "tool", else
// "other").
Error APIHTTPFail(int status, std::string_view body);

}  // namespace zek::engine
