// Proxy settings from the environment, with the rules of Go's
// golang.org/x/net/http/httpproxy: HTTPS_PROXY for https requests and
// HTTP_PROXY for http ones (upper-case name first, then lower case), a
// value without scheme read as "http://", NO_PROXY entries ("*", IP
// addresses, CIDR ranges, host names matching themselves and their
// subdomains, ".suffix" and "*.suffix" matching subdomains only, each with
// an optional port), and loopback hosts never proxied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"
#include "net/url.h"

namespace zek::net {

struct ProxySettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  bool cgi = false;  // running as a CGI program: HTTP_PROXY is not trusted

  // Reads HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy
  // (the first set and non-empty of each pair) and REQUEST_METHOD.
  static ProxySettings FromEnvironment();
};

// The proxy function of the settings (parsed once). A proxy value that does
// not parse is ignored, as Go does.
ProxyFunc MakeProxyFunc(const ProxySettings& s);
// MakeProxyFunc of the environment as it is now.
ProxyFunc ProxyFromEnvironment();

}  // namespace zek::net
