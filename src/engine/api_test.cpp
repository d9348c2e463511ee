#include "engine/api.h"
#include "engine/api_internal.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/vendorfake_test.h"
#include "net/error.h"
#include "provider/catalog.h"
#include "testing/testing.h"

namespace zek::engine {
namespace {

using namespace std::chrono_literals;
using testing::AllBases;
using testing::Seen;
using testing::VendorFake;

struct Call {
  Outcome out;
  std::vector<Event> events;
};

Call RunAPI(const std::map<provider::Vendor, std::string>& bases, const std::string& vendor, const std::string& model,
            const std::string& key, Input in = {}, std::shared_ptr<const net::HttpClient> http = nullptr,
            const Ctx& ctx = Ctx(), std::shared_ptr<const provider::Catalog> catalog = nullptr) {
  APIRunner r;
  r.Chats = APIChats(bases);
  r.Catalog = std::move(catalog);
  r.Key = [key](const Ctx&, std::string_view account) -> Result<std::string> {
    EXPECT_EQ(account, "acct-1");
    return key;
  };
  r.HTTP = std::move(http);
  if (in.Prompt.empty()) in.Prompt = "say hi";
  Call c;
  c.out =
      r.Run(ctx, provider::Binding{vendor, model, "std", "acct-1"}, in, [&](const Event& e) { c.events.push_back(e); });
  return c;
}

std::vector<std::string> Deltas(const Call& c) {
  std::vector<std::string> out;
  for (const auto& e : c.events) {
    if (e.Kind == kEventDelta) out.push_back(e.Text);
  }
  return out;
}

TEST(APIRunner, AnthropicStream) {
  VendorFake fake([](net::ServerRequest&, net::ResponseWriter& w) {
    testing::Stream(w, testing::AnthropicEvents({"Hel", "lo, ", "世界"}, 25, 15));
  });
  const auto bases = AllBases(fake.Base());
  Input in;
  in.System = "be brief";
  in.Prompt = "<hi> & bye";
  auto c = RunAPI(bases, "anthropic", "claude-x", "sk-ant-1", in);
  ASSERT_FALSE(c.out.Err) << c.out.Err.Text();
  EXPECT_EQ(c.out.Result.Text, "Hello, 世界");
  EXPECT_EQ(Deltas(c), (std::vector<std::string>{"Hel", "lo, ", "世界"}));
  const Usage& u = c.out.Result.Usage;
  EXPECT_TRUE(u.Known);
  EXPECT_EQ(u.InputTokens, 25);
  EXPECT_EQ(u.OutputTokens, 15);
  EXPECT_EQ(u.Tier, "local_est");
  EXPECT_EQ(u.Currency, "");
  EXPECT_EQ(c.out.Result.Channel, "api");
  EXPECT_TRUE(c.out.Result.Notes.IsNull());
  EXPECT_GT(c.out.Result.Elapsed.count(), 0);
  ASSERT_GE(c.events.size(), 2u);
  EXPECT_EQ(c.events.front().Kind, "started");
  EXPECT_EQ(c.events.front().Text, "anthropic API · claude-x");
  EXPECT_EQ(c.events.back().Kind, "done");
  EXPECT_EQ(c.events.back().Text, "Hello, 世界");

  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/messages");
  EXPECT_EQ(seen[0].headers.Get("x-api-key"), "sk-ant-1");
  EXPECT_EQ(seen[0].headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].headers.Values("x-api-key").size(), 1u);
  EXPECT_EQ(
      seen[0].body,
      R"({"max_tokens":8192,"messages":[{"content":"\u003chi\u003e \u0026 bye","role":"user"}],"model":"claude-x","stream":true,"system":"be brief"})");
}

TEST(APIRunner, OpenAIStyleVendors) {
  VendorFake fake([](net::ServerRequest&, net::ResponseWriter& w) {
    auto ev = testing::OpenAIEvents({"A", "B"}, 7, 3);
    ev.push_back(testing::SseEvent(R"({"choices":[{"delta":{"content":"after done"}}]})"));
    testing::Stream(w, ev);
  });
  const auto bases = AllBases(fake.Base());
  struct Case {
    std::string vendor, path;
  } cases[] = {{"openai", "/v1/chat/completions"}, {"deepseek", "/chat/completions"}, {"xai", "/v1/chat/completions"}};
  for (const auto& tc : cases) {
    auto c = RunAPI(bases, tc.vendor, "m-1", "sk-1");
    ASSERT_FALSE(c.out.Err) << tc.vendor << ": " << c.out.Err.Text();
    EXPECT_EQ(c.out.Result.Text, "AB");  // nothing after [DONE]
    EXPECT_EQ(c.out.Result.Usage.InputTokens, 7);
    EXPECT_EQ(c.out.Result.Usage.OutputTokens, 3);
    auto seen = fake.Requests().back();
    EXPECT_EQ(seen.path, tc.path);
    EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer sk-1");
    EXPECT_EQ(
        seen.body,
        R"({"messages":[{"content":"say hi","role":"user"}],"model":"m-1","stream":true,"stream_options":{"include_usage":true}})");
  }
}

TEST(APIRunner, GeminiStreamAndModelInThePath) {
  VendorFake fake([](net::ServerRequest&, net::ResponseWriter& w) {
    testing::Stream(w, testing::GeminiEvents({"Gem", "ini"}, 11, 4));
  });
  const auto bases = AllBases(fake.Base());
  Input in;
  in.System = "sys";
  auto c = RunAPI(bases, "google", "gemini-2.5-pro", "AIza-1", in);
  ASSERT_FALSE(c.out.Err) << c.out.Err.Text();
  EXPECT_EQ(c.out.Result.Text, "Gemini");
  EXPECT_EQ(c.out.Result.Usage.InputTokens, 11);
  EXPECT_EQ(c.out.Result.Usage.OutputTokens, 4);
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1beta/models/gemini-2.5-pro:streamGenerateContent");
  EXPECT_EQ(seen[0].query, "alt=sse");
  EXPECT_EQ(seen[0].headers.Get("x-goog-api-key"), "AIza-1");
  EXPECT_EQ(
      seen[0].body,
      R"({"contents":[{"parts":[{"text":"say hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":8192},"systemInstruction":{"parts":[{"text":"sys"}]}})");

  // The model name is one path segment, whatever it holds.
  c = RunAPI(bases, "google", "a/b c?x#y", "AIza-1");
  ASSERT_FALSE(c.out.Err) << c.out.Err.Text();
  EXPECT_EQ(fake.Requests().back().path, "/v1beta/models/a%2Fb%20c%3Fx%23y:streamGenerateContent");
  // A name with a control character never goes out.
  c = RunAPI(bases, "google", "bad\nname", "AIza-1");
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "tool");
  EXPECT_EQ(fake.Requests().size(), 2u);
  EXPECT_TRUE(c.events.empty());
}

