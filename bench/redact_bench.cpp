// Masking a 256 KiB prompt (code, logs, Chinese text and a dozen secrets)
// beside the floor: one match-only pass of each rule's pattern over the same
// text. Prints the ratio.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <array>
#include <string>

#include "bench.h"
#include "redact/redact.h"

namespace {

namespace redact = zek::redact;

const std::string& Prompt() {
  static const std::string text = [] {
    const std::array<std::string, 4> blocks = {
        "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) {\n"
        "\tctx, cancel := context.WithTimeout(r.Context(), 30*time.Second)\n"
        "\tdefer cancel()\n\tif err := s.store.Save(ctx, r.Body); err != nil {\n"
        "\t\thttp.Error(w, err.Error(), 500)\n\t\treturn\n\t}\n}\n",
        "2024-05-01T12:00:03.123Z INFO request id=42 path=/api/v1/items status=200 took=12ms peer=192.168.0.7\n"
        "2024-05-01T12:00:04.456Z WARN retry 3/5 after 1.5s: connection reset by peer (build 1.2.3.4)\n",
        "请检查这个函数的错误处理逻辑，并说明为什么在超时之后仍然会写入数据库。版本号是 2.0.1，"
        "测试用例共有 128 个，其中 3 个失败。\n",
        "| id | name | amount |\n|----|------|--------|\n| 17 | widget | 12.50 |\n| 18 | gadget | 7.25 |\n",
    };
    const std::array<std::string, 12> secrets = {
        "sk-ant-api03-Q1w2E3r4T5y6U7i8O9p0",
        "password: correct-horse-battery",
        "https://deploy:t0ps3cret@git.example.com/repo.git",
        "ops@example.com",
        "11010119900307123X",
        "4111 1111 1111 1111",
        "13812345678",
        "C:\\Users\\alice\\src\\app",
        "/home/bob/.ssh/id_ed25519",
        "203.0.113.77",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMDE",
        "AKIAABCDEFGHIJ012345",
    };
    constexpr size_t kSize = 256 * 1024;
    std::string out;
    size_t i = 0, next_secret = 0, every = kSize / secrets.size();
    while (out.size() < kSize) {
      out += blocks[i++ % blocks.size()];
      if (out.size() >= (next_secret + 1) * every - every / 2 && next_secret < secrets.size()) {
        out += "note: " + secrets[next_secret++] + "\n";
      }
    }
    return out;
  }();
  return text;
}

void BM_Text(benchmark::State& state) {
  const std::string& prompt = Prompt();
  int total = 0;
  for (auto _ : state) {
    auto m = redact::Text(prompt);
    total = m.Report.Total;
    benchmark::DoNotOptimize(m);
  }
  state.counters["masked"] = total;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}

// The floor: each pattern run over the text once, finding every match and
// building nothing.
void BM_MatchOnly(benchmark::State& state) {
  const std::string& prompt = Prompt();
  re2::StringPiece input(prompt);
  int matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& rule : redact::Rules()) {
      re2::StringPiece m;
      size_t pos = 0;
      while (pos < prompt.size() && rule.Pattern->Match(input, pos, prompt.size(), re2::RE2::UNANCHORED, &m, 1)) {
        ++matches;
        pos = static_cast<size_t>(m.data() - prompt.data()) + std::max<size_t>(m.size(), 1);
      }
    }
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = matches;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * prompt.size()));
}

BENCHMARK(BM_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::printf("prompt: %zu bytes\n", Prompt().size());
  return zek::bench::Run(argc, argv,
                         [](const auto& r) { r.PrintRatio("Text / match-only floor", "BM_Text", "BM_MatchOnly"); });
}
