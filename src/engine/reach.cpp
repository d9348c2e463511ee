/*
 * Lists the addresses to probe, sends one GET to a given target, and turns the outcome into a
 * state, a reason and a line for the user. A target from ReachTargets goes to CheckReach, which
 * hands a failed request to ClassifyNet and judges an answer by its status alone. Both Prober
 * methods only read opts_. Proxy stands apart and needs no Prober.
 */
#include "engine/reach.h"
#include "engine/apikey_internal.h"
#include "engine/probe.h"

#include <algorithm>

#include "base/text.h"
#include "engine/apikey.h"
#include "net/error.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/url.h"

namespace zek::engine {

std::vector<ReachTarget> Prober::ReachTargets() const {
  std::vector<ReachTarget> out;
  for (const auto& [vendor, ep] : APIEndpoints(opts_.APIBases)) {
    out.push_back(ReachTarget{"api:" + vendor, vendor + " API", ep.URL, "vendor"});
  }
  // Only the vendor targets are in the list yet; the three added below keep the order they are
  // pushed in.
  std::sort(out.begin(), out.end(), [](const ReachTarget& a, const ReachTarget& b) { return a.ID < b.ID; });
  const ReachSites& s = opts_.Sites;
  out.push_back(ReachTarget{"login:anthropic", "Anthropic 登录", s.AnthropicLogin + "/", "vendor"});
  out.push_back(ReachTarget{"login:openai", "OpenAI 登录", s.OpenAILogin + "/", "vendor"});
  out.push_back(ReachTarget{"net:dns", "DNS / 出网", s.Trace + "/cdn-cgi/trace", "net"});
  return out;
}

// The order of the tests decides when several fit: a text such as "tls timeout" from an error
// without a kind gives "timeout". An expired deadline also wins over a refused, TLS or proxy kind,
// but not over DNS.
std::pair<std::string, std::string> ClassifyNet(const Error& err) {
  const auto* ne = err.As<net::NetError>();
  const net::Kind kind = ne != nullptr ? ne->kind : net::Kind::kOther;
  // This kind can only have come from ne, so ne is not null here.
  if (kind == net::Kind::kDNS) return {"dns", "域名解析不了：" + ne->host + "（内网 DNS 或域名白名单）"};
  // The kind a network error carries decides; the words of the text only
  // for errors without one.
  const std::string lower = text::ToLower(err.Text());
  auto has = [&](std::string_view kw) { return kind == net::Kind::kOther && lower.find(kw) != std::string::npos; };
  if (Is(err, kDeadlineExceeded) || kind == net::Kind::kTimeout || has("timeout")) {
    return {"timeout", "连接超时（可能被防火墙丢包）"};
  }
  if (kind == net::Kind::kRefused || has("refused")) return {"refused", "连接被拒绝"};
  if (kind == net::Kind::kTLS || has("certificate") || has("tls") || has("x509")) {
    return {"tls", "TLS 握手失败（可能有中间人代理或缺根证书）"};
  }
  if (kind == net::Kind::kProxy || has("proxy")) return {"proxy", "代理不可用"};
  return {"other", err.Text()};
}

ReachResult Prober::CheckReach(const Ctx& ctx, Duration timeout, const ReachTarget& target) const {
  ReachResult out;
  // Copies just the target's four members; the outcome members keep their defaults.
  static_cast<ReachTarget&>(out) = target;
  out.State = "unknown";
  if (timeout.count() <= 0) timeout = std::chrono::seconds(6);
  // Timed from where the time-out starts, so that a check that ran out of
  // time never shows less than its time-out.
  const auto sent = std::chrono::steady_clock::now();
  auto [pctx, cancel] = WithTimeout(ctx, timeout);
  auto req = net::NewRequest("GET", target.URL);
  if (!req) {
    // Nothing was sent, so Code and MS stay 0.
    out.State = "blocked";
    out.Reason = "url";
    out.Detail = req.error().Text();
    return out;
  }
  req->headers.Set("User-Agent", "ZEK-Desktop/reachability");
  auto resp = opts_.Client->Do(pctx, *req);
  out.MS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  if (!resp) {
    out.State = "blocked";
    std::tie(out.Reason, out.Detail) = ClassifyNet(resp.error());
    return out;
  }
  const int status = (*resp)->status;
  (*resp)->Close();
  out.Code = status;
  // Must come before the test for less than 500, which would report 407 as "ok".
  if (status == 407) {
    out.State = "blocked";
    out.Reason = "proxy";
    out.Detail = "代理要求认证（HTTP 407）";
  } else if (status < 500) {
    // Any other answer below 500 will do, even 401 or 404: the request carries no key, and only
    // reaching the host matters.
    out.State = "ok";
    out.Detail = std::string(net::StatusText(status));
  } else {
    // State keeps the "unknown" set at the start, and Reason stays empty.
    out.Detail = "上游异常（HTTP " + std::string(net::StatusText(status)) + "）";
  }
  return out;
}

ProxyInfo Proxy() {
  const auto env = net::ProxySettings::FromEnvironment();
  return ProxyInfo{net::RedactURL(env.https_proxy), net::RedactURL(env.http_proxy), net::RedactURL(env.no_proxy)};
}

ZEK_JSON_CODEC_DEFINE(ProxyInfo)
ZEK_JSON_CODEC_DEFINE(ReachResult)

}  // namespace zek::engine
