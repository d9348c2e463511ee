// Loopback stand-ins for the vendors' HTTP APIs, speaking their streaming
// formats: Anthropic message events, OpenAI-style chunks with usage,
// Gemini's server-sent events; plus the recorded requests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "engine/api.h"
#include "net/server.h"

namespace zek::engine::testing {

// What one request held on arrival. The body stays empty when reading it failed, so that case
// looks the same as a request sent without a body.
struct Seen {
  std::string method;
  std::string path;
  std::string query;
  net::Header headers;
  std::string body;
};

// Records a request before the script answers it, so a client that has seen a reply finds its
// request in Requests(). The mutex member makes the class neither copyable nor movable, which the
// handler relies on since it captures this.
class VendorFake {
 public:
  using Script = std::function<void(net::ServerRequest&, net::ResponseWriter&)>;
  explicit VendorFake(Script script) : script_(std::move(script)) {
    auto s = net::HttpServer::Start({}, [this](net::ServerRequest& req, net::ResponseWriter& w) {
      Seen seen{req.method, req.path, req.raw_query, req.headers, {}};
      // The body is read before the script gets the request, with a limit of 64 << 20 = 67,108,864
      // bytes.
      auto body = req.ReadAll(64 << 20);
      if (body) seen.body = *body;
      {
        // The lock ends before the script runs, so a script may block or call Requests() without a
        // deadlock.
        std::lock_guard lk(mu_);
        seen_.push_back(seen);
      }
      script_(req, w);
    });
    EXPECT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  std::string Base() const { return server_->BaseUrl(); }
  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Close() { server_->Close(); }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last and so destroyed first: its handler uses the script, the mutex and the list,
  // which must outlive it.
  std::unique_ptr<net::HttpServer> server_;
};

// Every vendor's API base address at one place.
inline std::map<provider::Vendor, std::string> AllBases(const std::string& base) {
  std::map<provider::Vendor, std::string> all;
  for (auto v : provider::AllVendors) all[std::string(v)] = base;
  return all;
}

// One server-sent event: optional "event:" line, the "data:" line, a blank line.
inline std::string SseEvent(const std::string& data, const std::string& event = "") {
  std::string out;
  // For data {} and event ping the result is "event: ping\ndata: {}\n\n". The data must be a
  // single line, since one "data:" prefix is written for the whole of it.
  if (!event.empty()) out += "event: " + event + "\n";
  out += "data: " + data + "\n\n";
  return out;
}

// The result carries its own quotes and escapes, so callers splice it into JSON without adding
// quotes.
inline std::string Quoted(const std::string& s) { return json::Write(s); }

// Anthropic Messages streaming: message_start (usage), a text block of
// deltas, message_delta (output usage), message_stop.
inline std::vector<std::string> AnthropicEvents(const std::vector<std::string>& pieces, int in, int out) {
  std::vector<std::string> ev;
  ev.push_back(SseEvent(
      fmt::format(
          R"({{"type":"message_start","message":{{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude","usage":{{"input_tokens":{},"output_tokens":1}}}}}})",
          in),
      "message_start"));
  ev.push_back(SseEvent(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                        "content_block_start"));
  ev.push_back(SseEvent(R"({"type":"ping"})", "ping"));
  // One delta per piece; with no pieces the text block opens and closes empty.
  for (const auto& p : pieces) {
    ev.push_back(
        SseEvent(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + Quoted(p) + "}}",
                 "content_block_delta"));
  }
  ev.push_back(SseEvent(R"({"type":"content_block_stop","index":0})", "content_block_stop"));
  ev.push_back(SseEvent(
      fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"end_turn"}},"usage":{{"output_tokens":{}}}}})",
                  out),
      "message_delta"));
  ev.push_back(SseEvent(R"({"type":"message_stop"})", "message_stop"));
  return ev;
}

// OpenAI-style chat completion chunks, then a usage chunk and [DONE].
inline std::vector<std::string> OpenAIEvents(const std::vector<std::string>& pieces, int in, int out) {
  std::vector<std::string> ev;
  ev.push_back(SseEvent(
      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})"));
  for (const auto& p : pieces) {
    ev.push_back(SseEvent(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":)" +
                          Quoted(p) + R"(},"finish_reason":null}],"usage":null})"));
  }
  ev.push_back(SseEvent(
      R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":null})"));
  // Doubled braces come out of fmt as single ones. With in = 10 and out = 5 the total is 15.
  ev.push_back(SseEvent(fmt::format(
      R"({{"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      in, out, in + out)));
  ev.push_back(SseEvent("[DONE]"));
  return ev;
}

// Gemini streamGenerateContent with alt=sse: each event one candidate with
// parts, usage metadata growing as it goes.
inline std::vector<std::string> GeminiEvents(const std::vector<std::string>& pieces, int in, int out) {
  std::vector<std::string> ev;
  for (size_t i = 0; i < pieces.size(); i++) {
    // Running share of the output tokens, multiplied before dividing so that the last event
    // reports exactly out: 10 tokens over 3 pieces give 3, 6 and 10. Without pieces the loop never
    // divides.
    int so_far = static_cast<int>((i + 1) * out / pieces.size());
    // Built by hand instead of with SseEvent because these events end their lines with CRLF.
    ev.push_back(
        "data: " +
        fmt::format(
            R"({{"candidates":[{{"content":{{"parts":[{{"text":{}}}],"role":"model"}},"index":0}}],"usageMetadata":{{"promptTokenCount":{},"candidatesTokenCount":{},"totalTokenCount":{}}},"modelVersion":"gemini"}})",
            Quoted(pieces[i]), in, so_far, in + so_far) +
        "\r\n\r\n");
  }
  return ev;
}

// Streams the events, flushing after each.
inline void Stream(net::ResponseWriter& w, const std::vector<std::string>& events) {
  w.headers().Set("Content-Type", "text/event-stream");
  for (const auto& e : events) {
    // A failed write or flush ends the stream early and without an error to the caller.
    if (!w.Write(e) || !w.Flush()) return;
  }
}

}  // namespace zek::engine::testing
