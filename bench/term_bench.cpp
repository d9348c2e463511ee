// 50 MB printed by cat through a terminal: TerminalService's pump turning
// the output into "term:out" events (until "term:end"), beside the floor of
// reading the same output from a plain pseudo terminal running the same
// shell and command. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/service.h"
#include "app/terminal.h"
#include "base/json.h"
#include "core_fixture.h"
#include "orchestrator/orchestrator.h"
#include "platform/pty.h"
#include "store/projects.h"

namespace {

using zek::Ctx;

// 50 * 1,048,576, or 52,428,800 bytes.
constexpr size_t kBytes = 50u << 20;

using zek::bench::Must;

// Counts the bytes of "term:out" and tells when "term:end" came.
class Counter final : public zek::orchestrator::Emitter {
 public:
  // The mutex guards the count and the end flag, since events can arrive while the benchmark's
  // thread is waiting in AwaitEnd.
  void Emit(std::string_view event, std::string_view payload) override {
    std::lock_guard l(mu_);
    if (event == "term:out") bytes_ += payload.size();
    if (event == "term:end") {
      ended_ = true;
      cv_.notify_all();
    }
  }
  // Has to run before a new terminal is opened: an end flag left from the last one would let
  // AwaitEnd return at once.
  void Reset() {
    std::lock_guard l(mu_);
    bytes_ = 0;
    ended_ = false;
  }
  // Waiting on the flag also covers an end that came before the wait began. The count is read
  // under the same lock.
  size_t AwaitEnd() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_; });
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t bytes_ = 0;
  bool ended_ = false;
};

struct Fixture : zek::bench::CoreFixture {
  std::shared_ptr<Counter> counter = std::make_shared<Counter>();
  std::unique_ptr<zek::app::ServiceTable> table;
  std::string open_args;
  std::string command;

  Fixture() {
    ::setenv("SHELL", "/bin/sh", 1);
    // Lines of text, as a build log or a listing prints them.
    std::string line(99, 'x');
    line += '\n';
    std::string data;
    data.reserve(kBytes);
    while (data.size() < kBytes) data += line;
    FILE* f = std::fopen((temp.path() + "/out.txt").c_str(), "wb");
    Must(f != nullptr && std::fwrite(data.data(), 1, data.size(), f) == data.size());
    std::fclose(f);
    // The relative name needs a shell started in the temp folder, which is both the project's root
    // and the plain terminal's directory. The exit ends the shell and with it the output; without
    // it both benchmarks would wait forever.
    command = "cat out.txt; exit\n";

    zek::app::AttachChosenEngine(*core, zek::app::kEngineNone, counter);
    table = zek::app::NewServiceTable(core);
    auto p = zek::store::CreateProject(core->Store(), Ctx(), "bench", temp.path(), {});
    Must(p.has_value());
    // The 100 and 30 match the size given to OpenPTY in the floor.
    open_args = "[" + zek::json::Write(p->ID) + ",\"\",100,30]";
  }
};

// Builds the fixture once, so the big file is written before the first timed loop and shared by
// both benchmarks.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_PlainPty(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto s = zek::platform::OpenPTY("/bin/sh", f.temp.path(), 100, 30);
    if (!s) state.SkipWithError(s.error().Text().c_str());
    Must((*s)->Write(f.command).has_value());
    char buf[8192];
    // Grows until Read gives no value, which ends the loop; the shell is then waited for within
    // the same iteration.
    size_t total = 0;
    while (auto n = (*s)->Read(buf)) total += *n;
    (void)(*s)->Wait();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_TerminalEvents(benchmark::State& state) {
  Fixture& f = F();
  const Ctx ctx;
  for (auto _ : state) {
    f.counter->Reset();
    auto opened = f.table->Call(ctx, "TerminalService", "Open", f.open_args);
    if (!opened) state.SkipWithError(opened.error().Text().c_str());
    // The ID from the answer tells Write which terminal to use; an answer that can't be decoded
    // gives a default session's ID.
    std::string id = zek::json::Decode<zek::app::TermSession>(*opened).value_or(zek::app::TermSession{}).ID;
    auto wrote = f.table->Call(ctx, "TerminalService", "Write",
                               "[" + zek::json::Write(id) + "," + zek::json::Write(f.command) + "]");
    if (!wrote) state.SkipWithError(wrote.error().Text().c_str());
    size_t bytes = f.counter->AwaitEnd();
    // Checks for a minimum, not an exact size, because a terminal's output can also hold the
    // echoed command and added carriage returns.
    if (bytes < kBytes) state.SkipWithError("output lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The fixed count shows up in the names as "/iterations:3", which main uses for its lookup.
BENCHMARK(BM_PlainPty)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TerminalEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return zek::bench::Run(argc, argv, [](const auto& r) {
    r.PrintRatio("50 MB through TerminalService into term:out events / read from a plain pty",
                 "BM_TerminalEvents/iterations:3", "BM_PlainPty/iterations:3");
  });
}
