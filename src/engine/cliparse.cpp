/*
 * Turns the captured output of a vendor CLI into an Outcome: reply text, session id, usage, and an
 * error where one applies. ParseOutput picks a reader by name. The Claude and Gemini readers
 * decode one closing JSON object through DecodeLast and LastJSONObject, while the Codex reader
 * folds a stream of events line by line in ReadCodex. When nothing can be decoded, the trimmed
 * output still comes back as the text beside a plain error. ReportedFailure runs over the same
 * decoding but keeps only the failure message. No state is held between calls.
 */
#include "engine/cliparse.h"
#include "engine/cliparse_internal.h"

#include <expected>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace zek::engine {
namespace {

// Longest line the readers take; at a longer one reading stops.
constexpr size_t kMaxLine = 16 << 20;

// The lines of the output: each ends at a line feed (a carriage return
// before it is dropped), the last needs none. Stops before the first line
// that does not fit the line limit.
std::vector<std::string_view> Lines(std::string_view s) {
  // The pieces are views into s, so the bytes behind s must outlive the returned vector.
  std::vector<std::string_view> out;
  size_t pos = 0;
  // A closing line feed adds no empty last line, but empty lines in between are kept: "a\n\nb\n"
  // gives "a", "" and "b".
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    // The length excludes the line feed, and a line of exactly kMaxLine bytes already ends the
    // reading. Lines gathered before it are still returned.
    if (end - pos >= kMaxLine) break;
    std::string_view line = s.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Leaving here is required: npos + 1 wraps round to 0, so the loop would start again at the
    // first line and never end.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The first-character test keeps out valid JSON that is no object, such as 12 or [1]. It looks at
// the very first byte, so callers trim the text beforehand.
bool IsObjectText(std::string_view s) { return !s.empty() && s.front() == '{' && json::Valid(s); }

CallResult TextOnly(std::string_view output) {
  CallResult r;
  r.Text = std::string(text::TrimSpace(output));
  r.Usage.Tier = std::string(kTierUnknown);
  return r;
}

// ---------------------------------------------------------------- Claude Code

struct ClaudeUsage {
  // The zero defaults matter: ParseClaude takes input and output counts that are both zero as no
  // usage reported.
  int64_t InputTokens = 0, OutputTokens = 0, CacheReadInputTokens = 0, CacheCreationInputTokens = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("input_tokens", &ClaudeUsage::InputTokens),
                      json::F("output_tokens", &ClaudeUsage::OutputTokens),
                      json::F("cache_read_input_tokens", &ClaudeUsage::CacheReadInputTokens),
                      json::F("cache_creation_input_tokens", &ClaudeUsage::CacheCreationInputTokens)};
  }
};

struct ClaudeOutput {
  std::string Type, Subtype;
  bool IsError = false;
  std::string Result, SessionID;
  double TotalCostUSD = 0, CostUSD = 0;
  ClaudeUsage Usage;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &ClaudeOutput::Type),
                      json::F("subtype", &ClaudeOutput::Subtype),
                      json::F("is_error", &ClaudeOutput::IsError),
                      json::F("result", &ClaudeOutput::Result),
                      json::F("session_id", &ClaudeOutput::SessionID),
                      json::F("total_cost_usd", &ClaudeOutput::TotalCostUSD),
                      json::F("cost_usd", &ClaudeOutput::CostUSD),
                      json::F("usage", &ClaudeOutput::Usage)};
  }
};

// ---------------------------------------------------------------- Codex CLI

struct CodexItem {
  std::string Type, Text;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &CodexItem::Type), json::F("text", &CodexItem::Text)};
  }
};

struct CodexUsage {
  int64_t InputTokens = 0, OutputTokens = 0, CachedInputTokens = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("input_tokens", &CodexUsage::InputTokens),
                      json::F("output_tokens", &CodexUsage::OutputTokens),
                      json::F("cached_input_tokens", &CodexUsage::CachedInputTokens)};
  }
};

