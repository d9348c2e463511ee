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
  ZEK_JSON_CODEC(KeyCheck);
};

// The checks run through a Prober (engine/probe.h).

}  // namespace zek::engine
