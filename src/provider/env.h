// The environment of vendor CLI children: built from fixed lists, so that no
// API key, cloud credential, provider switch or proxy setting of the user's
// environment reaches a CLI that runs under a subscription sign-in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zek::provider {

// A proxy for CLI children.
struct ProxyEndpoint {
  std::string URL;      // placed unchanged in the proxy variables; empty: no proxy
  std::string NoProxy;  // comma-separated hosts that bypass it; empty: "localhost,127.0.0.1,::1"
};

// The child's environment ("NAME=value", sorted by name in byte order):
// the system variables of the pass list taken from `env` (names
// upper-cased; credentials of the scrub list and proxy variables never),
// then every override (name upper-cased, not filtered), then, when `proxy`
// has a URL, HTTP_PROXY, HTTPS_PROXY and NO_PROXY naming it.
std::vector<std::string> Sanitize(const std::vector<std::string>& env,
                                  const std::map<std::string, std::string>& overrides,
                                  const std::optional<ProxyEndpoint>& proxy);

// The process's own environment at this moment, as Sanitize takes it.
std::vector<std::string> Environ();

// The environment of a child that runs under no sign-in and no proxy (check
// programs, ffmpeg): the process's own, cleaned by Sanitize.
std::vector<std::string> CleanEnviron();

}  // namespace zek::provider
