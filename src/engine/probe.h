// The diagnostic checks of the engine: API key checks (engine/apikey.h) and
// reachability probes (engine/reach.h), run through one Prober built with
// the addresses and the client they use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "engine/apikey.h"
#include "engine/reach.h"
#include "net/http.h"
#include "provider/provider.h"

namespace zek::engine {

// The hosts of the two sign-in sites and of the trace page ("https://" and
// a host, no path).
struct ReachSites {
  std::string AnthropicLogin = "https://claude.ai";
  std::string OpenAILogin = "https://auth.openai.com";
  std::string Trace = "https://www.cloudflare.com";
};

struct ProbeOptions {
  // Base addresses in place of the built-in ones, by vendor (APIBasesWith).
  std::map<provider::Vendor, std::string> APIBases;
  // The diagnostic client. Absent: the default one, with a limit of 20
  // seconds per request and its proxy from the environment. No client here
  // follows redirects.
  std::shared_ptr<const net::HttpClient> Client;
  ReachSites Sites;  // trailing slashes are dropped
};

// Never changed after it is built; safe for concurrent use.
class Prober {
 public:
  explicit Prober(ProbeOptions opts = {});

  // Checks a key; never fails: every outcome is told in State and Detail.
  KeyCheck VerifyAPIKey(const Ctx& ctx, std::string_view vendor, std::string_view key) const;
  // The eight targets: "api:" + vendor for each model-list endpoint sorted
  // by id, then "login:anthropic", "login:openai", "net:dns". A new list
  // each call.
  std::vector<ReachTarget> ReachTargets() const;
  // Probes one target under a time-out (6 seconds when 0 or less). Never
  // fails.
  ReachResult CheckReach(const Ctx& ctx, Duration timeout, const ReachTarget& target) const;

 private:
  ProbeOptions opts_;
};

}  // namespace zek::engine
