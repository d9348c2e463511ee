/*
 * Sends one prompt to a vendor's HTTP chat endpoint and turns the streamed reply into an Outcome.
 * APIRunner::Run fetches the account's key, resolves the model name through the catalog, lets
 * BuildAPIBody write the request in the endpoint's style and posts it. A 200 reply goes to
 * ReadAPIStream, which takes lines from LineReader, decodes the data lines, and gathers text and
 * token usage while passing each text piece on as an event. The style string in an APIChat ties
 * the two halves together: both BuildAPIBody and ReadAPIStream have to know it.
 */
#include "engine/api.h"
#include "engine/api_internal.h"

#include <cmath>
#include <limits>

#include "base/codec.h"
#include "base/format.h"
#include "base/text.h"
#include "net/error.h"
#include "net/proxy.h"
#include "provider/catalog.h"

namespace zek::engine {
namespace {

// For runs that end before a request is sent: the result stays empty and only the error is filled.
Outcome Failure(std::string_view kind, std::string msg, Error cause = {}) {
  return Outcome{{}, MakeError(std::string(kind), std::move(msg), std::move(cause))};
}

// True when the text holds a byte that may not stand in a header value.
bool HasControl(std::string_view s) { return !net::ValidHeaderValue(s); }

constexpr size_t kMaxLine = 4 << 20;  // a stream line must stay below this
constexpr size_t kFirstRead = 64 << 10;

// Splits a body into lines ended by "\n" (one "\r" before it dropped); the
// last line may lack its "\n".
class LineReader {
 public:
  explicit LineReader(const ReadFunc& read) : read_(read) {}

  // The next line, or nullopt at the end of the body.
  Result<std::optional<std::string_view>> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        // The view points into buf_ and holds only until the next call, which may erase or resize
        // the buffer.
        std::string_view line(buf_.data() + start_, nl - start_);
        start_ = scan_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      if (eof_) {
        // A body ending in a line feed leaves nothing over, so no extra empty line is reported. An
        // empty optional means the end; an empty view inside an optional is a blank line.
        if (start_ >= buf_.size()) return std::optional<std::string_view>();
        std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scan_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional<std::string_view>(line);
      }
      // Keep only the unfinished line, then read more of it.
      if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      // The bytes kept were already searched, so the next search starts at the new ones and a long
      // line is not scanned again from its beginning.
      scan_ = buf_.size();
      if (buf_.size() >= kMaxLine) return Fail(NewError("bufio.Scanner: token too long"));
      // Reads 64 KiB at first and then as much as is already held, so an unfinished line grows 64,
      // 128, 256 KiB and so on; the second term keeps the buffer from passing kMaxLine.
      size_t want = std::min(std::max(kFirstRead, buf_.size()), kMaxLine - buf_.size());
      size_t old = buf_.size();
      buf_.resize(old + want);
      auto n = read_(buf_.data() + old, want);
      // Cuts off the room that the read did not fill, also on failure, before the result is
      // examined.
      buf_.resize(old + (n ? *n : 0));
      if (!n) return Fail(n.error());
      if (*n == 0) eof_ = true;
    }
  }

 private:
  // A reference, so the function must outlive the reader.
  const ReadFunc& read_;
  std::string buf_;
  size_t start_ = 0;  // start of the current line
  size_t scan_ = 0;   // where the search for "\n" goes on
  bool eof_ = false;
};

