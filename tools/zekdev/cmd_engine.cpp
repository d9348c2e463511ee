// zekdev engine …, zekdev cli …: the demo engine, failure classification,
// the CLI driver table, the child environment and locating the CLIs.
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "engine/clipath.h"
#include "engine/clitable.h"
#include "engine/demo.h"
#include "engine/engine.h"
#include "engine/fake.h"
#include "net/url.h"
#include "provider/env.h"
#include "zekdev.h"

namespace {

using namespace zek;

// Exposes the engine's building blocks one at a time: a scripted fake run, failure classification,
// the CLI driver table and the environment given to child processes. Table and Locate share
// LoadTable, which applies a data folder's override, and Describe, which looks up one vendor's
// driver and tries to resolve its program. Results are printed as JSON lines built from the small
// structs here, whose field lists fix the key names and their order.
struct ResultLine {
  engine::CallResult result;
  static constexpr auto JsonFields() { return std::tuple{json::F("result", &ResultLine::result)}; }
};

// Printed in place of ResultLine when the fake run fails; kind is the engine's classification of
// that same error.
struct FailureLine {
  std::string error;
  std::string kind;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("error", &FailureLine::error), json::F("kind", &FailureLine::kind)};
  }
};

int Fake(zekdev::Args& a) {
  auto delay = a.GetDuration("delay", Duration{0});
  if (!delay) return zekdev::Fail(delay.error().Text());
  // With --echo the runner receives an empty ScriptFunc, otherwise the demo script. The delay is
  // zero unless --delay is given.
  engine::FakeRunner runner(a.Has("echo") ? engine::ScriptFunc() : engine::ScriptFunc(engine::DemoScript), *delay);
  provider::Binding b{a.Get("vendor", "anthropic"), a.Get("model", "opus5"), a.Get("speed", "std"),
                      a.Get("account", "")};
  engine::Input in;
  in.Tag = a.Get("tag", "");
  in.Prompt = a.Require("prompt");
  auto out = runner.Run(Ctx(), b, in, [](const engine::Event& e) { zekdev::PrintEventLine(e.Kind, e.Text); });
  if (out.Err) {
    zekdev::PrintLine(json::Write(FailureLine{out.Err.Text(), engine::Classify(out.Err)}));
    return 1;
  }
  zekdev::PrintLine(json::Write(ResultLine{out.Result}));
  return 0;
}

struct KindLine {
  std::string kind;
  static constexpr auto JsonFields() { return std::tuple{json::F("kind", &KindLine::kind)}; }
};

int Classify(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: zekdev engine classify TEXT");
  // ClassifyText works on bare text, whereas Fake classifies the error object of a run.
  zekdev::PrintLine(json::Write(KindLine{engine::ClassifyText(a.Positional()[0])}));
  return 0;
}

Result<engine::CLITable> LoadTable(zekdev::Args& a) {
  // Stays empty without --data-dir, so the table is then loaded with no override text.
  std::string over;
  if (auto d = a.Get("data-dir")) over = engine::ReadOverride(*d);
  return engine::LoadCLITable(over);
}

// program, args and error are left out of the JSON when empty, while vendor, driver, bin and
// available are always written.
struct VendorLine {
  std::string vendor;
  bool driver = false;
  std::string bin;
  bool available = false;
  std::string program;
  std::vector<std::string> args;
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &VendorLine::vendor),
                      json::F("driver", &VendorLine::driver),
                      json::F("bin", &VendorLine::bin),
                      json::F("available", &VendorLine::available),
                      json::F("program", &VendorLine::program, json::kOmitEmpty),
                      json::F("args", &VendorLine::args, json::kOmitEmpty),
                      json::F("error", &VendorLine::error, json::kOmitEmpty)};
  }
};

// Fills the line as far as the lookup gets. A vendor missing from the table keeps driver and
// available false; one whose program cannot be resolved has driver true, its bin and an error; a
// resolved one also has available true, the program and its arguments.
VendorLine Describe(const engine::CLITable& t, std::string_view vendor) {
  VendorLine l;
  l.vendor = std::string(vendor);
  auto it = t.find(l.vendor);
  if (it == t.end()) return l;
  l.driver = true;
  l.bin = it->second.Bin;
  auto launch = engine::ResolveCLI(engine::LookCLIPath, l.bin);
  if (!launch) {
    l.error = launch.error().Text();
    return l;
  }
  l.available = true;
  l.program = launch->Program;
  l.args = launch->Args;
  return l;
}

struct TableSummary {
  std::vector<std::string> availableVendors;
  std::vector<std::string> describe;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("availableVendors", &TableSummary::availableVendors),
                      json::F("describe", &TableSummary::describe)};
  }
};

int Table(zekdev::Args& a) {
  auto t = LoadTable(a);
  if (!t) return zekdev::Fail(t.error().Text());
  // Goes through all vendors rather than the table's entries, so a vendor without a driver still
  // gets a line. The summary comes last, after the vendor lines.
  for (auto v : provider::AllVendors) zekdev::PrintLine(json::Write(Describe(*t, v)));
  zekdev::PrintLine(json::Write(
      TableSummary{engine::AvailableVendors(*t, engine::LookCLIPath), engine::DescribeTable(*t, engine::LookCLIPath)}));
  return 0;
}

int Locate(zekdev::Args& a) {
  if (a.Positional().size() != 1) return zekdev::Fail("usage: zekdev cli locate VENDOR [--data-dir D]");
  // Parsing first turns an unknown vendor name into an error, instead of a line that merely says
  // there is no driver.
  auto v = provider::ParseVendor(a.Positional()[0]);
  if (!v) return zekdev::Fail(v.error().Text());
  auto t = LoadTable(a);
  if (!t) return zekdev::Fail(t.error().Text());
  VendorLine l = Describe(*t, *v);
  zekdev::PrintLine(json::Write(l));
  // The line is printed either way; the exit status tells a script whether the program was found.
  return l.available ? 0 : 1;
}

struct EnvLine {
  std::string name;
  std::string value;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("name", &EnvLine::name), json::F("value", &EnvLine::value)};
  }
};

int Env(zekdev::Args& a) {
  std::optional<provider::ProxyEndpoint> proxy;
  // --no-proxy is read only together with --proxy. Without --proxy the optional stays empty and
  // Sanitize is given no endpoint.
  if (auto p = a.Get("proxy")) proxy = provider::ProxyEndpoint{*p, a.Get("no-proxy", "")};
  for (const auto& kv : provider::Sanitize(provider::Environ(), {}, proxy)) {
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives the name "A" and
    // the value "b=c".
    auto eq = kv.find('=');
    EnvLine l{kv.substr(0, eq), kv.substr(eq + 1)};
    // A proxy URL can carry a user name and password, so these two values go through RedactURL
    // before they are printed.
    if (l.name == "HTTP_PROXY" || l.name == "HTTPS_PROXY") l.value = net::RedactURL(l.value);
    zekdev::PrintLine(json::Write(l));
  }
  return 0;
}

ZEKDEV_COMMAND("engine fake",
               "--prompt P [--tag T] [--vendor V] [--model M] [--speed S] [--account A] [--delay 400ms] [--echo]", Fake,
               "echo");
ZEKDEV_COMMAND("engine classify", "TEXT", Classify);
ZEKDEV_COMMAND("cli table", "[--data-dir D]", Table);
ZEKDEV_COMMAND("cli locate", "VENDOR [--data-dir D]", Locate);
ZEKDEV_COMMAND("cli env", "[--proxy URL [--no-proxy HOSTS]]", Env);

}  // namespace