struct CodexEvent {
  std::string Type;
  CodexItem Item;
  CodexUsage Usage;
  std::string Message;
  // Held as a raw JSON value so that both shapes can be kept; CodexErrorText sorts them out later.
  json::Value Error;  // a text, or an object with a "message" (turn.failed)
  std::string ThreadID;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &CodexEvent::Type),   json::F("item", &CodexEvent::Item),
                      json::F("usage", &CodexEvent::Usage), json::F("message", &CodexEvent::Message),
                      json::F("error", &CodexEvent::Error), json::F("thread_id", &CodexEvent::ThreadID)};
  }
};

// ---------------------------------------------------------------- Gemini CLI

struct GeminiTokens {
  int64_t Prompt = 0, Candidates = 0, Cached = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("prompt", &GeminiTokens::Prompt), json::F("candidates", &GeminiTokens::Candidates),
                      json::F("cached", &GeminiTokens::Cached)};
  }
};

struct GeminiModel {
  GeminiTokens Tokens;
  static constexpr auto JsonFields() { return std::tuple{json::F("tokens", &GeminiModel::Tokens)}; }
};

struct GeminiStats {
  std::map<std::string, GeminiModel> Models;
  static constexpr auto JsonFields() { return std::tuple{json::F("models", &GeminiStats::Models)}; }
};

struct GeminiError {
  std::string Type, Message;
  json::Value Code;  // a number or a text
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &GeminiError::Type), json::F("message", &GeminiError::Message),
                      json::F("code", &GeminiError::Code)};
  }
};

struct GeminiOutput {
  std::string Response;
  // Optional because the mere presence of the object marks a failure in ParseGemini, even when its
  // members are empty.
  std::optional<GeminiError> Error;
  GeminiStats Stats;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("response", &GeminiOutput::Response), json::F("error", &GeminiOutput::Error),
                      json::F("stats", &GeminiOutput::Stats)};
  }
};

// Token counts the output reported: estimated locally from the price note.
Usage Counted(int64_t input, int64_t output, int64_t cache_read, int64_t cache_create = 0) {
  // Builds a whole new Usage, so assigning it discards what was set before. Callers that also know
  // a price must fill in the amount afterwards.
  return Usage{.Known = true,
               .InputTokens = input,
               .OutputTokens = output,
               .CacheRead = cache_read,
               .CacheCreate = cache_create,
               .Tier = std::string(kTierLocalEst)};
}

// The output's closing JSON object decoded as T; otherwise the outcome to
// give back: the trimmed output as text, and why.
template <typename T>
std::expected<T, Outcome> DecodeLast(std::string_view output) {
  auto obj = LastJSONObject(output);
  // The error side carries a complete Outcome, which lets ParseClaude and ParseGemini return it
  // unchanged.
  if (!obj) return std::unexpected(Outcome{TextOnly(output), Error("no JSON object in output")});
  auto decoded = json::Decode<T>(*obj);
  if (!decoded) return std::unexpected(Outcome{TextOnly(output), decoded.error()});
  return std::move(*decoded);
}

// What a Codex CLI event stream said: the result so far, the text of its
// last error event, and whether any event could be read.
struct CodexRun {
  Outcome Out;
  std::string ErrorText;
  bool Seen = false;
};

// The text an error event carries: its message, else its error member (a
// text, or an object with a message).
std::string CodexErrorText(const CodexEvent& ev) {
  if (!ev.Message.empty()) return ev.Message;
  if (ev.Error.IsString()) return ev.Error.AsString();
  return std::string(ev.Error.GetString("message"));
}