TEST(APIRunner, FailureAnswersAndNoRedirects) {
  VendorFake elsewhere([](net::ServerRequest&, net::ResponseWriter& w) { (void)w.Write("stolen"); });
  std::string html = "  <html>" + std::string(2000, 'x') + "</html>\n";
  VendorFake fake([&](net::ServerRequest& req, net::ResponseWriter& w) {
    int status = std::stoi(req.headers.Get("x-api-key").substr(3));
    if (status == 302) w.headers().Set("Location", elsewhere.Base() + "/v1/messages");
    w.WriteHeader(status);
    (void)w.Write(status == 401 ? html : "{\"error\":\"no\"}");
  });
  const auto bases = AllBases(fake.Base());
  struct Case {
    int status;
    std::string kind;
    std::string msg;
  } cases[] = {
      {401, "auth", "API key 被拒（HTTP 401）：<html>" + std::string(394, 'x') + "…"},
      {403, "auth", "API key 被拒（HTTP 403）：{\"error\":\"no\"}"},
      {429, "rate", "被限流（HTTP 429）：{\"error\":\"no\"}"},
      {201, "tool", "请求被拒（HTTP 201）：{\"error\":\"no\"}"},
      {302, "tool", "请求被拒（HTTP 302）：{\"error\":\"no\"}"},
      {404, "tool", "请求被拒（HTTP 404）：{\"error\":\"no\"}"},
      {500, "other", "厂商服务异常（HTTP 500）：{\"error\":\"no\"}"},
      {503, "other", "厂商服务异常（HTTP 503）：{\"error\":\"no\"}"},
  };
  for (const auto& tc : cases) {
    auto c = RunAPI(bases, "anthropic", "m", "sk-" + std::to_string(tc.status));
    ASSERT_TRUE(c.out.Err) << tc.status;
    EXPECT_EQ(Classify(c.out.Err), tc.kind) << tc.status;
    EXPECT_EQ(c.out.Err.As<EngineError>()->Msg, tc.msg) << tc.status;
    EXPECT_EQ(c.out.Result, CallResult{});
    EXPECT_NE(c.events.back().Kind, "done");
  }
  EXPECT_TRUE(elsewhere.Requests().empty());  // the key never went to the other host
}

