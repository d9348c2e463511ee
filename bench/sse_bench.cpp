// A 50 MB server-sent-event stream (OpenAI-style chunks) from a loopback
// server, read by the HTTP client and parsed into text deltas, beside
// reading the same bytes from the same server without parsing (the floor).
// Prints the ratio.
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

const std::string& Stream() {
  static const std::string s = [] {
    std::string out;
    out.reserve(51 << 20);
    const std::string piece = "The quick brown fox 跳过了懒狗, again and again. ";
    int i = 0;
    while (out.size() < (50u << 20)) {
      out +=
          R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"content":)";
      out += json::Write(piece + std::to_string(i++));
      out += R"(},"finish_reason":null}]})";
      out += "\n\n";
    }
    out += R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":100000}})";
    out += "\n\ndata: [DONE]\n\n";
    return out;
  }();
  return s;
}

net::HttpServer& Server() {
  static auto* srv = [] {
    auto s = net::HttpServer::Start({}, [](net::ServerRequest&, net::ResponseWriter& w) {
      const std::string& body = Stream();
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
    if (out.Err || deltas == 0) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(out.Result.Text.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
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
    if (total != Stream().size()) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Stream().size()));
}

BENCHMARK(BM_ParseDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("parse into deltas / read only", "BM_ParseDeltas/real_time", "BM_Floor/real_time");
  });
}