// Reads a token count leniently: a missing or non-numeric value is 0, fractions are cut toward
// zero (12.9 gives 12), and values outside the int64_t range are clamped, because converting them
// directly would be undefined behaviour.
int64_t WholeNumber(const json::Value* v) {
  if (v == nullptr || !v->IsNumber()) return 0;
  double d = std::trunc(v->AsNumber());
  if (std::isnan(d)) return 0;
  // 2^63 as a double: anything at or beyond it does not fit.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// A text piece: a non-empty JSON string.
const std::string* Piece(const json::Value* v) {
  if (v == nullptr || !v->IsString() || v->AsString().empty()) return nullptr;
  return &v->AsString();
}

// Null unless the member exists and is an object, so callers can look into the result without
// another type check. Only v itself may be null; a non-null v is expected to be an object.
const json::Value* Object(const json::Value* v, std::string_view member) {
  if (v == nullptr) return nullptr;
  const json::Value* m = v->Get(member);
  return m != nullptr && m->IsObject() ? m : nullptr;
}

// The members of a stream payload that some style reads, each kept as a
// generic value; `object` tells a JSON object from anything else.
struct Payload {
  bool object = false;
  json::Value type, delta, message, usage, choices, candidates, usageMetadata;
};

Status JsonRead(json::Reader& r, Payload& p) {
  // A payload that is no object is skipped and still counts as read; the object flag stays false
  // and ReadAPIStream passes over it.
  if (r.Peek() != '{') return r.SkipValue();
  p.object = true;
  ZEK_TRY(r.EnterObject());
  std::string key;
  for (;;) {
    bool more = ZEK_TRY(r.NextKey(key));
    if (!more) return Ok();
    // Member names match exactly, as the vendors write them.
    json::Value* slot = key == "type"            ? &p.type
                        : key == "delta"         ? &p.delta
                        : key == "message"       ? &p.message
                        : key == "usage"         ? &p.usage
                        : key == "choices"       ? &p.choices
                        : key == "candidates"    ? &p.candidates
                        : key == "usageMetadata" ? &p.usageMetadata
                                                 : nullptr;
    if (slot == nullptr) {
      ZEK_TRY(r.SkipValue());
    } else {
      *slot = json::Value();
      // The slot was cleared just before, so when a member is repeated the last one counts.
      ZEK_TRY(json::ReadGeneric(r, *slot));
    }
  }
}

}  // namespace

std::map<provider::Vendor, std::string> DefaultAPIBases() {
  return {
      {std::string(provider::kAnthropic), "https://api.anthropic.com"},
      {std::string(provider::kOpenAI), "https://api.openai.com"},
      {std::string(provider::kDeepSeek), "https://api.deepseek.com"},
      {std::string(provider::kXAI), "https://api.x.ai"},
      {std::string(provider::kGoogle), "https://generativelanguage.googleapis.com"},
  };
}

std::map<provider::Vendor, std::string> APIBasesWith(const std::map<provider::Vendor, std::string>& overrides) {
  auto bases = DefaultAPIBases();
  for (const auto& [v, b] : overrides) {
    // Trailing slashes go because APIChats appends paths that begin with one: "host//" becomes
    // "host".
    std::string base = b;
    while (!base.empty() && base.back() == '/') base.pop_back();
    bases[v] = base;
  }
  return bases;
}

// Builds the endpoint table Run looks vendors up in: URL, the header carrying the key, the prefix
// before the key, extra headers, body style and output token limit. Three vendors share the
// "openai" style and differ only in URL. The {model} placeholder in the Google URL is filled in by
// Run.
std::map<provider::Vendor, APIChat> APIChats(const std::map<provider::Vendor, std::string>& overrides) {
  auto bases = APIBasesWith(overrides);
  // Overrides can replace or add entries but not remove them, so each of the five lookups below
  // finds a base.
  auto at = [&](std::string_view v) { return bases[std::string(v)]; };
  std::map<provider::Vendor, APIChat> t;
  t[std::string(provider::kAnthropic)] = {at(provider::kAnthropic) + "/v1/messages", "x-api-key", "",
                                          {{"anthropic-version", "2023-06-01"}},     "anthropic", 8192};
  t[std::string(provider::kOpenAI)] = {
      at(provider::kOpenAI) + "/v1/chat/completions", "Authorization", "Bearer ", {}, "openai", 8192};
  t[std::string(provider::kDeepSeek)] = {
      at(provider::kDeepSeek) + "/chat/completions", "Authorization", "Bearer ", {}, "openai", 8192};
  t[std::string(provider::kXAI)] = {
      at(provider::kXAI) + "/v1/chat/completions", "Authorization", "Bearer ", {}, "openai", 8192};
  t[std::string(provider::kGoogle)] = {at(provider::kGoogle) + "/v1beta/models/{model}:streamGenerateContent?alt=sse",
                                       "x-goog-api-key",
                                       "",
                                       {},
                                       "gemini",
                                       8192};
  return t;
}