CodexRun ReadCodex(std::string_view output) {
  CodexRun run;
  // An alias into run, so everything written through r is part of the returned CodexRun.
  CallResult& r = run.Out.Result;
  r.Usage.Tier = std::string(kTierUnknown);
  std::vector<std::string> messages;
  for (auto line : Lines(output)) {
    line = text::TrimSpace(line);
    // The stream may be mixed with plain log lines. Those, and lines that fail to decode, are
    // skipped without ending the run.
    if (line.empty() || line.front() != '{') continue;
    auto ev = json::Decode<CodexEvent>(line);
    if (!ev) continue;
    // Set for any decoded object, whatever its type, so a stream of unfamiliar events still counts
    // as read and ParseCodex does not report it as unreadable.
    run.Seen = true;
    if (ev->Type == "item.completed") {
      if (ev->Item.Type == "agent_message" && !ev->Item.Text.empty()) messages.push_back(ev->Item.Text);
    } else if (ev->Type == "thread.started") {
      r.SessionID = ev->ThreadID;
    } else if (ev->Type == "turn.completed") {
      // Counts of a later turn replace those of an earlier one and are not added up. A turn with
      // neither input nor output tokens leaves the earlier usage in place.
      if (ev->Usage.InputTokens > 0 || ev->Usage.OutputTokens > 0) {
        r.Usage = Counted(ev->Usage.InputTokens, ev->Usage.OutputTokens, ev->Usage.CachedInputTokens);
      }
    } else if (ev->Type == "error" || ev->Type == "turn.failed") {
      // The last error with a text wins; one without any text does not erase what an earlier event
      // said.
      if (std::string t = CodexErrorText(*ev); !t.empty()) run.ErrorText = std::move(t);
    }
  }
  // Messages are joined in order of arrival with a blank line between them: "a" and "b" become
  // "a\n\nb".
  r.Text = std::string(text::TrimSpace(text::Join(messages, "\n\n")));
  return run;
}

}  // namespace

std::string Tail(std::string_view bytes, size_t n) {
  std::string_view s = text::TrimSpace(bytes);
  if (s.empty()) return "(empty)";
  if (s.size() <= n) return std::string(s);
  // The ellipsis comes on top of n, so a shortened text is slightly longer than n bytes.
  return "\u2026" + std::string(s.substr(s.size() - n));
}

// The result is a view into output and is valid only as long as those bytes are.
std::optional<std::string_view> LastJSONObject(std::string_view output) {
  std::string_view trimmed = text::TrimSpace(output);
  if (IsObjectText(trimmed)) return trimmed;
  std::optional<std::string_view> last;
  for (auto line : Lines(trimmed)) {
    line = text::TrimSpace(line);
    // No early exit, since a later object replaces an earlier one: for the lines {"a":1} and
    // {"b":2} the second is returned.
    if (IsObjectText(line)) last = line;
  }
  if (last) return last;
  // Finds the last brace standing directly after a line feed; indented inner braces of a
  // pretty-printed object do not match. An object at the very start needs no search here, as the
  // whole text was tested first.
  size_t nl = trimmed.rfind("\n{");
  if (nl != std::string_view::npos) {
    std::string_view rest = text::TrimSpace(trimmed.substr(nl + 1));
    // The check covers everything up to the end, so other text after the closing brace means no
    // object is found.
    if (json::Valid(rest)) return rest;
  }
  return std::nullopt;
}

Outcome ParseClaude(std::string_view output) {
  auto decoded = DecodeLast<ClaudeOutput>(output);
  if (!decoded) return decoded.error();
  const ClaudeOutput& o = *decoded;
  Outcome out;
  CallResult& r = out.Result;
  r.Text = o.Result;
  r.SessionID = o.SessionID;
  if (o.Usage.InputTokens > 0 || o.Usage.OutputTokens > 0) {
    r.Usage = Counted(o.Usage.InputTokens, o.Usage.OutputTokens, o.Usage.CacheReadInputTokens,
                      o.Usage.CacheCreationInputTokens);
  } else {
    r.Usage.Tier = std::string(kTierUnknown);
  }
  // The total is preferred; cost_usd counts only when the total is zero.
  double cost = o.TotalCostUSD != 0 ? o.TotalCostUSD : o.CostUSD;
  // Must follow the token counts, because Counted replaces the whole Usage and sets the
  // local-estimate tier. With both tokens and a cost, the counts stay and the tier becomes
  // official.
  if (cost > 0) {
    r.Usage.Amount = cost;
    r.Usage.Currency = "USD";
    r.Usage.Tier = std::string(kTierOfficial);
  }
  // Either sign is enough: the error flag, or a "result" object with a subtype other than
  // "success". An empty subtype alone is no failure.
  if (o.IsError || (o.Type == "result" && !o.Subtype.empty() && o.Subtype != "success")) {
    std::string msg = o.Result.empty() ? o.Subtype : o.Result;
    // The subtype joins the text to be classified, so it can decide the kind of error even when
    // the message shown is the result text.
    out.Err = MakeError(ClassifyText(msg + " " + o.Subtype), msg);
  }
  return out;
}

