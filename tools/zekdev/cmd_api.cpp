// zekdev engine api, zekdev keycheck: one call of the vendor HTTP API
// runner and one API key check against a base address (a vendor or a
// loopback stand-in). Keys come from an environment variable, never from
// the command line.
#include <cstdlib>

#include "base/codec.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/api.h"
#include "engine/apikey.h"
#include "engine/engine.h"
#include "engine/probe.h"
#include "zekdev.h"

namespace {

using namespace zek;

// The events as {"event","text"} lines, then {"result": ...} or, on a
// failure, {"error","kind","result"}.
void PrintEvent(const engine::Event& e) { zekdev::PrintEventLine(e.Kind, e.Text); }

void PrintOutcome(const engine::Outcome& out) {
  std::string line;
  line.reserve(out.Result.Text.size() + out.Result.Text.size() / 8 + 4096);
  if (out.Err) {
    line += "{\"error\":";
    json::AppendTo(line, out.Err.Text());
    line += ",\"kind\":";
    json::AppendTo(line, engine::Classify(out.Err));
    line += ",\"result\":";
  } else {
    line += "{\"result\":";
  }
  json::AppendTo(line, out.Result);
  line += '}';
  zekdev::PrintLine(line);
}

// The vendor (checked) and, with --base-url, that vendor's base address in
// place of the built-in one.
Result<std::pair<std::string, std::map<provider::Vendor, std::string>>> VendorAndBase(zekdev::Args& a) {
  auto v = provider::ParseVendor(a.Require("vendor"));
  if (!v) return Fail(v.error());
  std::map<provider::Vendor, std::string> bases;
  if (auto base = a.Get("base-url")) bases[*v] = *base;
  return std::pair{*v, std::move(bases)};
}

// The key from the environment variable named by --key-env.
Result<std::string> KeyFromEnv(zekdev::Args& a) {
  std::string name = a.Require("key-env");
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return Fail(NewError("zekdev: environment variable {} is not set", name));
  return std::string(v);
}

int Api(zekdev::Args& a) {
  auto vb = VendorAndBase(a);
  if (!vb) return zekdev::Fail(vb.error().Text());
  const auto& [vendor, bases] = *vb;
  engine::Input in;
  in.Prompt = a.Require("prompt");
  in.System = a.Get("system", "");
  auto timeout = a.GetDuration("timeout", in.Timeout);
  if (!timeout) return zekdev::Fail(timeout.error().Text());
  in.Timeout = *timeout;
  engine::APIRunner runner;
  runner.Chats = engine::APIChats(bases);
  a.Require("key-env");
  runner.Key = [&a](const Ctx&, std::string_view) { return KeyFromEnv(a); };
  provider::Binding b{vendor, a.Require("model"), a.Get("speed", "std"), a.Get("account", "zekdev")};
  const auto out = runner.Run(Ctx(), b, in, PrintEvent);
  PrintOutcome(out);
  return out.Err ? 1 : 0;
}

int KeyCheck(zekdev::Args& a) {
  auto vb = VendorAndBase(a);
  if (!vb) return zekdev::Fail(vb.error().Text());
  auto key = KeyFromEnv(a);
  if (!key) return zekdev::Fail(key.error().Text());
  engine::Prober prober({.APIBases = vb->second});
  engine::KeyCheck c = prober.VerifyAPIKey(Ctx(), vb->first, *key);
  Wipe(*key);
  zekdev::PrintLine(json::Write(c));
  return c.State == engine::kAuthLoggedIn ? 0 : 1;
}

ZEKDEV_COMMAND("engine api",
               "--vendor V --model M --key-env NAME --prompt TEXT [--base-url URL] [--system TEXT] [--timeout 30s]",
               Api);
ZEKDEV_COMMAND("keycheck", "--vendor V --key-env NAME [--base-url URL]", KeyCheck);

}  // namespace