const net::HttpClient& DefaultAPIClient() {
  // Built on first use; C++ guarantees that a static local is initialised once even when several
  // threads arrive together.
  static const net::HttpClient* client = [] {
    net::HttpClientOptions o;
    o.timeout = std::chrono::seconds(180);
    o.proxy = net::ProxyFromEnvironment();
    return new net::HttpClient(std::move(o));  // process-wide, never destroyed
  }();
  return *client;
}

const net::HttpClient& APIRunner::Client() const { return HTTP ? *HTTP : DefaultAPIClient(); }

// Returns the name to send and any notes for the user. A model the catalog does not know goes out
// as the binding spells it, without a note. A known one uses its ModelID, or, when that is empty,
// its catalog ID with a note saying that no real model name is registered.
std::pair<std::string, json::List<std::string>> ModelNameFor(const provider::Catalog& catalog,
                                                             const provider::Binding& binding) {
  auto m = catalog.FindModel(binding.Model);
  if (!m) return {binding.Model, {}};
  if (!m->ModelID.empty()) return {m->ModelID, {}};
  return {m->ID, json::List<std::string>{"模型 " + m->Name + " 没有登记真实模型名，按目录 ID 直接发给厂商"}};
}

// Writes the streaming request in one of three styles; any other style is an error. In each branch
// the members are set in alphabetical order. An empty system prompt is left out entirely instead
// of being sent as an empty string.
Result<std::string> BuildAPIBody(const APIChat& chat, std::string_view model, const Input& in) {
  using json::Value;
  // A limit of zero or less falls back to 4096; the anthropic and gemini branches send it.
  int64_t limit = chat.MaxToks > 0 ? chat.MaxToks : 4096;
  auto text_parts = [](const std::string& t) {
    Value part = Value::MakeObject();
    part.Set("text", Value::String(t));
    Value parts = Value::MakeArray();
    parts.Push(std::move(part));
    Value holder = Value::MakeObject();
    holder.Set("parts", std::move(parts));
    return holder;
  };
  auto message = [](std::string_view role, const std::string& content) {
    Value m = Value::MakeObject();
    m.Set("content", Value::String(content));
    m.Set("role", Value::String(std::string(role)));
    return m;
  };
  Value body = Value::MakeObject();
  if (chat.Style == "anthropic") {
    body.Set("max_tokens", Value::Int(limit));
    Value msgs = Value::MakeArray();
    msgs.Push(message("user", in.Prompt));
    body.Set("messages", std::move(msgs));
    body.Set("model", Value::String(std::string(model)));
    body.Set("stream", Value::Bool(true));
    if (!in.System.empty()) body.Set("system", Value::String(in.System));
  } else if (chat.Style == "openai") {
    Value msgs = Value::MakeArray();
    // This style has no separate system member: the system prompt is the first message and must
    // come before the user's.
    if (!in.System.empty()) msgs.Push(message("system", in.System));
    msgs.Push(message("user", in.Prompt));
    body.Set("messages", std::move(msgs));
    body.Set("model", Value::String(std::string(model)));
    body.Set("stream", Value::Bool(true));
    Value opts = Value::MakeObject();
    // In this API a stream reports token usage only when asked to, in a late chunk whose choices
    // list is empty.
    opts.Set("include_usage", Value::Bool(true));
    body.Set("stream_options", std::move(opts));
  } else if (chat.Style == "gemini") {
    Value content = text_parts(in.Prompt);
    // Only the prompt carries a role; the system instruction further down uses the same parts
    // holder without one.
    content.Set("role", Value::String("user"));
    Value contents = Value::MakeArray();
    contents.Push(std::move(content));
    body.Set("contents", std::move(contents));
    Value gen = Value::MakeObject();
    gen.Set("maxOutputTokens", Value::Int(limit));
    body.Set("generationConfig", std::move(gen));
    if (!in.System.empty()) body.Set("systemInstruction", text_parts(in.System));
  } else {
    return Fail(NewError("engine: unknown API style {}", Quote(chat.Style)));
  }
  return json::Write(body);
}