Outcome ParseCodex(std::string_view output) {
  CodexRun run = ReadCodex(output);
  Outcome& out = run.Out;
  if (!run.Seen) return {TextOnly(output), Error("no JSONL events in output: " + Tail(output, 600))};
  if (!run.ErrorText.empty()) {
    // An error event fails the call only when no reply text arrived. Beside a reply it becomes a
    // note and Err stays unset.
    if (out.Result.Text.empty()) {
      out.Err = MakeError(ClassifyText(run.ErrorText), run.ErrorText);
    } else {
      out.Result.Notes.push_back("codex error event: " + run.ErrorText);
    }
  }
  return out;
}

Outcome ParseGemini(std::string_view output) {
  auto decoded = DecodeLast<GeminiOutput>(output);
  if (!decoded) return decoded.error();
  const GeminiOutput& o = *decoded;
  Outcome out;
  CallResult& r = out.Result;
  r.Text = o.Response;
  r.Usage.Tier = std::string(kTierUnknown);
  int64_t prompt = 0, candidates = 0, cached = 0;
  // Usage is listed per model, and one call may involve several: prompts of 100 and 20 are
  // reported as 120 input tokens.
  for (const auto& [name, m] : o.Stats.Models) {
    prompt += m.Tokens.Prompt;
    candidates += m.Tokens.Candidates;
    cached += m.Tokens.Cached;
  }
  if (prompt > 0 || candidates > 0) r.Usage = Counted(prompt, candidates, cached);
  // Text and usage set above are kept beside the error.
  if (o.Error) out.Err = MakeError(ClassifyText(o.Error->Type + " " + o.Error->Message), o.Error->Message);
  return out;
}

Outcome ParseOutput(std::string_view parser, std::string_view output) {
  if (parser.empty() || parser == "raw") return {TextOnly(output), {}};
  if (parser == "claude") return ParseClaude(output);
  if (parser == "codex") return ParseCodex(output);
  if (parser == "gemini") return ParseGemini(output);
  // Unlike the other failures, this one leaves the result empty and does not carry the output as
  // text.
  return {CallResult{}, Error("unknown parser " + Quote(parser))};
}

namespace {

// "Type: message (code N)" of a Gemini CLI error object, as much of it as
// is there.
std::string GeminiReport(const GeminiError& e) {
  std::string s = e.Type.empty() ? e.Message : e.Message.empty() ? e.Type : e.Type + ": " + e.Message;
  // A text code is used without quotes, while a number is written as JSON. Type "T", message "m"
  // and code 429 give "T: m (code 429)"; the code alone gives "code 429".
  std::string code = e.Code.IsString() ? e.Code.AsString() : e.Code.IsNull() ? "" : json::Write(e.Code);
  if (!code.empty()) s = s.empty() ? "code " + code : s + " (code " + code + ")";
  return s;
}

}  // namespace

std::string ReportedFailure(std::string_view parser, std::string_view out, std::string_view err) {
  if (parser == "claude") {
    Outcome o = ParseClaude(out);
    // Only an EngineError is a failure the CLI itself reported. Output that could not be read
    // yields a plain error, and the answer is then empty.
    const EngineError* e = o.Err.As<EngineError>();
    return e ? e->Msg : "";
  }
  // Taken straight from the event reader, because ParseCodex would turn an error beside a reply
  // into a note.
  if (parser == "codex") return ReadCodex(out).ErrorText;
  if (parser == "gemini") {
    // Standard error is consulted only when standard output is blank, not when it merely lacks a
    // JSON object.
    auto decoded = DecodeLast<GeminiOutput>(text::TrimSpace(out).empty() ? err : out);
    return decoded && decoded->Error ? GeminiReport(*decoded->Error) : "";
  }
  return "";
}

}  // namespace zek::engine
