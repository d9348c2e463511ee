// Reachability and proxy diagnostics: one plain request to each of a fixed
// list of targets (every vendor's model-list endpoint, two sign-in sites, a
// public trace page), classified into a state and a reason with one line
// for the user; and the proxy settings the process sees, passwords masked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace zek::engine {

struct ReachTarget {
  std::string ID;     // stable identifier ("api:anthropic", "login:openai", "net:dns")
  std::string Name;   // label for the user
  std::string URL;    // the address probed
  std::string Group;  // "vendor" or "net"
  bool operator==(const ReachTarget&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &ReachTarget::ID), json::F("name", &ReachTarget::Name),
                      json::F("url", &ReachTarget::URL), json::F("group", &ReachTarget::Group)};
  }
};

// "ok" (an answer below 500 other than 407), "blocked" (no answer, or a
// proxy wanting credentials), "unknown" (not probed, or a server error).
using ReachState = std::string;

// A target with its outcome; the target's members stand at the top level
// of the JSON object.
struct ReachResult : ReachTarget {
  ReachState State;
  int64_t Code = 0;    // HTTP status; 0 without an answer
  int64_t MS = 0;      // whole milliseconds from sending to the answer or failure
  std::string Reason;  // why blocked: "url", "dns", "timeout", "refused", "tls", "proxy", "other"
  std::string Detail;  // one line for the user
  bool operator==(const ReachResult&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("id", &ReachResult::ID),        json::F("name", &ReachResult::Name),
                      json::F("url", &ReachResult::URL),      json::F("group", &ReachResult::Group),
                      json::F("state", &ReachResult::State),  json::F("code", &ReachResult::Code),
                      json::F("ms", &ReachResult::MS),        json::F("reason", &ReachResult::Reason),
                      json::F("detail", &ReachResult::Detail)};
  }
  ZEK_JSON_CODEC(ReachResult);
};

// The proxy settings of the environment, passwords masked.
struct ProxyInfo {
  std::string HTTPS;
  std::string HTTP;
  std::string NoProxy;
  bool operator==(const ProxyInfo&) const = default;

  static constexpr auto JsonFields() {
    return std::tuple{json::F("https", &ProxyInfo::HTTPS), json::F("http", &ProxyInfo::HTTP),
                      json::F("noProxy", &ProxyInfo::NoProxy)};
  }
  ZEK_JSON_CODEC(ProxyInfo);
};

// The targets are listed and probed by a Prober (engine/probe.h).

// The reason and the user's line for a failed probe: dns, timeout,
// refused, tls, proxy, else other with the error's text.
std::pair<std::string, std::string> ClassifyNet(const Error& err);

// The proxy settings of the environment, each password replaced by "***"
// (net::RedactURL).
ProxyInfo Proxy();

}  // namespace zek::engine