TEST(APIRunner, VendorErrorEventMidStream) {
  VendorFake fake([](net::ServerRequest&, net::ResponseWriter& w) {
    auto ev = testing::AnthropicEvents({"partial"}, 9, 2);
    ev.resize(4);  // message_start, block start, ping, one delta
    ev.push_back(
        testing::SseEvent(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "error"));
    ev.push_back(testing::SseEvent(R"({"type":"content_block_delta","delta":{"text":"never"}})"));
    testing::Stream(w, ev);
  });
  const auto bases = AllBases(fake.Base());
  auto c = RunAPI(bases, "anthropic", "m", "k");
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "tool");
  EXPECT_EQ(c.out.Err.As<EngineError>()->Msg,
            R"(厂商返回错误：{"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  EXPECT_EQ(c.out.Result.Text, "");
  EXPECT_EQ(c.out.Result.Usage.InputTokens, 9);
  EXPECT_EQ(c.out.Result.Channel, "api");
  EXPECT_EQ(Deltas(c), std::vector<std::string>{"partial"});
  EXPECT_NE(c.events.back().Kind, "done");
}

TEST(APIRunner, StalledDroppedAndOverlongStreams) {
  zek::testing::Notification release;
  VendorFake fake([&](net::ServerRequest& req, net::ResponseWriter& w) {
    std::string mode = req.headers.Get("x-api-key");
    auto ev = testing::AnthropicEvents({"so far"}, 5, 1);
    ev.resize(4);
    if (mode == "stall") {
      testing::Stream(w, ev);
      release.WaitFor(60s);
    } else if (mode == "drop") {
      auto c = w.TakeOver();
      ASSERT_TRUE(c);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (const auto& e : ev) head += fmt::format("{:x}\r\n{}\r\n", e.size(), e);
      (void)(*c)->Write(head + "40\r\ndata: {\"ty");  // cut inside a chunk
      (*c)->Close();
    } else {  // a line of 4 MiB
      ev.push_back("data: " + std::string(4 << 20, 'z') + "\n\n");
      testing::Stream(w, ev);
    }
  });
  const auto bases = AllBases(fake.Base());

  // The stalled stream is held until the end of the test: only the
  // deadline can end these calls.
  Input in;
  in.Timeout = zek::testing::kPastStartUp;
  auto c = RunAPI(bases, "anthropic", "m", "stall", in);
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "timeout");
  EXPECT_TRUE(c.out.Err.As<EngineError>()->Msg.starts_with("读流中断：")) << c.out.Err.Text();
  EXPECT_EQ(c.out.Result.Text, "so far");
  EXPECT_EQ(c.out.Result.Channel, "api");

  // The client's own limit (180 s in the default client) is a time-out too.
  auto quick = std::make_shared<const net::HttpClient>(net::HttpClientOptions{.timeout = zek::testing::kPastStartUp});
  c = RunAPI(bases, "anthropic", "m", "stall", {}, quick);
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "timeout");
  EXPECT_EQ(c.out.Result.Text, "so far");
  release.Notify();

  c = RunAPI(bases, "anthropic", "m", "drop");
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "other");
  EXPECT_TRUE(c.out.Err.As<EngineError>()->Msg.starts_with("读流中断：")) << c.out.Err.Text();
  EXPECT_EQ(c.out.Result.Text, "so far");
  EXPECT_EQ(c.out.Result.Usage.InputTokens, 5);

  c = RunAPI(bases, "anthropic", "m", "long");
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "other");
  EXPECT_TRUE(c.out.Err.As<EngineError>()->Msg.starts_with("读流中断：")) << c.out.Err.Text();
  EXPECT_EQ(c.out.Result.Text, "so far");
}