// Merges one usage report into the running totals, since a stream may send several partial ones.
// For example, a start report of 25 in and 1 out followed by a report with only 15 out ends as 25
// in and 15 out.
void ApplyUsage(Usage& u, const json::Value& v, std::string_view input_member, std::string_view output_member) {
  if (!v.IsObject()) return;
  int64_t in = WholeNumber(v.Get(input_member));
  int64_t out = WholeNumber(v.Get(output_member));
  // A report without either count changes nothing, so Known stays false when the vendor sent no
  // real numbers.
  if (in == 0 && out == 0) return;
  if (in > 0) u.InputTokens = in;
  // Output only grows: a later, smaller count cannot lower it. Input takes the latest positive
  // value instead.
  if (out > u.OutputTokens) u.OutputTokens = out;
  if (int64_t r = WholeNumber(v.Get("cache_read_input_tokens")); r > 0) u.CacheRead = r;
  if (int64_t c = WholeNumber(v.Get("cache_creation_input_tokens")); c > 0) u.CacheCreate = c;
  u.Known = true;
  u.Tier = std::string(kTierLocalEst);
}

// Sorts a transport error into timeout or other, and keeps the original error as the cause.
Error APINetworkFailure(std::string_view label, const Error& err) {
  std::string kind(net::IsTimeout(err) ? task::kFailTimeout : task::kFailOther);
  return MakeError(kind, fmt::format("{}：{}", label, err.Text()), err);
}

Error APIHTTPFail(int status, std::string_view body) {
  std::string text(zek::text::TrimSpace(body));
  // Long bodies are cut to 400 bytes and marked with an ellipsis, so an HTML error page does not
  // fill the message.
  if (text.size() > 400) {
    text.resize(400);  // may split a character; the JSON writer copes
    text += "…";
  }
  // The specific statuses are tested before the general range: 401 and 403 blame the key, 429 is
  // rate limiting, any other status below 500, such as 404, is a refused request, and the rest,
  // such as 503, counts as trouble at the vendor.
  if (status == 401 || status == 403) {
    return MakeError(std::string(task::kFailAuth), fmt::format("API key 被拒（HTTP {}）：{}", status, text));
  }
  if (status == 429) return MakeError(std::string(task::kFailRate), fmt::format("被限流（HTTP {}）：{}", status, text));
  if (status < 500) {
    return MakeError(std::string(task::kFailTool), fmt::format("请求被拒（HTTP {}）：{}", status, text));
  }
  return MakeError(std::string(task::kFailOther), fmt::format("厂商服务异常（HTTP {}）：{}", status, text));
}

