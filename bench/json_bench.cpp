// JSON: the canonical writer and the lenient reader of base/json against
// nlohmann-json's dump and parse, on one realistic document of about 1 MiB
// (a long conversation: messages with text and code blocks, English and
// Chinese). Prints the time ratios at the end; the goal is a ratio of at most
// 1.0 for both.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json.h"
#include "bench.h"

namespace {

using namespace zek;

// JsonFields pairs each key with a pointer to the member that holds its value. Canonical writing
// and typed decoding both start from this one table, so a member added without an entry there
// takes no part in the benchmark.
struct BenchUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  // MakeConversation fills this with multiples of 0.00001 from 0 to 0.09999, which gives the
  // writer and the readers fractional numbers to handle besides the integers.
  double CostUSD = 0;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("input_tokens", &BenchUsage::InputTokens),
                      json::F("output_tokens", &BenchUsage::OutputTokens),
                      json::F("cost_usd", &BenchUsage::CostUSD, json::kOmitEmpty)};
  }
};

// One type serves both prose and code blocks. Language and Files are filled for code blocks only,
// and kOmitEmpty marks them as keys to leave out elsewhere, so the objects in the blocks array
// differ in shape.
struct BenchBlock {
  std::string Type;
  std::string Text;
  std::string Language;
  json::List<std::string> Files;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("type", &BenchBlock::Type), json::F("text", &BenchBlock::Text),
                      json::F("language", &BenchBlock::Language, json::kOmitEmpty),
                      json::F("files", &BenchBlock::Files, json::kOmitEmpty)};
  }
};

struct BenchMessage {
  std::string ID;
  std::string Role;
  std::string Vendor;
  std::string Model;
  int64_t Seq = 0;
  Time CreatedAt;
  json::List<BenchBlock> Blocks;
  // Set for assistant messages only. User messages keep it disengaged, so the readers meet
  // messages both with and without this key.
  std::optional<BenchUsage> Usage;
  bool Pinned = false;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &BenchMessage::ID),
                      json::F("role", &BenchMessage::Role),
                      json::F("vendor", &BenchMessage::Vendor, json::kOmitEmpty),
                      json::F("model", &BenchMessage::Model, json::kOmitEmpty),
                      json::F("seq", &BenchMessage::Seq),
                      json::F("created_at", &BenchMessage::CreatedAt),
                      json::F("blocks", &BenchMessage::Blocks),
                      json::F("usage", &BenchMessage::Usage, json::kOmitEmpty),
                      json::F("pinned", &BenchMessage::Pinned, json::kOmitEmpty)};
  }
};

struct BenchConversation {
  std::string ID;
  std::string Title;
  std::string ProjectID;
  json::List<BenchMessage> Messages;
  std::map<std::string, std::string> Labels;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &BenchConversation::ID), json::F("title", &BenchConversation::Title),
                      json::F("project_id", &BenchConversation::ProjectID),
                      json::F("messages", &BenchConversation::Messages),
                      json::F("labels", &BenchConversation::Labels, json::kOmitEmpty)};
  }
};

// Quotes and backslashes must be escaped in JSON, so the second sentence takes a writer off its
// path for plain text.
const char* const kEnglish[] = {
    "Please refactor the session store so that expired entries are removed in one pass.",
    "The test fails because the fixture writes \"C:\\temp\\out.txt\" and the path is never cleaned.",
    "I checked the logs: the request took 1.5s and returned <status>503</status> & an empty body.",
    "Here is the plan: first split the parser, then add the cache, then measure again.",
    "Could you also keep the public API stable? Other teams depend on it.",
};
// Each of these characters takes three bytes in UTF-8, so these strings exercise the multi-byte
// path of the writers and readers.
const char* const kChinese[] = {
    "请把会话存储重构一下，让过期的条目一次性清理掉。",
    "这个测试失败是因为夹具写入了临时文件，但路径从来没有被清理。",
    "我看了日志：请求耗时一点五秒，返回了空的响应体。",
    "计划如下：先拆分解析器，然后加缓存，最后再测一次性能。",
    "另外请保持公开接口稳定，其他团队依赖它。好的，我会先写测试，再修改实现。",
};
// Tabs, newlines and quotes make code the text with the densest escapes: every newline, for
// example, becomes two characters in the JSON text.
const char* const kCode[] = {
    "func (s *Store) Sweep(now time.Time) int {\n\tn := 0\n\tfor k, e := range s.items {\n\t\tif e.expires.Before(now) "
    "{\n\t\t\tdelete(s.items, k)\n\t\t\tn++\n\t\t}\n\t}\n\treturn n\n}\n",
    "std::string Quote(std::string_view s) {\n  std::string out = \"\\\"\";\n  for (char c : s) {\n    if (c == '\"' "
    "|| c "
    "== '\\\\') out.push_back('\\\\');\n    out.push_back(c);\n  }\n  return out + \"\\\"\";\n}\n",
    "if a < b && c > d {\n\tfmt.Printf(\"%q\\n\", \"<tag> & more\")\n}\n",
    "// 计算总数\nfor i := 0; i < len(xs); i++ {\n\ttotal += xs[i] // 累加\n}\n",
    "SELECT id, title FROM tasks WHERE state = 'open' AND project_id = ? ORDER BY created_at DESC;\n",
};