// A stream that never ends: the answer stops growing at its cap, and a
// stream that never pauses still ends at the deadline.
TEST(APIRunner, EndlessStreams) {
  zek::testing::Notification gone;
  VendorFake fake([&](net::ServerRequest& req, net::ResponseWriter& w) {
    std::string mode = req.headers.Get("x-api-key");
    auto ev = testing::AnthropicEvents({}, 5, 1);
    ev.resize(3);
    testing::Stream(w, ev);
    const std::string piece =
        testing::SseEvent(R"({"type":"content_block_delta","delta":{"text":")" + std::string(1000, 'z') + "\"}}");
    const std::string ping = testing::SseEvent(R"({"type":"ping"})", "ping");
    const std::string& next = mode == "pings" ? ping : piece;
    while (w.Write(next) && w.Flush()) {
    }
    if (mode == "text") gone.Notify();
  });
  const auto bases = AllBases(fake.Base());

  auto c = RunAPI(bases, "anthropic", "m", "text");
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "tool");
  EXPECT_EQ(c.out.Err.As<EngineError>()->Msg, "answer exceeds 8388608 bytes");
  EXPECT_EQ(c.out.Result.Text.size(), kMaxAPIAnswer / 1000 * 1000);
  // Nor does its memory: the text never holds room beyond the cap.
  EXPECT_LE(c.out.Result.Text.capacity(), kMaxAPIAnswer);
  EXPECT_EQ(Deltas(c).size(), kMaxAPIAnswer / 1000);
  EXPECT_EQ(c.out.Result.Usage.InputTokens, 5);
  // The response was closed: the server's writes failed.
  EXPECT_TRUE(gone.WaitFor(60s));

  c = RunAPI(bases, "anthropic", "m", "pings", Input{.Timeout = 1s});
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "timeout");
  EXPECT_TRUE(c.out.Err.As<EngineError>()->Msg.starts_with("读流中断：")) << c.out.Err.Text();
}

