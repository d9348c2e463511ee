// API key checks: a key is tried on the vendor's model-list endpoint,
// which costs no tokens. An accepted key makes the account "logged_in" and
// lists the model ids it may use; a refused key makes it "logged_out";
// anything else leaves "unknown" with a detail line.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/json.h"
#include "engine/engine.h"
#include "net/http.h"
#include "provider/provider.h"

namespace zek::engine {

// The outcome of one check.
struct KeyCheck {
  provider::Vendor Vendor;
  AuthState State;
  std::string Detail;              // one line for the user
  json::List<std::string> Models;  // the ids the vendor listed; only after a status 200
  bool operator==(const KeyCheck&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("vendor", &KeyCheck::Vendor), json::F("state", &KeyCheck::State),
                      json::F("detail", &KeyCheck::Detail), json::F("models", &KeyCheck::Models)};
  }
};

// The diagnostic client shared by key checks and reachability probes. Its
// default has a limit of 20 seconds per request and takes its proxy from
// the environment; the desktop program replaces it once at start, before
// any check runs. No client here follows redirects.
std::shared_ptr<const net::HttpClient> ProbeClient();
void SetProbeClient(std::shared_ptr<const net::HttpClient> client);

// Checks a key; never fails: every outcome is told in State and Detail.
KeyCheck VerifyAPIKey(const Ctx& ctx, std::string_view vendor, std::string_view key);

}  // namespace zek::engine
