/*
 * Turns proxy settings into a function that names the proxy for a target URL, or none. The
 * settings come from the environment or straight from the caller; MakeProxyFunc parses them into a
 * Config, which the returned function and its copies share and only read. On a call, the target's
 * scheme picks the candidate proxy, and the NO_PROXY rules in Config::UseProxy can then still turn
 * it down.
 */
#include "net/proxy.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.h"

namespace zek::net {
namespace {

std::string EnvAny(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::optional<Url> ParseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto u = ParseUrl(value);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    // No usable scheme: read it as an http proxy address.
    auto u2 = ParseUrl("http://" + std::string(value));
    if (u2 && !u2->host.empty()) return *u2;
  }
  if (!u || u->host.empty()) return std::nullopt;
  return *u;
}

// One of ip and net is set, as MakeProxyFunc fills it. A port belongs to a single address; ranges
// are stored without one.
struct IpMatch {
  std::optional<IP> ip;
  std::optional<IPNet> net;
  std::string port;
};

struct DomainMatch {
  std::string host;  // with a leading "."
  std::string port;
  bool match_host = false;  // also the name itself
};

struct Config {
  std::optional<Url> http, https;
  bool cgi = false;
  bool all = false;
  std::vector<IpMatch> ips;
  std::vector<DomainMatch> domains;

  bool UseProxy(const Url& target) const {
    std::string host = text::AsciiLower(target.Hostname());
    std::string port = target.PortOrDefault();
    if (host.empty()) return true;
    if (IsLoopbackHost(host)) return false;
    if (all) return false;
    auto ip = ParseIP(host);
    if (ip) {
      for (const auto& m : ips) {
        bool hit = m.net ? m.net->Contains(*ip) : (m.ip && *m.ip == *ip);
        if (hit && (m.net || m.port.empty() || m.port == port)) return false;
      }
    }
    for (const auto& m : domains) {
      // The stored dot keeps the match on label borders: ".example.com" is a suffix of
      // "a.example.com" but not of "notexample.com". Dropping it with substr(1) gives the bare
      // name for the exact comparison.
      bool hit = text::HasSuffix(host, m.host) || (m.match_host && host == std::string_view(m.host).substr(1));
      if (hit && (m.port.empty() || m.port == port)) return false;
    }
    return true;
  }
};

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings s;
  s.http_proxy = EnvAny("HTTP_PROXY", "http_proxy");
  s.https_proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  s.no_proxy = EnvAny("NO_PROXY", "no_proxy");
  const char* rm = std::getenv("REQUEST_METHOD");
  s.cgi = rm != nullptr && *rm != '\0';
  return s;
}

ProxyFunc MakeProxyFunc(const ProxySettings& s) {
  auto cfg = std::make_shared<Config>();
  cfg->http = ParseProxy(s.http_proxy);
  cfg->https = ParseProxy(s.https_proxy);
  cfg->cgi = s.cgi;
  for (const auto& raw : text::Split(s.no_proxy, ",")) {
    std::string p = text::AsciiLower(text::TrimSpace(raw));
    if (p.empty()) continue;
    if (p == "*") {
      cfg->all = true;
      // Later entries cannot change anything, since UseProxy tests all before it looks at the
      // lists.
      break;
    }
    if (auto net = ParseCIDR(p)) {
      cfg->ips.push_back(IpMatch{std::nullopt, *net, ""});
      continue;
    }
    std::string phost = p;
    std::string pport;
    if (auto hp = SplitHostPort(p)) {
      if (hp->first.empty()) continue;
      phost = hp->first;
      pport = hp->second;
    }
    if (auto ip = ParseIP(phost)) {
      cfg->ips.push_back(IpMatch{*ip, std::nullopt, pport});
      continue;
    }
    if (phost.empty()) continue;
    // "*.star.net" becomes ".star.net" and so skips the branch below, leaving match_host false.
    // "example.com" enters it and becomes ".example.com" with match_host true.
    if (text::HasPrefix(phost, "*.")) phost = phost.substr(1);
    DomainMatch d;
    if (phost[0] != '.') {
      d.match_host = true;
      phost = "." + phost;
    }
    d.host = phost;
    d.port = pport;
    cfg->domains.push_back(std::move(d));
  }
  return [cfg](const Url& target) -> Result<std::optional<Url>> {
    std::optional<Url> proxy;
    if (target.scheme == "https") {
      proxy = cfg->https;
    } else if (target.scheme == "http") {
      proxy = cfg->http;
      // Tested before UseProxy, so with cgi set an http target gets this error even where NO_PROXY
      // would send it directly.
      if (proxy && cfg->cgi) {
        return Fail(NewError("refusing to use HTTP_PROXY value in CGI environment; see golang.org/s/cgihttpproxy"));
      }
    }
    if (!proxy) return std::optional<Url>();
    if (!cfg->UseProxy(target)) return std::optional<Url>();
    return proxy;
  };
}

ProxyFunc ProxyFromEnvironment() { return MakeProxyFunc(ProxySettings::FromEnvironment()); }

}  // namespace zek::net
