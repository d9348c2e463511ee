// zekdev engine run: one call of a vendor CLI through the CLI runner.
// zekdev pinned: one run of a hash-pinned program.
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "engine/cli.h"
#include "engine/clitable.h"
#include "platform/command.h"
#include "provider/env.h"
#include "workflow/checkrun.h"
#include "zekdev.h"

namespace {

using namespace zek;

// Runs one external program per command and prints the outcome as a JSON line. EngineRun loads the
// CLI table with the data folder's override, hands it to a CLIRunner and prints events through a
// callback, with the RunOutcome last. Pinned runs the program given after "--" with an expected
// SHA-256 and a cleaned environment, while PinnedHash prints the hash of a file. In a RunOutcome
// either the result is set, or the error and its kind, and the exit status follows the same split.
struct RunOutcome {
  std::optional<engine::CallResult> Result;
  std::string Error, Kind;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("result", &RunOutcome::Result, json::kOmitEmpty),
                      json::F("error", &RunOutcome::Error, json::kOmitEmpty),
                      json::F("kind", &RunOutcome::Kind, json::kOmitEmpty)};
  }
};

int EngineRun(zekdev::Args& a) {
  std::string data_dir = a.Require("data-dir");
  provider::Binding b{a.Require("vendor"), a.Require("model"), a.Get("speed", "std"), a.Get("account", "")};
  engine::Input in;
  in.System = a.Get("system", "");
  in.Prompt = a.Require("prompt");
  in.ReadOnly = a.Has("read-only");
  in.WorkDir = a.Get("workdir", "");
  in.SessionID = a.Get("session", "");
  // The default passed here is the value engine::Input starts with, so leaving out --timeout keeps
  // the engine's own limit.
  auto timeout = a.GetDuration("timeout", in.Timeout);
  if (!timeout) return zekdev::Fail(timeout.error().Text());
  in.Timeout = *timeout;
  auto table = engine::LoadCLITable(engine::ReadOverride(data_dir));
  if (!table) return zekdev::Fail(table.error().Text());
  engine::CLIRunner runner;
  runner.Table = *table;
  runner.DataDir = data_dir;
  runner.LookPath = engine::LookCLIPath;

  auto out = runner.Run(Ctx(), b, in, [](const engine::Event& e) { zekdev::PrintEventLine(e.Kind, e.Text); });
  RunOutcome line;
  // A failed run still prints its JSON line and then exits with 1, so a caller can read the
  // classified kind as well as the status.
  if (out.Err) {
    line.Error = out.Err.Text();
    line.Kind = engine::Classify(out.Err);
  } else {
    line.Result = out.Result;
  }
  zekdev::PrintLine(json::Write(line));
  return out.Err ? 1 : 0;
}

// The last argument lists the options that are plain flags without a value, here read-only.
ZEKDEV_COMMAND("engine run",
               "--data-dir D --vendor V --model M [--account A] [--speed S] [--system TEXT] --prompt TEXT "
               "[--read-only] [--workdir DIR] [--session ID] [--timeout 2s]",
               EngineRun, "read-only");

// Unlike RunOutcome, the result is written even when there is an error, so both can appear on one
// line.
struct PinnedOutcome {
  workflow::CheckResult Result;
  std::string Error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("result", &PinnedOutcome::Result),
                      json::F("error", &PinnedOutcome::Error, json::kOmitEmpty)};
  }
};

int Pinned(zekdev::Args& a) {
  std::string sha = a.Require("sha256");
  auto timeout_or = a.GetDuration("timeout", std::chrono::seconds(60));
  if (!timeout_or) return zekdev::Fail(timeout_or.error().Text());
  std::chrono::nanoseconds timeout = *timeout_or;
  const auto& rest = a.Rest();
  if (rest.empty()) return zekdev::Fail("missing -- PROGRAM ARGS...");
  // The check above guarantees a first element. For "-- ls -l /tmp", rest[0] is "ls" and args
  // holds "-l" and "/tmp".
  std::vector<std::string> args(rest.begin() + 1, rest.end());
  // The cast drops fractions of a second: 5s gives 5, and 1500ms gives 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  auto out = platform::RunCommand(Ctx(), a.Get("dir", ""), rest[0], args, provider::CleanEnviron(), secs, sha);
  // The error text must be copied before the next statement moves out into CheckResultOf. The exit
  // status depends on this copy too.
  const std::string err = out.Err ? out.Err.Text() : "";
  zekdev::PrintLine(json::Write(PinnedOutcome{workflow::CheckResultOf(rest[0], args, std::move(out)), err}));
  return err.empty() ? 0 : 1;
}

ZEKDEV_COMMAND("pinned", "--sha256 HEX [--timeout 5s] [--dir DIR] -- PROGRAM ARGS...", Pinned);

int PinnedHash(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: pinned hash FILE");
  auto h = platform::ExecutableHash(a.Positional()[0]);
  if (!h) return zekdev::Fail(h.error().Text());
  zekdev::PrintLine(json::Write(std::map<std::string, std::string>{{"sha256", *h}}));
  return 0;
}

ZEKDEV_COMMAND("pinned hash", "FILE", PinnedHash);

}  // namespace
