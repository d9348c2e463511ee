// A server-sent-event stream (OpenAI-style chunks) from a loopback server,
// read by the HTTP client and parsed into text deltas, beside reading the
// same bytes from the same server without parsing (the floor). The stream
// carries as much text as an answer may hold (the runner stops an answer
// beyond that), about 27 MB in all. Prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/json.h"
#include "bench.h"
#include "engine/api.h"
#include "engine/api_internal.h"
#include "net/http.h"
#include "net/server.h"

namespace {

using namespace zek;

struct Body {
  std::string stream;
  size_t text = 0;  // the answer's bytes
};

// Chunks until the next one would take the answer past the cap.
const Body& Stream() {
  static const Body b = [] {
    Body out;
    out.stream.reserve(32 << 20);
    const std::string piece = "The quick brown fox 跳过了懒狗, again and again. ";
    for (int i = 0;; i++) {
      const std::string text = piece + std::to_string(i);
      if (out.text + text.size() > engine::kMaxAPIAnswer) break;
      out.text += text.size();
      out.stream +=
          R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":)";
      out.stream += json::Write(text);
      out.stream += R"(},"finish_reason":null}]})";
      out.stream += "\n\n";
    }
    out.stream += R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":100000}})";
    out.stream += "\n\ndata: [DONE]\n\n";
    return out;
  }();
  return b;
}

net::HttpServer& Server() {
  static auto* srv = [] {
    auto s = net::HttpServer::Start({}, [](net::ServerRequest&, net::ResponseWriter& w) {
      const std::string& body = Stream().stream;
      w.headers().Set("Content-Type", "text/event-stream");
      for (size_t off = 0; off < body.size(); off += 256 << 10) {
        if (!w.Write(std::string_view(body).substr(off, 256 << 10))) return;
      }
    });
    if (!s) std::abort();
    return s->release();
  }();
  return *srv;
}

std::unique_ptr<net::HttpResponse> Get(benchmark::State& state) {
  static net::HttpClient client;
  auto req = net::NewRequest("GET", Server().BaseUrl() + "/stream");
  auto r = client.Do(Ctx(), *req);
  if (bench::Skipped(state, r)) return nullptr;
  return std::move(*r);
}

void BM_ParseDeltas(benchmark::State& state) {
  Stream();
  for (auto _ : state) {
    auto r = Get(state);
    if (!r) return;
    int64_t deltas = 0;
    engine::ReadFunc read = [&](char* buf, size_t n) { return r->Read(buf, n); };
    auto out = engine::ReadAPIStream("openai", read, [&](const engine::Event&) { deltas++; });
    if (out.Err) {
      state.SkipWithError(("stream failed: " + out.Err.Text()).c_str());
      return;
    }
    if (deltas == 0 || out.Result.Text.size() != Stream().text) state.SkipWithError("answer incomplete");
    benchmark::DoNotOptimize(out.Result.Text.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().stream.size()));
}

void BM_Floor(benchmark::State& state) {
  Stream();
  std::string buf(64 << 10, '\0');
  for (auto _ : state) {
    auto r = Get(state);
    if (!r) return;
    size_t total = 0;
    for (;;) {
      auto n = r->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != Stream().stream.size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().stream.size()));
}

BENCHMARK(BM_ParseDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("parse into deltas / read only", "BM_ParseDeltas/real_time", "BM_Floor/real_time");
  });
}