TEST(APIRunner, KeyProblemsStopBeforeAnyRequest) {
  VendorFake fake([](net::ServerRequest&, net::ResponseWriter& w) { (void)w.Write("data: {}\n"); });
  const auto bases = AllBases(fake.Base());
  struct Case {
    std::string key;
    std::string msg;
  } cases[] = {
      {"   \t ", "该账号还没有登记 API key"},
      {"sk-1\r\nX-Evil: yes", "API key 含有换行、NUL 或其他控制字符，已拒绝"},
      {"sk-1\n", "API key 含有换行、NUL 或其他控制字符，已拒绝"},
      {std::string("sk\0x", 4), "API key 含有换行、NUL 或其他控制字符，已拒绝"},
  };
  for (const auto& tc : cases) {
    auto c = RunAPI(bases, "anthropic", "m", tc.key);
    ASSERT_TRUE(c.out.Err);
    EXPECT_EQ(Classify(c.out.Err), "auth");
    EXPECT_EQ(c.out.Err.As<EngineError>()->Msg, tc.msg);
    EXPECT_EQ(c.out.Err.Text().find("Evil"), std::string::npos);
    EXPECT_TRUE(c.events.empty());
  }

  APIRunner r;
  r.Chats = APIChats(bases);
  provider::Binding b{"anthropic", "m", "std", "acct-1"};
  auto out = r.Run(Ctx(), b, Input{}, {});
  EXPECT_EQ(out.Err.Text(), "engine: auth: API 通道没有取 key 的入口");
  r.Key = [](const Ctx&, std::string_view) -> Result<std::string> { return Fail(NewError("store: locked")); };
  out = r.Run(Ctx(), b, Input{}, {});
  EXPECT_EQ(out.Err.Text(), "engine: auth: 取 API key 失败：store: locked");
  EXPECT_EQ(out.Err.Cause().Text(), "store: locked");
  bool looked = false;
  r.Key = [&](const Ctx&, std::string_view) -> Result<std::string> {
    looked = true;
    return std::string("k");
  };
  r.Chats.erase("anthropic");
  out = r.Run(Ctx(), b, Input{}, {});
  EXPECT_EQ(out.Err.Text(), "engine: tool: API 通道没有 anthropic 的对话端点");
  EXPECT_FALSE(looked);
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(APIRunner, NoAnswerCancellationAndEmptyStreams) {
  // A base address where nobody listens.
  auto l = net::Listener::Listen("127.0.0.1:0");
  std::string dead = "http://" + (*l)->Addr();
  l->reset();
  {
    const auto bases = AllBases(dead);
    auto c = RunAPI(bases, "openai", "m", "k");
    ASSERT_TRUE(c.out.Err);
    EXPECT_EQ(Classify(c.out.Err), "other");
    EXPECT_TRUE(c.out.Err.As<EngineError>()->Msg.starts_with("API 请求失败：")) << c.out.Err.Text();
    EXPECT_GT(c.out.Result.Elapsed.count(), 0);
    EXPECT_EQ(c.out.Result.Channel, "");
  }

  zek::testing::Notification arrived, release;
  VendorFake fake([&](net::ServerRequest& req, net::ResponseWriter& w) {
    std::string mode = req.headers.Get("Authorization");
    if (mode == "Bearer slow") {
      arrived.Notify();
      release.WaitFor(60s);
    } else if (mode == "Bearer comments") {
      (void)w.Write(": keep-alive\n\nevent: ping\n\nretry: 10\ndata: [1,2]\ndata: not json\n\n");
    } else if (mode == "Bearer usage") {
      testing::Stream(w, {testing::SseEvent(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":0}})")});
    }
  });
  const auto bases = AllBases(fake.Base());
  auto [ctx, cancel] = WithCancel(Ctx());
  std::thread canceller([&] {
    arrived.Wait();
    cancel();
  });
  auto c = RunAPI(bases, "openai", "m", "slow", {}, nullptr, ctx);
  canceller.join();
  release.Notify();
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(Classify(c.out.Err), "other");
  EXPECT_TRUE(c.out.Err.As<EngineError>()->Msg.starts_with("API 请求失败：")) << c.out.Err.Text();
  EXPECT_TRUE(Is(c.out.Err, kCanceled));

  c = RunAPI(bases, "openai", "m", "comments");
  ASSERT_TRUE(c.out.Err);
  EXPECT_EQ(c.out.Err.Text(), "engine: tool: 厂商没有返回任何内容");
  EXPECT_EQ(c.out.Result.Channel, "api");

  c = RunAPI(bases, "openai", "m", "usage");
  ASSERT_FALSE(c.out.Err) << c.out.Err.Text();
  EXPECT_EQ(c.out.Result.Text, "");
  EXPECT_TRUE(c.out.Result.Usage.Known);
  EXPECT_EQ(c.events.back().Kind, "done");
}

TEST(APIRunner, ModelNamesFromTheCatalog) {
  provider::Model named;
  named.ID = "um-named";
  named.Vendor = "openai";
  named.Name = "Named";
  named.ModelID = "gpt-real";
  provider::Model bare;
  bare.ID = "um-bare";
  bare.Vendor = "openai";
  bare.Name = "Bare Model";
  auto catalog = std::make_shared<provider::Catalog>();
  catalog->SetUserModels({named, bare});
  EXPECT_EQ(ModelNameFor(*catalog, {"openai", "um-named", "std", ""}).first, "gpt-real");
  EXPECT_TRUE(ModelNameFor(*catalog, {"openai", "um-named", "std", ""}).second.IsNull());
  EXPECT_EQ(ModelNameFor(*catalog, {"openai", "not-in-catalog", "std", ""}).first, "not-in-catalog");
  EXPECT_EQ(ModelNameFor(provider::BuiltInCatalog(), {"openai", "um-named", "std", ""}).first, "um-named");
  auto [name, notes] = ModelNameFor(*catalog, {"openai", "um-bare", "std", ""});
  EXPECT_EQ(name, "um-bare");
  EXPECT_EQ(notes, json::List<std::string>{"模型 Bare Model 没有登记真实模型名，按目录 ID 直接发给厂商"});

  VendorFake fake(
      [](net::ServerRequest&, net::ResponseWriter& w) { testing::Stream(w, testing::OpenAIEvents({"x"}, 1, 1)); });
  const auto bases = AllBases(fake.Base());
  auto c = RunAPI(bases, "openai", "um-bare", "k", {}, nullptr, Ctx(), catalog);
  ASSERT_FALSE(c.out.Err);
  EXPECT_EQ(c.out.Result.Notes, notes);
  EXPECT_NE(fake.Requests().back().body.find("\"model\":\"um-bare\""), std::string::npos);
  c = RunAPI(bases, "openai", "um-named", "k", {}, nullptr, Ctx(), catalog);
  ASSERT_FALSE(c.out.Err);
  EXPECT_NE(fake.Requests().back().body.find("\"model\":\"gpt-real\""), std::string::npos);
}

TEST(APIRunner, Bodies) {
  Input in;
  in.Prompt = "p";
  APIChat chat{"u", "h", "", {}, "anthropic", 0};
  EXPECT_EQ(*BuildAPIBody(chat, "m", in),
            R"({"max_tokens":4096,"messages":[{"content":"p","role":"user"}],"model":"m","stream":true})");
  chat.Style = "openai";
  EXPECT_EQ(
      *BuildAPIBody(chat, "m", in),
      R"({"messages":[{"content":"p","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})");
  chat.Style = "gemini";
  chat.MaxToks = -3;
  EXPECT_EQ(*BuildAPIBody(chat, "m", in),
            R"({"contents":[{"parts":[{"text":"p"}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096}})");
  chat.Style = "claude\n";
  auto bad = BuildAPIBody(chat, "m", in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "engine: unknown API style \"claude\\n\"");
}