// Reads server-sent events until the body ends, a [DONE] marker arrives or something fails. What a
// failed stream leaves behind differs: an interrupted or overlong answer keeps the text gathered
// so far, while an error event from the vendor clears it.
Outcome ReadAPIStream(std::string_view style, const ReadFunc& body, const EventFunc& on) {
  Outcome out;
  std::string& answer = out.Result.Text;
  Usage& usage = out.Result.Usage;
  bool full = false;
  auto piece = [&](const std::string* p) {
    if (p == nullptr || full) return;
    // Compared by the room left: the answer never exceeds the cap, so the subtraction cannot wrap.
    // A piece that does not fit is dropped whole, and the flag makes later pieces no-ops.
    if (p->size() > kMaxAPIAnswer - answer.size()) {
      full = true;
      return;
    }
    // Grown by doubling, but never holding room beyond the cap (a string
    // reserves at least twice its room; a fresh one reserves what it asks).
    if (const size_t need = answer.size() + p->size(); need > answer.capacity()) {
      std::string grown;
      // With a capacity of 1000, a need of 1200 reserves 2000 and a need of 3000 reserves 3000.
      // The cap cannot push the room below the need, because the size test above has already
      // bounded it.
      grown.reserve(std::min(std::max(answer.capacity() * 2, need), kMaxAPIAnswer));
      grown += answer;
      answer.swap(grown);
    }
    answer += *p;
    // Sent only after the piece was appended, so the deltas seen by the caller add up to the
    // answer.
    if (on) on(Event{std::string(kEventDelta), *p});
  };
  LineReader lines(body);
  for (;;) {
    auto next = lines.Next();
    if (!next) {
      out.Err = APINetworkFailure("读流中断", next.error());
      return out;
    }
    if (!*next) break;
    std::string_view line = zek::text::TrimSpace(**next);
    // Blank lines, comment lines starting with a colon and fields other than data, such as event,
    // are passed over; each data line is handled as a payload of its own.
    if (line.empty() || line.front() == ':' || !zek::text::HasPrefix(line, "data:")) continue;
    std::string_view payload = zek::text::TrimSpace(line.substr(5));
    if (payload == "[DONE]") break;
    // Only the members a style reads are decoded; the rest are skipped.
    Payload v;
    // A payload that cannot be decoded is ignored rather than ending the stream.
    if (!json::Read(payload, v) || !v.object) continue;
    if (style == "anthropic") {
      std::string_view type = v.type.IsString() ? std::string_view(v.type.AsString()) : std::string_view();
      if (type == "content_block_delta") {
        if (v.delta.IsObject()) piece(Piece(v.delta.Get("text")));
      } else if (type == "message_start") {
        if (v.message.IsObject()) {
          // The opening event already reports the input tokens; message_delta later brings the
          // output count, and ApplyUsage merges the two.
          if (const auto* u = v.message.Get("usage")) ApplyUsage(usage, *u, "input_tokens", "output_tokens");
        }
      } else if (type == "message_delta") {
        ApplyUsage(usage, v.usage, "input_tokens", "output_tokens");
      } else if (type == "error") {
        // Drops the partial text, so a vendor error comes back without half an answer; deltas
        // already passed to the callback are not taken back.
        answer.clear();
        out.Err = MakeError(std::string(task::kFailTool), "厂商返回错误：" + std::string(payload));
        return out;
      }
    } else if (style == "openai") {
      const json::Value& choices = v.choices;
      // Only the first choice is read. The list may be empty in the chunk that carries usage,
      // which is why ApplyUsage stands outside this test.
      if (choices.IsArray() && !choices.Items().empty() && choices.Items()[0].IsObject()) {
        if (const auto* d = Object(&choices.Items()[0], "delta")) piece(Piece(d->Get("content")));
      }
      ApplyUsage(usage, v.usage, "prompt_tokens", "completion_tokens");
    } else if (style == "gemini") {
      const json::Value& cands = v.candidates;
      if (cands.IsArray() && !cands.Items().empty() && cands.Items()[0].IsObject()) {
        if (const auto* content = Object(&cands.Items()[0], "content")) {
          const json::Value* parts = content->Get("parts");
          if (parts != nullptr && parts->IsArray()) {
            // One candidate can hold several parts, and each text part becomes its own delta.
            for (const auto& p : parts->Items()) {
              if (p.IsObject()) piece(Piece(p.Get("text")));
            }
          }
        }
      }
      ApplyUsage(usage, v.usageMetadata, "promptTokenCount", "candidatesTokenCount");
    }
    // Checked once per payload, after its usage was applied, so the counts from the payload that
    // broke the cap are kept.
    if (full) {
      out.Err = MakeError(std::string(task::kFailTool), fmt::format("answer exceeds {} bytes", kMaxAPIAnswer));
      return out;
    }
  }
  // A stream with neither text nor usage is a failure, for instance a 200 reply whose body has no
  // data lines. Usage without text passes as an empty answer.
  if (answer.empty() && !usage.Known) {
    out.Err = MakeError(std::string(task::kFailTool), "厂商没有返回任何内容");
  }
  return out;
}

