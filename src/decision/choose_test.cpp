// Runs of the model: a stand-in script under the real python3, its answer
// chosen by the scenario file it is given as its source.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/json.h"
#include "decision/decision.h"
#include "testing/testing.h"

namespace zek::decision {
namespace {

using zek::testing::TempDir;
using zek::testing::WriteFile;

const std::string kStub = std::string(ZEK_TESTDATA_DIR) + "/tessly_stub.py";

// Ids run from c0 upward and each description is distinct, so the entries pass the empty and
// duplicate checks and only the count n can be refused.
std::vector<Choice> Shortlist(int n) {
  std::vector<Choice> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({"c" + std::to_string(i), "vendor=v" + std::to_string(i) + " model=m speed=std tags= price=unknown"});
  }
  return out;
}

class ChooseTest : public ::testing::Test {
 protected:
  // A configuration over the stub whose scenario is `scenario` (the
  // accepted weights digest added unless it names one).
  Config With(std::string scenario, std::string device = "cpu") {
    // The parse result is dereferenced unchecked, so a scenario has to be valid JSON.
    json::Value v = *json::Parse(scenario);
    // A scenario that names its own digest keeps it; the provenance failure case below depends on
    // that.
    if (!v.Get("weights_sha256")) v.Set("weights_sha256", json::Value::String(std::string(ExpectedWeightsDigest())));
    WriteFile(tmp_ / "scenario.json", json::Write(v));
    WriteFile(tmp_ / "weights.bin", "not really weights");
    return Config{"/usr/bin/python3", kStub, tmp_ / "scenario.json", tmp_ / "weights.bin", std::move(device)};
  }
  // A success becomes the empty string, so one comparison covers both outcomes and "" stands for
  // an accepted run.
  std::string Error(const Result<Trace>& r) { return r ? "" : r.error().Text(); }

  TempDir tmp_;
};

TEST_F(ChooseTest, RunsTheModelOverTheShortlist) {
  // The record member names the file in which the input document is found after the run, to be
  // compared byte for byte below.
  Config c = With(R"({"record":")" + tmp_ / "input.jsonl" + R"("})", "cuda:0");
  auto t = c.Choose(Ctx(), "Route=eco. Task=write <docs>. Goal=g", Shortlist(3));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->Choice, "c2");
  EXPECT_EQ(t->Device, "cuda:0");
  EXPECT_EQ(t->Seconds, 0.25);
  EXPECT_EQ(t->Probabilities.size(), 3u);
  EXPECT_EQ(zek::testing::ReadFile(tmp_ / "input.jsonl"),
            R"({"states":[{"id":"zek","state":"Route=eco. Task=write \u003cdocs\u003e. Goal=g","questions":{"model":)"
            R"({"type":"choice","instructions":"Choose the available model that best meets the task and route )"
            R"(constraints.","criteria":{"c0":"vendor=v0 model=m speed=std tags= price=unknown",)"
            R"("c1":"vendor=v1 model=m speed=std tags= price=unknown","c2":"vendor=v2 model=m speed=std tags= )"
            R"(price=unknown"}}}}]})"
            "\n");
}

TEST_F(ChooseTest, ShortlistAndInputChecks) {
  // Recording is switched on so that a run would leave a file behind; its absence after the
  // refused cases shows that they stopped before the child was started.
  Config c = With(R"({"record":")" + tmp_ / "input.jsonl" + R"("})");
  struct Case {
    std::string name;
    std::vector<Choice> choices;
    std::string state;
    std::string error;
  };
  // The duplicate case still has two entries, so it is the repeated id and not the count that is
  // refused. The large state of 66000 bytes is past the 65536 limit even before the rest of the
  // document is added.
  const Case cases[] = {
      {"empty id", {{"c0", "a"}, {"", "b"}}, "s", "empty candidate"},
      {"empty description", {{"c0", "a"}, {"c1", ""}}, "s", "empty candidate"},
      {"duplicate", {{"c0", "a"}, {"c0", "b"}}, "s", "duplicate candidate"},
      {"one", Shortlist(1), "s", "Tessly shortlist must contain 2 to 4 candidates"},
      {"five", Shortlist(5), "s", "Tessly shortlist must contain 2 to 4 candidates"},
      {"large input", Shortlist(2), std::string(66000, 's'), "Tessly input limit exceeded"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Error(c.Choose(Ctx(), k.state, k.choices)), k.error);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "input.jsonl"));  // the model never ran
  // The accepted side of the limit: 65000 bytes of state leave 536 for the instructions, four
  // candidates and JSON punctuation. It has to follow the file check above, because this run does
  // record its input.
  EXPECT_EQ(Error(c.Choose(Ctx(), std::string(65000, 's'), Shortlist(4))), "");
}