TEST(APIRunner, UsageRules) {
  auto v = [](const char* s) { return *json::Parse(s); };
  Usage u;
  ApplyUsage(u, v(R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":9})"), "input_tokens",
             "output_tokens");
  EXPECT_EQ(u, Usage{});  // both counts 0: nothing
  ApplyUsage(u, v(R"({"input_tokens":25.9,"output_tokens":1})"), "input_tokens", "output_tokens");
  ApplyUsage(u, v(R"({"output_tokens":15,"cache_read_input_tokens":4,"cache_creation_input_tokens":2})"),
             "input_tokens", "output_tokens");
  ApplyUsage(u, v(R"({"output_tokens":10,"input_tokens":"30"})"), "input_tokens", "output_tokens");
  EXPECT_TRUE(u.Known);
  EXPECT_EQ(u.InputTokens, 25);
  EXPECT_EQ(u.OutputTokens, 15);
  EXPECT_EQ(u.CacheRead, 4);
  EXPECT_EQ(u.CacheCreate, 2);
  EXPECT_EQ(u.Tier, "local_est");
  ApplyUsage(u, v("[1]"), "input_tokens", "output_tokens");
  EXPECT_EQ(u.InputTokens, 25);
  // Counts beyond the integer range are clamped.
  Usage big;
  ApplyUsage(big, v(R"({"a":1e30,"b":-1e30})"), "a", "b");
  EXPECT_EQ(big.InputTokens, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(big.OutputTokens, 0);
  ApplyUsage(big, v(R"({"a":1,"b":9.3e18})"), "a", "b");
  EXPECT_EQ(big.OutputTokens, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace zek::engine
