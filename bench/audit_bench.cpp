// Appending one audit event to a management agent that already holds 1,999
// pending events (the most the gate lets wait, with the call being recorded),
// beside the floor: one SetSetting of the same state text through the same
// store. Each append re-hashes one event and rewrites the whole state, so the
// ratio shows what the agent adds to the unavoidable write. Prints the ratio
// at the end.
//
// Both sides start from the row holding the state before the append, since
// SQLite skips writing pages whose content an update leaves as it was.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/codec.h"
#include "base/json.h"
#include "bench.h"
#include "management/agent.h"
#include "management/chain.h"
#include "store/store.h"

namespace {

namespace mg = zek::management;

constexpr int kPending = 1999;

size_t g_state_bytes = 0;

// The data of a typical call event.
std::string CallData() {
  mg::CallData d;
  d.amount = 0.0123;
  d.cacheCreate = 0;
  d.cacheRead = 1024;
  d.callId = zek::NewUUIDv4();
  d.channel = "api";
  d.costSource = "official";
  d.currency = "USD";
  d.elapsedMs = 5321;
  d.inputTokens = 2048;
  d.mode = "M1";
  d.model = "claude-sonnet-4-5";
  d.outputTokens = 512;
  d.status = "completed";
  d.usageKnown = true;
  d.vendor = "anthropic";
  return zek::json::Write(d);
}

// An approved node with a chain of kPending events waiting for the server.
std::string StateText() {
  mg::State s;
  s.URL = "https://manage.example.com/api/zek/v1";
  s.Installation = zek::NewUUIDv4();
  s.Node = "node-1";
  s.Status = "approved";
  s.Pending = zek::json::List<mg::AuditEvent>::Empty();
  for (int i = 1; i <= kPending; ++i) {
    mg::AuditEvent e;
    e.seq = i;
    e.at = zek::Time::Now().FormatRFC3339Nano();
    e.type = std::string(mg::kEventRuntimeCall);
    e.prevHash = s.Hash;
    e.data = zek::json::Raw{CallData()};
    e.hash = mg::EventHash(e);
    s.Seq = e.seq;
    s.Hash = e.hash;
    s.Pending.push_back(std::move(e));
  }
  return zek::json::Write(s);
}

struct Fixture {
  zek::bench::TempDir temp;
  std::string dir = temp.path();
  std::unique_ptr<zek::store::Store> store;
  std::shared_ptr<mg::SettingsStorage<zek::store::Store>> storage;
  std::string base = StateText();
  Fixture() {
    store = std::move(*zek::store::Store::Open(dir + "/zek.db"));
    storage = std::make_shared<mg::SettingsStorage<zek::store::Store>>(*store);
  }
  // An agent opened over the base state.
  std::shared_ptr<mg::Agent> Agent() {
    (void)store->SetSetting(zek::Ctx(), mg::kStateKey, base);
    return *mg::Agent::Open(storage, {.Version = "bench"});
  }
};

void BM_AppendEvent(benchmark::State& state) {
  Fixture f;
  const std::string data = CallData();
  for (auto _ : state) {
    auto agent = f.Agent();
    auto t0 = std::chrono::steady_clock::now();
    auto st = agent->AppendEvent(mg::kEventRuntimeCall, data);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) state.SkipWithError(st.error().Text().c_str());
    state.SetIterationTime(secs);
  }
}

void BM_SetSettingFloor(benchmark::State& state) {
  Fixture f;
  // The text an append writes: the base state with one more event.
  (void)f.Agent()->AppendEvent(mg::kEventRuntimeCall, CallData());
  const std::string text = *f.store->GetSetting(zek::Ctx(), mg::kStateKey, "");
  g_state_bytes = text.size();
  for (auto _ : state) {
    // As before an append, the row holds the state without the new event
    // (SQLite leaves pages alone that an update would not change).
    (void)f.store->SetSetting(zek::Ctx(), mg::kStateKey, f.base);
    auto t0 = std::chrono::steady_clock::now();
    auto st = f.store->SetSetting(zek::Ctx(), mg::kStateKey, text);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) state.SkipWithError(st.error().Text().c_str());
    state.SetIterationTime(secs);
  }
}

BENCHMARK(BM_SetSettingFloor)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendEvent)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    const double a = r.Time("BM_AppendEvent/iterations:50/manual_time");  // ms
    const double b = r.Time("BM_SetSettingFloor/iterations:50/manual_time");
    if (a > 0 && b > 0) {
      std::printf("append event / set setting: %.2fx (%.2f ms vs %.2f ms, state of %zu bytes with %d events)\n", a / b,
                  a, b, g_state_bytes, kPending + 1);
    }
  });
}