// Performs one request from key lookup to the final event. The checks run before any network
// traffic, so a missing endpoint, key or usable model name costs no request.
Outcome APIRunner::Run(const Ctx& ctx, const provider::Binding& binding, const Input& in, const EventFunc& on) {
  const auto start = std::chrono::steady_clock::now();
  auto chat_it = Chats.find(binding.Vendor);
  if (chat_it == Chats.end()) return Failure(task::kFailTool, "API 通道没有 " + binding.Vendor + " 的对话端点");
  const APIChat& chat = chat_it->second;
  if (!Key) return Failure(task::kFailAuth, "API 通道没有取 key 的入口");
  auto key = Key(ctx, binding.AccountID);
  if (!key) return Failure(task::kFailAuth, "取 API key 失败：" + key.error().Text(), key.error());
  // Declared once the key is known to exist, so its destructor wipes this string on each return
  // below, just before the string itself is destroyed.
  struct WipeKey {
    std::string& k;
    ~WipeKey() { Wipe(k); }
  } wipe_key{*key};
  if (zek::text::TrimSpace(*key).empty()) return Failure(task::kFailAuth, "该账号还没有登记 API key");
  // A key with a line break, NUL or another control byte would change the
  // request's head: it never reaches a header.
  if (HasControl(*key)) return Failure(task::kFailAuth, "API key 含有换行、NUL 或其他控制字符，已拒绝");

  auto [model, notes] = ModelNameFor(Catalog ? *Catalog : provider::BuiltInCatalog(), binding);
  // Iterates as unsigned char: where char is signed, the bytes of a non-ASCII name would be
  // negative and fall under the 0x20 test.
  for (unsigned char c : model) {
    if (c < 0x20 || c == 0x7f) return Failure(task::kFailTool, "模型名含有控制字符：" + Quote(model));
  }
  auto body = BuildAPIBody(chat, model, in);
  if (!body) return Failure(task::kFailTool, body.error().Text(), body.error());

  Ctx call = ctx;
  CancelFunc cancel;
  // The derived context covers both the request and the reading of the stream. A timeout of zero
  // or less leaves the caller's context in force.
  if (in.Timeout.count() > 0) std::tie(call, cancel) = WithTimeout(ctx, in.Timeout);

  // The model name stands in the URL as one path segment.
  std::string url = zek::text::ReplaceAll(chat.URL, "{model}", net::PathEscape(model));
  auto req = net::NewRequest("POST", url, std::move(*body));
  if (!req) return Failure(task::kFailTool, req.error().Text(), req.error());
  req->headers.Set("Content-Type", "application/json");
  req->headers.Set("Accept", "text/event-stream");
  req->headers.Set(chat.Header, chat.Prefix + *key);
  for (const auto& [k, v] : chat.Extra) req->headers.Set(k, v);

  // Announced only after the request could be built. A failure from here on shows in the returned
  // error, with no done event to follow.
  if (on) on(Event{std::string(kEventStarted), binding.Vendor + " API · " + model});

  // Counts from the entry into Run, so the time spent fetching the key is included.
  auto elapsed = [&] { return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start); };
  auto resp = Client().Do(call, *req);
  if (!resp) {
    Outcome out;
    out.Result.Elapsed = elapsed();
    out.Err = APINetworkFailure("API 请求失败", resp.error());
    return out;
  }
  net::HttpResponse& r = **resp;
  if (r.status != 200) {
    // Only a prefix of an error body is read; APIHTTPFail shortens it further for the message.
    std::string text = r.ReadPrefix(8192);
    return Outcome{{}, APIHTTPFail(r.status, text)};
  }
  // The deadline ends the reading also when the stream never pauses.
  ReadFunc read = [&r, &call](char* buf, size_t n) -> Result<size_t> {
    if (call.Done()) {
      Error err = call.Err();
      // An expired deadline is wrapped as a network timeout so that APINetworkFailure files it as
      // one; a cancellation is passed on unchanged.
      if (Is(err, kDeadlineExceeded)) return Fail(net::NewNetError(net::Kind::kTimeout, err.Text(), err));
      return Fail(err);
    }
    return r.Read(buf, n);
  };
  Outcome out = ReadAPIStream(chat.Style, read, on);
  r.Close();  // an answer cut short leaves the rest of the stream unread
  // Channel, elapsed time and notes are filled in before the error check, so a stream that failed
  // midway reports them too.
  out.Result.Channel = std::string(provider::kChannelAPI);
  out.Result.Elapsed = elapsed();
  for (auto& n : notes) out.Result.Notes.push_back(n);
  if (out.Err) return out;
  if (on) on(Event{std::string(kEventDone), out.Result.Text});
  return out;
}

}  // namespace zek::engine