// Builds the same document on every run: the seed is fixed, std::mt19937 has a specified sequence,
// and values are taken with a plain remainder instead of a library distribution. Adding, removing
// or reordering a draw changes everything generated after it, and with it the document that
// results are compared on.
BenchConversation MakeConversation(size_t target_bytes) {
  std::mt19937 rng(7);
  // Takes the array by reference so that sizeof sees all its elements; with a decayed pointer the
  // count would be wrong.
  auto pick = [&](const auto& arr) { return std::string(arr[rng() % (sizeof arr / sizeof arr[0])]); };
  BenchConversation c;
  c.ID = "0193b7a2-6c1f-7d2e-9a41-5f0e2b7c8d90";
  c.Title = "会话存储重构 / session store refactor";
  c.ProjectID = "0193b7a2-0000-7000-8000-000000000001";
  c.Labels = {{"area", "store"}, {"priority", "high"}, {"语言", "中文"}};
  c.Messages.SetEmpty();
  int64_t seq = 0;
  // The size test serialises the whole conversation, so it runs once per 16 messages and not after
  // each one. The result may therefore pass target_bytes by up to one batch.
  while (json::Write(c).size() < target_bytes) {
    for (int k = 0; k < 16; ++k) {
      BenchMessage m;
      // The large base keeps the last group at 12 digits: the first message ends in 100000000000,
      // the second in 100000000001.
      m.ID = "0193b7a2-6c1f-7d2e-9a41-" + std::to_string(100000000000 + seq);
      m.Role = seq % 2 == 0 ? "user" : "assistant";
      if (m.Role == "assistant") {
        m.Vendor = "anthropic";
        m.Model = "claude-sonnet";
        // Braced initialisers are evaluated from left to right, so the three draws happen in a
        // fixed order. Parentheses would not guarantee that.
        m.Usage = BenchUsage{static_cast<int64_t>(1000 + rng() % 50000), static_cast<int64_t>(100 + rng() % 4000),
                             (rng() % 10000) / 1e5};
      }
      // The increment comes after the ID and the role are chosen: the first message has the role
      // user, an ID built from 0, and Seq 1.
      m.Seq = ++seq;
      // Uses the seq already incremented, so the first message is at 1797275202 + 37 and the
      // others follow 37 seconds apart. The second argument stays below one billion.
      m.CreatedAt = Time::FromUnix(1797275202 + seq * 37, static_cast<int64_t>(rng() % 1000000000));
      m.Pinned = rng() % 10 == 0;
      m.Blocks.SetEmpty();
      int blocks = 1 + static_cast<int>(rng() % 3);
      for (int b = 0; b < blocks; ++b) {
        BenchBlock blk;
        if (rng() % 3 == 0) {
          blk.Type = "code";
          blk.Language = rng() % 2 ? "go" : "cpp";
          // The bound n is drawn once, in the initialiser. A draw in the condition would be
          // repeated on every pass. A block gets one to three snippets.
          for (int r = 0, n = 1 + static_cast<int>(rng() % 3); r < n; ++r) blk.Text += pick(kCode);
          blk.Files = {"internal/store/session.go"};
        } else {
          blk.Type = "text";
          for (int r = 0, n = 1 + static_cast<int>(rng() % 4); r < n; ++r) {
            blk.Text += rng() % 2 ? pick(kEnglish) : pick(kChinese);
            blk.Text += rng() % 4 == 0 ? "\n\n" : " ";
          }
        }
        m.Blocks.push_back(std::move(blk));
      }
      c.Messages.push_back(std::move(m));
    }
  }
  return c;
}

struct Fixture {
  BenchConversation conv;
  std::string text;    // canonical text
  nlohmann::json dom;  // the same document as nlohmann's value
  // The order matters: text is written from conv, and dom is parsed from text, so all four
  // benchmarks work on the same content.
  Fixture() {
    conv = MakeConversation(1 << 20);
    text = json::Write(conv);
    dom = nlohmann::json::parse(text);
  }
};

// The document is built on the first call and then shared by all benchmarks, which take it by
// const reference and leave it unchanged.
Fixture& Doc() {
  static Fixture f;
  return f;
}

void BM_CanonicalWrite(benchmark::State& state) {
  const auto& f = Doc();
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so once the first iteration has grown the buffer,
    // later ones append into memory already held.
    out.clear();
    json::AppendTo(out, f.conv);
    benchmark::DoNotOptimize(out.data());
  }
  // Every benchmark here counts the size of the canonical text, so that the reported throughputs
  // have the same base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_CanonicalWrite)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto& f = Doc();
  for (auto _ : state) {
    std::string out = f.dom.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_LenientRead(benchmark::State& state) {
  const auto& f = Doc();
  for (auto _ : state) {
    // Decodes straight into the typed structs, while BM_NlohmannParse builds a generic value tree
    // from the same text.
    auto conv = json::Decode<BenchConversation>(f.text);
    if (!conv) state.SkipWithError(conv.error().Text().c_str());
    benchmark::DoNotOptimize(conv);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_LenientRead)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const auto& f = Doc();
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(f.text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Builds the fixture before the benchmarks start, so its cost falls outside every measured run.
  const auto& f = Doc();
  std::printf("document: %zu bytes, %zu messages\n", f.text.size(), f.conv.Messages.size());
  return zek::bench::Run(argc, argv, [](const auto& r) {
    // The names must equal the registered ones. They have no suffix because these benchmarks do
    // not call UseRealTime, which would add "/real_time" to them.
    r.PrintRatio("ratio canonical write / nlohmann dump", "BM_CanonicalWrite", "BM_NlohmannDump");
    r.PrintRatio("ratio lenient read / nlohmann parse", "BM_LenientRead", "BM_NlohmannParse");
  });
}
