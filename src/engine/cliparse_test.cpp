/*
 * Pins what the output readers return for the three vendor CLIs: reply text, session, usage, notes
 * and error kind. Result and error are checked side by side, because a reader can fill both for
 * one output. Most inputs are short literals in case tables, while full-size samples come from
 * fixture files under ZEK_TESTDATA_DIR. Later tests cover the shared helpers that find the closing
 * object, report a failed run's message and shorten text for errors.
 */
#include "engine/cliparse.h"
#include "engine/cliparse_internal.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zek::engine {
namespace {

// A file that cannot be opened yields an empty string, so a missing fixture shows up in the first
// test as missing text and usage.
std::string Fixture(const std::string& name) {
  std::ifstream f(std::string(ZEK_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns "" for a plain error as well as for no error, so a case that expects "" must also check
// the error text to tell the two apart.
std::string KindOf(const Error& err) {
  const auto* e = err.As<EngineError>();
  return e ? e->Kind : "";
}

TEST(CLIParse, VendorOutputsOfTheRealFormats) {
  // The log line in front shows that the object need not begin the output.
  auto claude = ParseOutput("claude", "some log line\n" + Fixture("claude_result.json"));
  EXPECT_FALSE(claude.Err) << claude.Err.Text();
  EXPECT_EQ(claude.Result.Text, "The build passes.\n\nTwo files changed.");
  EXPECT_EQ(claude.Result.SessionID, "6f2a0d5e-3c1b-4a8e-9d47-1b2c3d4e5f60");
  // Usage is compared whole, so a field left out here must have its default value. The tier
  // follows from what the output holds: "official" with a cost, "local_est" with token counts
  // alone, "unknown" with neither.
  Usage want{.Known = true,
             .InputTokens = 1520,
             .OutputTokens = 311,
             .CacheRead = 13312,
             .CacheCreate = 2048,
             .Amount = 0.04182,
             .Currency = "USD",
             .Tier = "official"};
  EXPECT_EQ(claude.Result.Usage, want);

  auto codex = ParseOutput("codex", Fixture("codex_events.jsonl"));
  EXPECT_FALSE(codex.Err) << codex.Err.Text();
  EXPECT_EQ(codex.Result.Text, "The project has two files.\n\nmain.go holds the entry point.");
  EXPECT_EQ(codex.Result.SessionID, "0199a213-81c0-7800-8aa1-bbab2a035a53");
  EXPECT_EQ(codex.Result.Usage,
            (Usage{.Known = true, .InputTokens = 24763, .OutputTokens = 122, .CacheRead = 24448, .Tier = "local_est"}));
  EXPECT_TRUE(codex.Result.Notes.empty());

  // Pretty-printed, after a log line; two models are added up.
  auto gemini = ParseOutput("gemini", "Loaded cached credentials.\n" + Fixture("gemini_response.json"));
  EXPECT_FALSE(gemini.Err) << gemini.Err.Text();
  EXPECT_EQ(gemini.Result.Text, "Here is the summary.");
  EXPECT_EQ(gemini.Result.SessionID, "");
  EXPECT_EQ(gemini.Result.Usage,
            (Usage{.Known = true, .InputTokens = 9000, .OutputTokens = 500, .CacheRead = 1024, .Tier = "local_est"}));
}

// The order of preference matters more than the position: a one-line object is taken even when a
// pretty-printed one follows it.
TEST(CLIParse, LastJSONObject) {
  struct Case {
    std::string out;
    std::optional<std::string> want;
  } cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"log\n{\"a\":1}\nmore log\n", "{\"a\":1}"},
      {"{\"a\":1}\r\n{\"b\":2}\r\n", "{\"b\":2}"},          // the later one-line object
      {"{\"a\":1}\nlog\n{\n  \"b\": 2\n}\n", "{\"a\":1}"},  // one-line objects win over a closing block
      {"log\n{\n  \"b\": {\n    \"c\": 3\n  }\n}\n", "{\n  \"b\": {\n    \"c\": 3\n  }\n}"},
      {"[1,2]\n\"text\"\n", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is a view, so the searched text is a named string that outlives the comparison.
    auto got = LastJSONObject(c.out);
    // ASSERT stops before the dereference of c.want below, which would be undefined for an
    // expected nullopt.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.out;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.out;
    }
  }
  // A line beyond the line limit stops the reading: the object after it is
  // not seen line by line.
  std::string big = "{\"a\":1}\n" + std::string(16 << 20, 'x') + "\n{\"b\":2}";
  // The x line is 16,777,216 bytes long. Had the reading gone past it, {"b":2} would win as the
  // later object; an object found before the stop is kept.
  auto got = LastJSONObject(big);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"a\":1}");
}

TEST(CLIParse, ClaudeCases) {
  // An empty kind beside a non-empty err stands for a plain error, one that is no EngineError.
  struct Case {
    std::string name, out;
    std::string text, kind, err;
    Usage usage;
  } cases[] = {
      {"failure subtype with empty result",
       R"({"type":"result","subtype":"error_max_turns","is_error":false,"result":""})", "", "other",
       "engine: other: error_max_turns", Usage{.Tier = "unknown"}},
      {"reported error classified by text",
       R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 429 rate limited"})",
       "API Error: 429 rate limited", "rate", "engine: rate: API Error: 429 rate limited", Usage{.Tier = "unknown"}},
      {"cost without counts",
       R"({"type":"result","subtype":"success","total_cost_usd":0,"cost_usd":0.12,"result":"ok"})", "ok", "", "",
       Usage{.Amount = 0.12, .Currency = "USD", .Tier = "official"}},
      {"counts without cost", R"({"result":"ok","usage":{"input_tokens":0,"output_tokens":7}})", "ok", "", "",
       Usage{.Known = true, .OutputTokens = 7, .Tier = "local_est"}},
      {"number beyond the double range in a member nobody reads",
       R"({"type":"result","result":"ok","modelUsage":{"x":{"contextWindow":1e999}}})", "ok", "", "",
       Usage{.Tier = "unknown"}},
      {"no object", "Error: not logged in\n", "Error: not logged in", "", "no JSON object in output",
       Usage{.Tier = "unknown"}},
      {"undecodable member", R"({"result":"ok","usage":{"input_tokens":1.5}})",
       R"({"result":"ok","usage":{"input_tokens":1.5}})", "", "*", Usage{.Tier = "unknown"}},
  };
  for (const auto& c : cases) {
    auto o = ParseClaude(c.out);
    // Text is expected beside errors too: with no object, or one that does not decode, it is the
    // trimmed output itself.
    EXPECT_EQ(o.Result.Text, c.text) << c.name;
    // A zero total_cost_usd gives way to cost_usd, hence the amount 0.12. That case leaves Known
    // false, since a cost is not a token count, while output_tokens 7 sets it even with zero input
    // tokens.
    EXPECT_EQ(o.Result.Usage, c.usage) << c.name;
    EXPECT_EQ(KindOf(o.Err), c.kind) << c.name;
    // "*" accepts any error text, for a case where only the presence of an error matters; the kind
    // check above still requires a plain one.
    if (c.err == "*") {
      EXPECT_TRUE(o.Err) << c.name;
    } else {
      EXPECT_EQ(o.Err.Text(), c.err) << c.name;
    }
  }
}

TEST(CLIParse, CodexCases) {
  {
    // With no reply in the output, the event's message becomes the error, and its wording decides
    // the kind.
    auto o = ParseCodex(R"({"type":"turn.failed","message":"stream error: rate limit reached"})");
    EXPECT_EQ(KindOf(o.Err), "rate");
    EXPECT_EQ(o.Err.Text(), "engine: rate: stream error: rate limit reached");
  }
  {
    auto o = ParseCodex(
        "{\"type\":\"error\",\"message\":\"reconnecting 1/5\"}\n"
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"done\"}}\n");
    // The same sort of event followed by a reply is no failure: it moves to the notes and the
    // error stays empty.
    EXPECT_FALSE(o.Err);
    EXPECT_EQ(o.Result.Text, "done");
    ASSERT_EQ(o.Result.Notes.size(), 1u);
    EXPECT_EQ(o.Result.Notes[0], "codex error event: reconnecting 1/5");
  }
  {
    // turn.failed carries its message in an error object.
    auto o = ParseCodex(R"({"type":"turn.failed","error":{"message":"401 Unauthorized"}})");
    EXPECT_EQ(o.Err.Text(), "engine: auth: 401 Unauthorized");
    // An error member of another type carries no text; a message that is
    // no text makes the line undecodable.
    o = ParseCodex(R"({"type":"turn.failed","error":7})"
                   "\n"
                   R"({"type":"error","message":{"a":1}})");
    // Neither line gives a message, so no failure is reported; the readable turn.failed event also
    // rules out the "no JSONL events" error.
    EXPECT_FALSE(o.Err) << o.Err.Text();
  }
  {
    // A later turn's usage replaces the earlier; the error member when the message is empty.
    auto o = ParseCodex(
        "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}\n"
        "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":20,\"output_tokens\":2}}\n"
        "{\"type\":\"error\",\"error\":\"Unauthorized\"}\n");
    // The counts are 20 and 2, not the sums 30 and 3, and they survive beside the error.
    EXPECT_EQ(o.Result.Usage, (Usage{.Known = true, .InputTokens = 20, .OutputTokens = 2, .Tier = "local_est"}));
    EXPECT_EQ(KindOf(o.Err), "auth");
  }
  {
    std::string noise(2000, 'n');
    auto o = ParseCodex("plain text\n" + noise + "\n");
    // The text keeps all 2011 bytes, while the error below quotes just the last 600 of them after
    // the ellipsis.
    EXPECT_EQ(o.Result.Text, "plain text\n" + noise);
    EXPECT_EQ(o.Err.Text(), "no JSONL events in output: \u2026" + noise.substr(noise.size() - 600));
    EXPECT_EQ(ParseCodex("").Err.Text(), "no JSONL events in output: (empty)");
  }
}

TEST(CLIParse, GeminiErrorAndDispatch) {
  auto o = ParseGemini(R"({"response":"","error":{"type":"FatalAuthenticationError","message":"Please login first"}})");
  EXPECT_EQ(KindOf(o.Err), "auth");
  // The error type is left out of this text, whereas ReportedFailure puts it before the message.
  EXPECT_EQ(o.Err.Text(), "engine: auth: Please login first");
  // A null error member counts as no error.
  EXPECT_EQ(ParseGemini(R"({"response":"ok","error":null})").Err.Text(), "");

  auto raw = ParseOutput("raw", "  text \n");
  EXPECT_FALSE(raw.Err);
  EXPECT_EQ(raw.Result.Text, "text");
  EXPECT_EQ(raw.Result.Usage.Tier, "unknown");
  EXPECT_EQ(ParseOutput("", "x").Result.Text, "x");
  // Parser names are case-sensitive, so "Claude" is unknown.
  auto unknown = ParseOutput("Claude", "{}");
  EXPECT_EQ(unknown.Err.Text(), "unknown parser \"Claude\"");
  // Comparing the JSON forms shows that nothing of the output reaches the result.
  EXPECT_EQ(json::Write(unknown.Result), json::Write(CallResult{}));
}

TEST(CLIParse, ReportedFailure) {
  const std::string codex_failed =
      "{\"type\":\"thread.started\",\"thread_id\":\"t\"}\n"
      "{\"type\":\"error\",\"message\":\"reconnecting 1/5\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"half\"}}\n"
      "{\"type\":\"turn.failed\",\"error\":{\"message\":\"unexpected status 401 Unauthorized\"}}\n";
  // Spread over several lines, so that on standard error it has to be found as a closing block
  // after the trace.
  const std::string gemini_error = "{\n  \"error\": {\"type\": \"Error\", \"message\": \"m\", \"code\": 401}\n}";
  struct Case {
    std::string name, parser, out, err, want;
  } cases[] = {
      {"claude error result", "claude", R"({"type":"result","is_error":true,"result":"Invalid API key"})", "warn",
       "Invalid API key"},
      {"claude success", "claude", R"({"type":"result","subtype":"success","result":"ok"})", "", ""},
      {"codex last error, also beside a reply", "codex", codex_failed, "", "unexpected status 401 Unauthorized"},
      {"codex without error", "codex", Fixture("codex_events.jsonl"), "", ""},
      {"gemini on standard output", "gemini", gemini_error, "{\"error\":{\"message\":\"other\"}}",
       "Error: m (code 401)"},
      {"gemini on standard error after a trace", "gemini", " \n", "Warning\n    at x (y.js:1:2)\n" + gemini_error,
       "Error: m (code 401)"},
      {"gemini code as text, no type", "gemini", R"({"error":{"message":"m","code":"UNAUTHENTICATED"}})", "",
       "m (code UNAUTHENTICATED)"},
      {"gemini standard output without error wins", "gemini", R"({"response":"x"})", gemini_error, ""},
      {"raw reports nothing", "raw", "401", "401", ""},
  };
  // A standard output of " \n" counts as empty and lets standard error be read; one that holds a
  // response without an error does not, even if standard error has an error object.
  for (const auto& c : cases) EXPECT_EQ(ReportedFailure(c.parser, c.out, c.err), c.want) << c.name;
}

TEST(CLIParse, Tail) {
  EXPECT_EQ(Tail(" \n ", 10), "(empty)");
  // The limit applies after trimming: five bytes become three, which fit.
  EXPECT_EQ(Tail(" abc ", 3), "abc");
  // The ellipsis comes on top of the n bytes kept, so the result is longer than n.
  EXPECT_EQ(Tail("abcdef", 3), "\u2026def");
}

}  // namespace
}  // namespace zek::engine