TEST_F(ChooseTest, FailedRuns) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string device;
    std::string error;  // exact, or the beginning when it ends with "…"
  };
  // The first case reports a device that ValidateResponse knows, so only the comparison in Choose
  // can refuse it. The flood sizes lie beyond the captures: 2097152 bytes against 1048576 for
  // stdout, and 20000 against 16384 for stderr.
  const Case cases[] = {
      {"another device", R"({"device":"cpu"})", "cuda:0", "Tessly returned an unexpected device"},
      {"not JSON", R"({"raw":"c1, please"})", "cpu", "invalid character 'c' looking for beginning of value"},
      {"another digest", R"({"weights_sha256":"00"})", "cpu", "Tessly response provenance/schema mismatch"},
      {"exit status", R"({"stderr":"model failed\n","exit":3})", "cpu",
       "Tessly inference failed (exit status 3): model failed\n"},
      {"stdout past 1 MiB", R"({"stderr":"so far","flood":2097152})", "cpu",
       "Tessly inference failed (Tessly output limit exceeded): so far"},
      {"stderr past 16 KiB", R"({"flood_stderr":20000})", "cpu",
       "Tessly inference failed (Tessly output limit exceeded): …"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string got = Error(With(k.scenario, k.device).Choose(Ctx(), "s", Shortlist(2)));
    // The ellipsis takes three bytes in UTF-8, hence the 3 cut from the expected text before the
    // prefix comparison.
    if (k.error.ends_with("…")) {
      EXPECT_TRUE(got.starts_with(k.error.substr(0, k.error.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, k.error);
    }
  }

  Config missing = With("{}");
  // The interpreter starts but cannot open its script, so the failure arrives as an exit status
  // with Python's own message on stderr.
  missing.Script = tmp_ / "absent.py";
  std::string got = Error(missing.Choose(Ctx(), "s", Shortlist(2)));
  EXPECT_TRUE(got.starts_with("Tessly inference failed (exit status 2): ")) << got;
  EXPECT_NE(got.find("absent.py"), std::string::npos) << got;

  // Now the process cannot start at all; nothing was captured, so the message ends right after the
  // last colon and space.
  missing.Python = tmp_ / "no-python";
  EXPECT_EQ(Error(missing.Choose(Ctx(), "s", Shortlist(2))),
            "Tessly inference failed (fork/exec " + tmp_ / "no-python" + ": no such file or directory): ");
}

// At the time limit, or when the caller cancels, the whole tree goes, also
// a grandchild that left for a session of its own.
TEST_F(ChooseTest, LimitAndCancelKillTheTree) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "time limit");
    std::string pid_file = tmp_ / (cancel ? "pid-cancel" : "pid-limit");
    Config c = With(R"({"stderr":"loading\n","grandchild":")" + pid_file + R"(","sleep":60})");
    auto [ctx, stop] = WithCancel(Ctx());
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([&, stop = &stop] {
        // Waits for the pid file before cancelling, so that the grandchild already exists when the
        // tree is killed.
        ASSERT_TRUE(zek::testing::Eventually([&] { return std::filesystem::exists(pid_file); }));
        (*stop)();
      });
    }
    // The cancelled round keeps the full 120 second limit, so the limit cannot be what ends it;
    // the other round gets 2 seconds against a sleep of 60.
    auto r = c.Choose(ctx, "s", Shortlist(2), cancel ? kRunLimit : std::chrono::seconds(2));
    // Joined before the assertion below can leave the test early: destroying a joinable
    // std::thread terminates the program.
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(Error(r), "Tessly inference failed (signal: killed): loading\n");
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    int pid = std::stoi(zek::testing::ReadFile(pid_file));
    // Polled, since the killed process may take a moment to disappear from the process table.
    EXPECT_TRUE(zek::testing::Eventually([&] { return !zek::testing::ProcessAlive(pid); })) << pid;
  }
}

}  // namespace
}  // namespace zek::decision
